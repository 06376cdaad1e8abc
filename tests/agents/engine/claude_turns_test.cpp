// Claude turns through the fake `claude`: its command line, the reuse of a
// chat's process, the end of a turn, steering and background sub-agents.
#include <gtest/gtest.h>

#include <signal.h>

#include <thread>

#include "agents/engine/agent_launch.h"
#include "agents/tools/local/agent_config.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;
using namespace claudeLines;

class ClaudeTurnsTest : public EngineTest {
 protected:
  std::string claudeWith(json script) {
    script["record"] = file("claude-in.jsonl").string();
    script["launch"] = file("claude-launch.json").string();
    return fake("claude", std::move(script));
  }
  json launch() const { return json::parse(readFile(file("claude-launch.json")).value_or("null")); }
  std::vector<json> received() const { return readLines("claude-in.jsonl"); }
};

TEST_F(ClaudeTurnsTest, LaunchesWithTheRequestsSettingsEnvironmentAndFolder) {
  auto path = claudeWith(script(json::array({rule(answering(json::array({{{"line", result()}}})))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  fs::create_directories(file("project"));
  req.folder = file("project").string();
  req.model = "opus";
  req.effort = "high";
  std::string session = runTask(engine->runClaude(req));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));

  // A fresh lower-case UUID.
  ASSERT_EQ(session.size(), 36u);
  EXPECT_EQ(session, [&] {
    std::string lower = session;
    for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
  }());
  // Whether the real claude takes this command line is for the tests that
  // run it (tests/agents/wake/real_claude_test.cpp); here, what this
  // request puts on it.
  std::string config = AgentConfig::sessionMCPConfigURL("worker-1").string();
  json seen = launch();
  std::vector<std::string> args = seen["args"].get<std::vector<std::string>>();
  auto valueOf = [&](const std::string& flag) -> std::string {
    auto at = std::find(args.begin(), args.end(), flag);
    return at != args.end() && at + 1 != args.end() ? *(at + 1) : "(missing)";
  };
  EXPECT_EQ(valueOf("--session-id"), session);
  EXPECT_EQ(valueOf("--mcp-config"), config);
  EXPECT_EQ(valueOf("--permission-mode"), "acceptEdits");
  EXPECT_EQ(valueOf("--model"), "opus");
  EXPECT_EQ(valueOf("--effort"), "high");
  EXPECT_EQ(valueOf("--name"), "Veltrane: Please look at the build");
  EXPECT_EQ(valueOf("--append-system-prompt"), AgentLaunch::claudeSystemPrompt());
  EXPECT_EQ(seen["cwd"], req.folder);
  std::set<std::string> names;
  for (auto& [name, value] : seen["env"].items()) names.insert(name);
  EXPECT_EQ(names, (std::set<std::string>{"HOME", "USER", "LOGNAME", "SHELL", "LANG", "TMPDIR", "PATH"}));
  // The worker's key only in the tool file, never on the command line.
  for (const auto& arg : seen["args"]) EXPECT_EQ(arg.get<std::string>().find("key-secret-1"), std::string::npos);
  EXPECT_NE(readFile(config).value_or("").find("key-secret-1"), std::string::npos);

  auto lines = received();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].dump(), R"({"message":{"content":"Hello from the inbox","role":"user"},"type":"user"})");
}

TEST_F(ClaudeTurnsTest, ReusesAChatsProcessOnlyForTheSameSettingsAndSession) {
  auto path = claudeWith(script(json::array({rule(answering(json::array({{{"line", result()}}})))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  std::string session = runTask(engine->runClaude(req));
  ASSERT_TRUE(waitForEnds(1));

  // Continued with the same settings: the prompt goes into the same process.
  auto next = req;
  next.continuing = session;
  EXPECT_EQ(runTask(engine->runClaude(next)), session);
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_EQ(pidsOf("claude").size(), 1u);
  EXPECT_EQ(received().size(), 2u);
  ASSERT_EQ(stillWorkingAsked.size(), 1u);
  EXPECT_EQ(stillWorkingAsked[0], (std::pair<std::string, std::string>{"", session}));

  // Another model: a new process that resumes the session.
  pid_t firstPid = engine->claude(req.chatKey)->pipe().saved().pid;
  auto changed = next;
  changed.model = "haiku";
  EXPECT_EQ(runTask(engine->runClaude(changed)), session);
  ASSERT_TRUE(waitForEnds(3));
  // The resumed session began its turn: one run of its own, like the others.
  EXPECT_EQ(made.size(), 3u);
  ASSERT_TRUE(runUntil([&] { return pidsOf("claude").size() == 2u; }));
  EXPECT_TRUE(runUntil([&] { return !alive(firstPid); }));
  auto args = launch()["args"].get<std::vector<std::string>>();
  auto resume = std::find(args.begin(), args.end(), "--resume");
  ASSERT_NE(resume, args.end());
  ASSERT_NE(resume + 1, args.end());
  EXPECT_EQ(*(resume + 1), session);
  EXPECT_EQ(std::find(args.begin(), args.end(), "--session-id"), args.end());

  // Not continuing: always a new process and session.
  EXPECT_NE(runTask(engine->runClaude(req)), session);
  EXPECT_TRUE(runUntil([&] { return pidsOf("claude").size() == 3u; }));
  EXPECT_TRUE(waitForEnds(4));
}

TEST_F(ClaudeTurnsTest, AResultEndsTheTurnFailedOrNotByItsFlags) {
  struct Case {
    std::optional<std::string> subtype;
    std::optional<bool> isError;
    bool failed;
  };
  std::vector<Case> cases = {
      {"success", false, false},   {"success", true, true},  {"error_max_turns", std::nullopt, true},
      {std::nullopt, std::nullopt, false}, {"error_during_execution", false, true}, {std::nullopt, true, true},
  };
  json rules = json::array();
  for (const auto& c : cases) rules.push_back(rule(answering(json::array({{{"line", result(c.subtype, c.isError)}}})), 1));
  auto path = claudeWith(script(rules));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  std::string session = runTask(engine->runClaude(req));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    if (i > 0) {
      auto next = req;
      next.continuing = session;
      runTask(engine->runClaude(next));
    }
    ASSERT_TRUE(waitForEnds(i + 1)) << i;
    EXPECT_EQ(ended[i].failed, cases[i].failed) << "case " << i;
  }
  EXPECT_EQ(pidsOf("claude").size(), 1u);
}

TEST_F(ClaudeTurnsTest, ASteeredTurnEndsAtTheResultOfTheSteeringLine) {
  // claude answers the prompt slowly; the steering line gets a turn of its own.
  json rules = json::array({
      rule(answering(json::array({{{"afterMs", 200}, {"line", assistantTool("t1", "Read")}},
                                  {{"afterMs", 100}, {"line", result()}}})),
           1),
      // claude takes the line up after its first result, as the real one does.
      rule(json::array({{{"afterMs", 400}, {"line", init()}},
                        {{"afterMs", 600}, {"line", assistantTool("t2", "Grep")}},
                        {{"afterMs", 600}, {"line", result("success", true)}}}),
           1),
  });
  auto path = claudeWith(script(rules));
  auto timings = shortTimings();
  timings.steeredEnd = 300ms;
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
  EXPECT_TRUE(runTask(engine->steer(req.chatKey, "Also check the tests")));
  // The first result, then 600 ms of quiet while claude works on the
  // steering line: longer than the steered-end wait, yet the turn runs on.
  runFor(1000ms);
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  runFor(500ms);
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(ClaudeTurnsTest, ASteeringLineThatGetsNoTurnEndsAfterTheQuietWait) {
  json rules = json::array({
      rule(answering(json::array({{{"afterMs", 200}, {"line", result("error_max_turns", std::nullopt)}}})), 1),
      rule(json::array(), 1),  // the steering line: nothing comes of it
  });
  auto path = claudeWith(script(rules));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
  EXPECT_TRUE(runTask(engine->steer(req.chatKey, "And this")));
  ASSERT_TRUE(waitForEnds(1));
  // With the first result's own flag.
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
}

TEST_F(ClaudeTurnsTest, SteeringIsRefusedBeforeTheSessionStarted) {
  auto path = claudeWith(script(json::array({rule(json::array({{{"afterMs", 3000}, {"line", init()}}}))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  EXPECT_FALSE(runTask(engine->steer(req.chatKey, "More")));
  EXPECT_FALSE(runTask(engine->steer("claude|ticket:none", "More")));
}

TEST_F(ClaudeTurnsTest, ATurnClaudeStartsByItselfNeitherEndsNorFeedsOurNextTurn) {
  // The first prompt starts a background sub-agent: the main result comes at
  // once; when the sub-agent is done claude starts a turn of its own.
  json rules = json::array({
      rule(answering(json::array({
               {{"line", assistantTool("agent-1", "Agent")}},
               {{"line", assistantTool("sub-1", "Read", json::object(), "agent-1")}},
               {{"line", result()}},
               {{"afterMs", 500}, {"line", taskNotification()}},
               {{"line", init()}},
               {{"line", assistantTool("self-1", "Bash")}},
               {{"afterMs", 100}, {"line", result("success", true)}},
           })),
           1),
      // Our second prompt: claude gets to it after its own turn.
      rule(json::array({{{"afterMs", 900}, {"line", init()}},
                        {{"line", assistantTool("ours-2", "Grep")}},
                        {{"afterMs", 100}, {"line", result()}}}),
           1),
  });
  auto path = claudeWith(script(rules));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  std::string session = runTask(engine->runClaude(req));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_FALSE(ended[0].failed);

  auto next = req;
  next.continuing = session;
  runTask(engine->runClaude(next));
  auto reporter = engine->reporters().at(req.chatKey);
  // claude's own turn and its failed result come and go: our turn runs on.
  runFor(800ms);
  EXPECT_EQ(ended.size(), 1u);
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_FALSE(ended[1].failed);
  std::vector<std::string> tools;
  for (const auto& event : reporter->events())
    if (event.value("type", "") == "tool-start") tools.push_back(event.value("callId", ""));
  EXPECT_EQ(tools, std::vector<std::string>{"ours-2"});
  // The sub-agent's own steps were never reported into the first turn either.
  std::vector<std::string> first;
  for (const auto& event : made.front()->events())
    if (event.value("type", "") == "tool-start") first.push_back(event.value("callId", ""));
  EXPECT_EQ(first, std::vector<std::string>{"agent-1"});
}

TEST_F(ClaudeTurnsTest, AResumeThatFailsAtOnceDidNotStart) {
  // What claude does with an unknown session: an error result, exit 1.
  json s = script(json::array());
  s["start"] = json::array({{{"afterMs", 20}, {"line", result("error_during_execution", true)}}, {{"exit", 1}}});
  auto path = claudeWith(s);
  struct Case {
    const char* name;
    std::chrono::milliseconds poll, tending;
    // A pass made by the test right after the turn is recorded, while the
    // run waits for its line to be written, once claude is gone.
    bool passWhileWriting;
  };
  // Whichever sees the ended process first: the run's own poll, or the
  // tending (which must leave the decision to the run).
  for (const Case& c : {Case{"the run looks first", 20ms, 2s, false},
                        Case{"the tending looks first, while the line is written", 20ms, 1h, true},
                        Case{"the tending looks first, while the run waits for the start", 600ms, 5ms, false}}) {
    SCOPED_TRACE(c.name);
    ended.clear();
    made.clear();
    site->posts.clear();
    auto timings = shortTimings();
    timings.resumeStartPoll = c.poll;
    timings.tending = c.tending;
    auto engine = makeEngine(timings);
    auto req = request(AgentKind::claude, path);
    req.continuing = "0b7a4c8e-1111-4222-8333-944445555666";
    auto outcome = std::make_shared<testing::detail::Outcome<std::string>>();
    spawn(testing::detail::capture(engine->runClaude(req), outcome));
    if (c.passWhileWriting) {
      // The main loop is not turned from the turn's record to the pass: the
      // run is still waiting for its write.
      ASSERT_TRUE(runUntil([&] { return engine->turn(req.chatKey).has_value(); }));
      ClaudeStream* stream = engine->claude(req.chatKey);
      ASSERT_NE(stream, nullptr);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (stream->isAlive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(stream->isAlive());
      engine->tendingPass();
    }
    ASSERT_TRUE(runUntil([&] { return outcome->done; }, 20s));
    try {
      if (outcome->error) std::rethrow_exception(outcome->error);
      ADD_FAILURE() << "a failed resume was taken for a running turn";
    } catch (const AgentSessionStarter::Failure& failure) {
      EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
    }
    runFor(100ms);
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(engine->turn(req.chatKey).has_value());
    EXPECT_EQ(engine->claude(req.chatKey), nullptr);
    // The refused resume never was a run: the site heard nothing of it.
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(site->posts.empty());
  }
}

// A start whose line never reaches claude is no run: it throws didNotStart,
// tells no turn's end and shows nothing on the site. One whose line did
// reach claude shows, however it ends.
TEST_F(ClaudeTurnsTest, OnlyAStartWhoseLineReachedClaudeShowsARun) {
  struct Case {
    const char* name;
    bool resume;
    bool takesLine;
  };
  for (const Case& c : {Case{"a new session, line never taken", false, false},
                        Case{"a resumed session, line never taken", true, false},
                        Case{"a new session, line taken, then claude ends", false, true}}) {
    SCOPED_TRACE(c.name);
    ended.clear();
    made.clear();
    site->posts.clear();
    json s;
    if (c.takesLine) {
      s = script(json::array({rule(json::array({{{"exit", 1}}}))}));
    } else {
      // Slow to read, and gone before it reads: a line longer than a FIFO
      // holds cannot be written.
      s = script(json::array({rule(answering(json::array({{{"line", result()}}})))}));
      s["readAfterMs"] = 120000;
      s["start"] = json::array({{{"afterMs", 300}, {"exit", 1}}});
    }
    auto path = claudeWith(s);
    auto engine = makeEngine();
    auto req = request(AgentKind::claude, path);
    if (c.resume) req.continuing = "0b7a4c8e-1111-4222-8333-944445555666";
    if (!c.takesLine) req.prompt = std::string(1u << 20, 'p');
    if (c.takesLine) {
      runTask(engine->runClaude(req), 20s);
      ASSERT_TRUE(waitForEnds(1));
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
      ASSERT_EQ(made.size(), 1u);
      EXPECT_TRUE(runUntil([&] { return made[0]->ended() && !site->posts.empty(); }));
      continue;
    }
    try {
      runTask(engine->runClaude(req), 20s);
      ADD_FAILURE() << "a line claude never took was taken for a running turn";
    } catch (const AgentSessionStarter::Failure& failure) {
      EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
    }
    runFor(100ms);
    EXPECT_TRUE(ended.empty());
    EXPECT_FALSE(engine->turn(req.chatKey).has_value());
    EXPECT_TRUE(made.empty());
    EXPECT_TRUE(site->posts.empty());
  }
}

// The chat's live claude is reused for a continued session, and its line
// cannot be written yet: claude is stopped (SIGSTOP) and takes nothing in,
// and the line is longer than a FIFO holds. Whatever ends that claude while
// the run waits for the write, the turn's failure is told exactly once.
TEST_F(ClaudeTurnsTest, ALineThatCannotBeWrittenIntoAReusedClaudeIsToldOnce) {
  // The first prompt is answered in full, any other one only begun: a newer
  // run's turn keeps running.
  json first = rule(answering(json::array({{{"line", result()}}})));
  first["match"]["message"] = {{"role", "user"}, {"content", "Hello from the inbox"}};
  auto path = claudeWith(script(json::array({first, rule(json::array({{{"line", init()}}}))})));
  struct Case {
    const char* name;
    // Else claude dies and a tending pass looks before the run learns that
    // its write failed.
    bool newSession;
  };
  for (const Case& c : {Case{"claude dies, and a tending pass looks", false},
                        Case{"a run for a new session replaces the process", true}}) {
    SCOPED_TRACE(c.name);
    ended.clear();
    made.clear();
    auto engine = makeEngine();
    auto req = request(AgentKind::claude, path);
    std::string session = runTask(engine->runClaude(req));
    ASSERT_TRUE(waitForEnds(1));
    ClaudeStream* live = engine->claude(req.chatKey);
    ASSERT_NE(live, nullptr);
    pid_t pid = live->pipe().saved().pid;
    // The write waits for room until claude is gone, however slow this
    // machine is.
    live->pipe().maxFullPauses = 3000;
    ASSERT_EQ(::kill(pid, SIGSTOP), 0);

    auto next = req;
    next.continuing = session;
    next.prompt = std::string(1u << 20, 'p');
    auto reusing = std::make_shared<testing::detail::Outcome<std::string>>();
    spawn(testing::detail::capture(engine->runClaude(next), reusing));
    ASSERT_TRUE(runUntil([&] { return engine->isRunning(req.chatKey); }));
    ASSERT_EQ(engine->claude(req.chatKey), live);  // reused, not launched anew

    if (!c.newSession) {
      // The main loop is not turned from the kill to the pass: the run has
      // not heard of its failed write yet.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);
      auto until = std::chrono::steady_clock::now() + 10s;
      while (live->isAlive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      ASSERT_FALSE(live->isAlive());
      engine->tendingPass();
      ASSERT_TRUE(runUntil([&] { return reusing->done; }, 20s));
      try {
        if (reusing->error) std::rethrow_exception(reusing->error);
        ADD_FAILURE() << "a line that was never written began a turn";
      } catch (const AgentSessionStarter::Failure& failure) {
        EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
      }
      runFor(200ms);
      // Told only by the error: no turn's end, no run on the site.
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
      EXPECT_FALSE(engine->turn(req.chatKey).has_value());
      EXPECT_EQ(made.size(), 1u);
      continue;
    }

    auto fresh = req;
    fresh.prompt = "Start over";
    auto launching = std::make_shared<testing::detail::Outcome<std::string>>();
    spawn(testing::detail::capture(engine->runClaude(fresh), launching));
    ASSERT_TRUE(runUntil([&] { return reusing->done && launching->done; }, 20s));
    // The replaced turn was ended and told then; its run does not tell it
    // again as one that did not start, nor drop the newer run's turn.
    EXPECT_FALSE(reusing->error);
    EXPECT_FALSE(launching->error);
    runFor(200ms);
    EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false},
                                             {AgentKind::claude, "ticket:T1", true}}));
    EXPECT_TRUE(engine->isRunning(req.chatKey));
    ASSERT_NE(engine->claude(req.chatKey), nullptr);
    EXPECT_TRUE(engine->claude(req.chatKey)->isAlive());
    EXPECT_NE(engine->claude(req.chatKey)->pipe().saved().pid, pid);
  }
}

TEST_F(ClaudeTurnsTest, AResultWhileASteeringLineStillWaitsLeavesTheTurnRunning) {
  // Two steering lines: the answer to the first ends while the second still
  // waits for its turn; only the second one's result ends ours.
  json rules = json::array({
      rule(answering(json::array({{{"afterMs", 300}, {"line", result()}}})), 1),
      rule(json::array({{{"afterMs", 500}, {"line", init()}}, {{"afterMs", 100}, {"line", result()}}}), 1),
      rule(json::array({{{"afterMs", 1100}, {"line", init()}},
                        {{"afterMs", 50}, {"line", assistantTool("t-last", "Read")}},
                        {{"afterMs", 50}, {"line", result()}}}),
           1),
  });
  auto path = claudeWith(script(rules));
  auto timings = shortTimings();
  timings.steeredEnd = 20s;  // the fallback stays out of it
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
  EXPECT_TRUE(runTask(engine->steer(req.chatKey, "Also check the tests")));
  EXPECT_TRUE(runTask(engine->steer(req.chatKey, "And the docs")));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
  // The turn was still reported when the last line's answer came.
  std::vector<std::string> tools;
  for (const auto& e : made.back()->events())
    if (e.value("type", "") == "tool-start") tools.push_back(e.value("callId", ""));
  EXPECT_EQ(tools, std::vector<std::string>{"t-last"});
}

TEST_F(ClaudeTurnsTest, AContinuedSessionBusyElsewhereIsStillWorking) {
  auto path = claudeWith(script(json::array()));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  req.continuing = "s-1";
  req.legacyClaudeJob = "job-7";
  stillWorking = true;
  try {
    runTask(engine->runClaude(req));
    FAIL();
  } catch (const AgentSessionStarter::Failure& failure) {
    EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::stillWorking);
  }
  EXPECT_EQ(stillWorkingAsked[0], (std::pair<std::string, std::string>{"job-7", "s-1"}));
  EXPECT_TRUE(pidsOf("claude").empty());
  stillWorking = false;
  runTask(engine->runClaude(req));
  EXPECT_EQ(stoppedJobs, std::vector<std::string>{"job-7"});
}

TEST_F(ClaudeTurnsTest, ANewTurnOverARunningOneEndsTheOldOneFirst) {
  auto path = claudeWith(script(json::array({rule(json::array({{{"line", init()}}}))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  auto first = made.back();
  pid_t old = engine->claude(req.chatKey)->pipe().saved().pid;
  runTask(engine->runClaude(req));  // a new session for the same chat
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  EXPECT_TRUE(first->ended());
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  EXPECT_TRUE(runUntil([&] { return !alive(old); }));
}

TEST_F(ClaudeTurnsTest, TwoTurnsBegunAtOnceForOneChatLeaveOneProcess) {
  auto path = claudeWith(script(json::array({rule(json::array({{{"line", init()}}}))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  int done = 0;
  auto run = [](std::shared_ptr<AgentEngine> engine, TurnRequest r, int* done) -> Task<void> {
    auto running = engine->runClaude(std::move(r));
    co_await running;
    *done += 1;
  };
  spawn(run(engine, req, &done));
  spawn(run(engine, req, &done));
  ASSERT_TRUE(runUntil([&] { return done == 2; }));
  // Each process records itself as it starts; the earlier one may be stopped
  // before it gets that far (a slow start, as under the sanitizers).
  runUntil([&] { return pidsOf("claude").size() == 2; }, 3s);
  ASSERT_FALSE(pidsOf("claude").empty());
  // The later launch replaced the earlier one, whose turn ended, told once.
  EXPECT_TRUE(runUntil([&] {
    auto pids = pidsOf("claude");
    return std::count_if(pids.begin(), pids.end(), [](pid_t pid) { return alive(pid); }) == 1;
  }));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  EXPECT_TRUE(engine->claude(req.chatKey)->isAlive());
}

// claude is slow to start and reads nothing meanwhile, so a long first line
// is still being written when a second run for the chat launches and
// replaces the first. The first run's send then fails; the turn it would
// drop is the newer run's, which goes on.
TEST_F(ClaudeTurnsTest, ARunReplacedWhileItsFirstLineIsWrittenLeavesTheNewerTurnRunning) {
  json slow = script(json::array({rule(json::array({{{"line", init()}}}))}));
  slow["readAfterMs"] = 120000;
  auto path = claudeWith(slow);
  auto engine = makeEngine();
  auto first = request(AgentKind::claude, path);
  first.prompt = std::string(1u << 20, 'p');  // far more than a FIFO holds
  auto second = request(AgentKind::claude, path);
  int done = 0, failed = 0;
  auto run = [](std::shared_ptr<AgentEngine> engine, TurnRequest r, int* done, int* failed) -> Task<void> {
    try {
      auto running = engine->runClaude(std::move(r));
      co_await running;
    } catch (const std::exception&) {
      *failed += 1;
    }
    *done += 1;
  };
  spawn(run(engine, first, &done, &failed));
  spawn(run(engine, second, &done, &failed));
  ASSERT_TRUE(runUntil([&] { return done == 2; }, 30s));
  // The second run's turn runs. The first run's turn ended once: told as
  // failed when it was replaced (its run then returns), or, should the
  // line's write have given up before the second launch was ready (a very
  // slow machine), its run failed to start and nothing was told.
  EXPECT_TRUE(engine->isRunning(first.chatKey));
  if (failed == 0) {
    EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  } else {
    EXPECT_EQ(failed, 1);
    EXPECT_TRUE(ended.empty());
  }
  ASSERT_TRUE(engine->claude(first.chatKey));
  EXPECT_TRUE(engine->claude(first.chatKey)->isAlive());
}

TEST_F(ClaudeTurnsTest, ThinkingIsReportedWholeAndSubAgentsAreLeftOut) {
  auto event = [](json e) { return json({{"type", "stream_event"}, {"event", std::move(e)}, {"parent_tool_use_id", nullptr}}); };
  json steps = answering(json::array({
      {{"line", event({{"type", "message_start"}, {"message", {{"id", "msg-1"}}}})}},
      {{"line", event({{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "thinking"}}}})}},
      {{"line", event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "Looking at "}}}})}},
      {{"line", event({{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "thinking_delta"}, {"thinking", "the build"}}}})}},
      {{"line", assistantTool("sub-9", "Read", json::object(), "toolu-parent")}},
      {{"line", {{"type", "user"}, {"message", {{"content", json::array({{{"type", "tool_result"}, {"tool_use_id", "t-none"}}})}}}}}},
  }));
  auto path = claudeWith(script(json::array({rule(steps)})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  auto reporter = engine->reporters().at(req.chatKey);
  ASSERT_TRUE(runUntil([&] { return reporter->thoughtTexts().count("msg-1-0") &&
                                    reporter->thoughtTexts().at("msg-1-0") == "Looking at the build"; }));
  runFor(100ms);
  for (const auto& e : reporter->events()) EXPECT_NE(e.value("type", ""), "tool-start");
  EXPECT_EQ(engine->claude(req.chatKey)->lastIndexes.at("msg-1"), 0);
}

}  // namespace
}  // namespace veltrane
