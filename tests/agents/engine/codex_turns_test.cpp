// Codex turns through the fake `codex app-server`: the lines the engine
// writes, the answers it gives, the notices it follows.
#include <gtest/gtest.h>

#include <algorithm>

#include "agents/engine/agent_launch.h"
#include "agents/engine/pipe_send.h"
#include "base/app_helpers.h"
#include "support/captured_log.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;
using namespace codexLines;

class CodexTurnsTest : public EngineTest {
 protected:
  std::string codexWith(json script) {
    script["record"] = file("codex-in.jsonl").string();
    script["launch"] = file("codex-launch.json").string();
    return fake("codex", std::move(script));
  }
  json launch() const { return json::parse(readFile(file("codex-launch.json")).value_or("null")); }
  std::vector<json> received() const { return readLines("codex-in.jsonl"); }
  std::vector<json> receivedWith(const std::string& method) const {
    std::vector<json> out;
    for (auto& line : received())
      if (line.value("method", "") == method) out.push_back(line);
    return out;
  }
};

TEST_F(CodexTurnsTest, WritesTheHandshakeThreadAndTurnLinesInOrderAndEndsOnce) {
  auto path = codexWith(script());
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  req.model = "gpt-5.1-codex";
  req.effort = "high";
  req.approvals = WakeApprovals::autoReview;
  EXPECT_EQ(runTask(engine->runCodex(req)), "thr-1");
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
  EXPECT_FALSE(engine->isRunning(req.chatKey));

  auto lines = received();
  ASSERT_EQ(lines.size(), 4u);
  std::string prefix = engine->codex()->idPrefix();
  ASSERT_EQ(prefix.size(), 11u);
  EXPECT_EQ(prefix.substr(0, 3), "vm-");
  EXPECT_EQ(lines[0].dump(), json({{"id", prefix + "-1"},
                                   {"method", "initialize"},
                                   {"params", {{"clientInfo", {{"name", "veltrane-mac"},
                                                               {"title", "Veltrane for Linux"},
                                                               {"version", appVersion()}}}}}})
                                 .dump());
  EXPECT_EQ(lines[1].dump(), json({{"method", "initialized"}, {"params", json::object()}}).dump());
  json threadParams = {{"cwd", req.folder},
                       {"sandbox", "workspace-write"},
                       {"approvalPolicy", "on-request"},
                       {"approvalsReviewer", "auto_review"},
                       {"developerInstructions", AgentLaunch::codexDeveloperInstructions()},
                       {"model", "gpt-5.1-codex"},
                       {"config", {{"mcp_servers.veltrane.http_headers.Authorization", "Bearer key-secret-1"}}}};
  EXPECT_EQ(lines[2]["id"], prefix + "-2");
  EXPECT_EQ(lines[2]["method"], "thread/start");
  EXPECT_EQ(lines[2]["params"], threadParams);
  EXPECT_FALSE(lines[2].contains("jsonrpc"));
  EXPECT_EQ(lines[3]["id"], prefix + "-3");
  EXPECT_EQ(lines[3]["method"], "turn/start");
  // The message's id, which Codex keeps with the turn, is the one recorded
  // for the turn before the line was written.
  auto turn = engine->turn(req.chatKey);
  ASSERT_TRUE(turn && turn->clientMessageId);
  EXPECT_EQ(lines[3]["params"], json({{"threadId", "thr-1"},
                                      {"input", json::array({{{"type", "text"}, {"text", "Hello from the inbox"}}})},
                                      {"summary", "detailed"},
                                      {"effort", "high"},
                                      {"clientUserMessageId", *turn->clientMessageId}}));

  // The chat goes on in the same server: resumed, without a second handshake.
  auto next = request(AgentKind::codex, path);
  next.continuing = "thr-1";
  EXPECT_EQ(runTask(engine->runCodex(next)), "thr-1");
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_EQ(receivedWith("initialize").size(), 1u);
  auto resumes = receivedWith("thread/resume");
  ASSERT_EQ(resumes.size(), 1u);
  EXPECT_EQ(resumes[0]["params"]["threadId"], "thr-1");
  EXPECT_EQ(resumes[0]["params"]["excludeTurns"], true);
  // Each thread opens its own connection to the tool server from its request.
  EXPECT_EQ(resumes[0]["params"]["config"], threadParams["config"]);
  EXPECT_EQ(pidsOf("codex").size(), 1u);
  // The key went only into those requests: not into the server's
  // environment or arguments, nor any file the engine keeps.
  json launched = launch();
  EXPECT_EQ(launched.dump().find("key-secret-1"), std::string::npos) << launched.dump();
  EXPECT_FALSE(launched["env"].contains("VELTRANE_WORKER_AUTH"));
  for (const auto& entry : fs::recursive_directory_iterator(engine->stateFile().parent_path())) {
    if (!entry.is_regular_file()) continue;
    EXPECT_EQ(readFile(entry.path()).value_or("").find("key-secret-1"), std::string::npos) << entry.path();
  }
}

// How Codex says the thread's tool server started decides whether the turn
// began: without the tools the model could never answer, so a failed start
// is stopped at once, counts as not started, and shows no run on the site.
// Why is logged, with the worker's key hidden wherever Codex quoted it.
TEST_F(CodexTurnsTest, ATurnWhoseToolServerFailedToStartDidNotStart) {
  captureLog();
  const std::string reason = "handshaking with MCP server failed: HTTP 401, key-secret-1 refused (key-secret-1)";
  auto status = [&](const std::string& name, const std::string& state) {
    return notice("mcpServer/startupStatus/updated",
                  {{"threadId", "thr-1"}, {"name", name}, {"status", state},
                   {"error", state == "failed" ? json(reason) : json()},
                   {"failureReason", nullptr}});
  };
  struct Case {
    const char* name;
    std::vector<json> told;
    bool starts;
    // The turn begins and ends at once, before its turn/start is answered.
    bool endsAtOnce = false;
  };
  const Case cases[] = {
      {"ready", {status("veltrane", "starting"), status("veltrane", "ready")}, true},
      {"failed", {status("veltrane", "starting"), status("veltrane", "failed")}, false},
      {"failed before the turn", {status("veltrane", "failed")}, false},
      // Its end comes while the run has still to look at the failed start:
      // the run ends it, and not one of the thread's notices counts.
      {"failed, and the turn ended before its answer", {status("veltrane", "failed")}, false, true},
      {"another server failed", {status("other", "starting"), status("other", "failed")}, true},
      {"nothing told", {}, true},
      // Told once the run has looked: only told; the turn goes on and ends.
      {"failed later", {status("veltrane", "starting"), status("veltrane", "ready"), status("veltrane", "failed")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ended.clear();
    made.clear();
    site->posts.clear();
    fs::remove(file("codex-in.jsonl"));
    clearCapturedLog();
    // The turn completes half a second after it started, whatever was told.
    json s = script(json::array(), true, 500);
    if (c.endsAtOnce)
      s["rules"][3]["steps"] = json::array({{{"line", turnStarted("turn-1")}},
                                            {{"line", turnCompleted("turn-1")}},
                                            {{"afterMs", 100}, {"line", turnAnswer("turn-1")}}});
    json threadSteps = json::array({{{"line", threadAnswer("thr-1")}}});
    // As Codex does: "starting" right behind the thread's answer, the
    // outcome a moment later, while the turn's request is on its way.
    for (size_t i = 0; i < c.told.size(); ++i)
      threadSteps.push_back({{"afterMs", i == 0 ? 0 : i == 1 ? 60 : 240}, {"line", c.told[i]}});
    s["rules"][1]["steps"] = threadSteps;
    s["rules"].push_back({{"match", {{"method", "turn/interrupt"}}},
                          {"steps", json::array({{{"line", answer(json::object())}},
                                                 {{"afterMs", 10}, {"line", turnCompleted("turn-1", "interrupted")}}})}});
    auto path = codexWith(s);
    auto engine = makeEngine();
    auto req = request(AgentKind::codex, path);
    if (c.starts) {
      EXPECT_EQ(runTask(engine->runCodex(req)), "thr-1");
      EXPECT_TRUE(engine->isRunning(req.chatKey));
      EXPECT_EQ(made.size(), 1u);
      ASSERT_TRUE(waitForEnds(1));
      EXPECT_FALSE(ended[0].failed);
      EXPECT_TRUE(receivedWith("turn/interrupt").empty());
      // Its final report is sent before the next case looks at the site.
      std::weak_ptr<AgentLiveReporter> reporter = made.front();
      made.clear();
      EXPECT_TRUE(runUntil([&] { return reporter.expired(); }));
    } else {
      try {
        runTask(engine->runCodex(req));
        ADD_FAILURE() << "a turn without its tools was taken for a running one";
      } catch (const AgentSessionStarter::Failure& failure) {
        EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
      }
      ASSERT_TRUE(runUntil([&] { return !receivedWith("turn/interrupt").empty(); }));
      EXPECT_EQ(receivedWith("turn/interrupt")[0]["params"], json({{"threadId", "thr-1"}, {"turnId", "turn-1"}}));
      // Nor does the late end of the stopped turn count.
      runFor(700ms);
      EXPECT_FALSE(engine->turn(req.chatKey).has_value());
      EXPECT_TRUE(ended.empty());
      EXPECT_TRUE(made.empty());
      EXPECT_TRUE(site->posts.empty());
      auto log = capturedLog();
      auto told = std::find_if(log.begin(), log.end(), [](const std::string& line) {
        return line.find("could not connect to Veltrane's tools") != std::string::npos;
      });
      ASSERT_NE(told, log.end());
      EXPECT_NE(told->find("HTTP 401, [hidden] refused ([hidden])"), std::string::npos) << *told;
    }
    for (const auto& line : capturedLog()) EXPECT_EQ(line.find("key-secret-1"), std::string::npos) << line;
    engine->codex()->stop();
  }
}

TEST_F(CodexTurnsTest, SteersTheRunningTurnOnceItsIdIsKnown) {
  auto path = codexWith(script(json::array(), false));
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  // No server yet, no turn: not steered, so the caller wakes anew.
  EXPECT_FALSE(runTask(engine->steer(req.chatKey, "More")));
  runTask(engine->runCodex(req));
  ASSERT_TRUE(runUntil([&] { return engine->turn(req.chatKey)->codexTurnId.has_value(); }));
  EXPECT_TRUE(runTask(engine->steer(req.chatKey, "One more thing")));
  auto steers = receivedWith("turn/steer");
  ASSERT_EQ(steers.size(), 1u);
  EXPECT_EQ(steers[0]["params"], json({{"threadId", "thr-1"},
                                       {"expectedTurnId", "turn-1"},
                                       {"input", json::array({{{"type", "text"}, {"text", "One more thing"}}})}}));
  EXPECT_TRUE(ended.empty());
}

// Whether a further message counts as taken decides whether the caller
// starts a turn of its own for it. One that Codex took without confirming
// in time may still be answered by the running turn: a turn of its own
// could answer it a second time.
TEST_F(CodexTurnsTest, AFurtherMessageCountsAsTakenOnceCodexHasIt) {
  struct Case {
    const char* name;
    json steps;  // Codex's side of the turn/steer
    bool taken;
  };
  const Case cases[] = {
      {"confirmed", json::array({{{"line", answer({{"turnId", "turn-1"}})}}}), true},
      {"refused", json::array({{{"line", {{"id", "${id}"}, {"error", {{"message", "no active turn"}}}}}}}), false},
      {"taken without confirming in time", json::array(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(file("codex-in.jsonl"));
    json s = script(json::array(), false);
    s["rules"][4]["steps"] = c.steps;
    auto path = codexWith(s);
    auto engine = makeEngine();
    auto req = request(AgentKind::codex, path);
    runTask(engine->runCodex(req));
    ASSERT_TRUE(runUntil([&] { return engine->turn(req.chatKey)->codexTurnId.has_value(); }));
    EXPECT_EQ(runTask(engine->steer(req.chatKey, "One more thing")), c.taken);
    EXPECT_EQ(receivedWith("turn/steer").size(), 1u);
    if (auto* server = engine->codex()) server->stop();
  }
}

// A turn Codex took without confirming counts as begun. It ends with the
// server, stopped for not answering, before its run was ever reported: the
// run shows all the same, as every begun turn's does, however short.
TEST_F(CodexTurnsTest, ATurnTakenWithoutConfirmingShowsItsRunWhenItEnds) {
  json s = script();
  s["rules"][3]["steps"] = json::array();  // turn/start is read and never answered
  auto path = codexWith(s);
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  EXPECT_EQ(runTask(engine->runCodex(req)), "thr-1");
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
  ASSERT_EQ(made.size(), 1u);
  const std::string runId = made[0]->runId();
  EXPECT_EQ(engine->turn(req.chatKey)->liveRunId, runId);
  EXPECT_TRUE(runUntil([&] {
    return std::any_of(site->posts.begin(), site->posts.end(), [&](const json& post) {
      return post.value("runId", "") == runId && post.value("ended", false);
    });
  }));
}

TEST_F(CodexTurnsTest, RefusesEveryRequestOfTheServerWithTheFixedAnswers) {
  struct Case {
    json id;
    std::string method;
    json answer;
  };
  std::vector<Case> cases = {
      {7, "item/commandExecution/requestApproval", {{"result", {{"decision", "decline"}}}}},
      {"s-2", "item/fileChange/requestApproval", {{"result", {{"decision", "decline"}}}}},
      {3, "applyPatchApproval", {{"result", {{"decision", "denied"}}}}},
      {4, "execCommandApproval", {{"result", {{"decision", "denied"}}}}},
      {5, "mcpServer/elicitation/request", {{"result", {{"action", "decline"}}}}},
      {6, "item/permissions/requestApproval", {{"result", {{"permissions", json::object()}, {"scope", "turn"}}}}},
      {"x", "tool/requestUserInput",
       {{"error", {{"code", -32601}, {"message", "Veltrane for Linux does not answer tool/requestUserInput."}}}}},
  };
  json asks = json::array();
  for (const auto& c : cases)
    asks.push_back({{"line", {{"id", c.id}, {"method", c.method}, {"params", {{"threadId", "${threadId}"}}}}}});
  auto path = codexWith(script(asks));
  auto engine = makeEngine();
  runTask(engine->runCodex(request(AgentKind::codex, path)));
  ASSERT_TRUE(waitForEnds(1));
  ASSERT_TRUE(runUntil([&] {
    std::size_t answers = 0;
    for (auto& line : received())
      if (!line.contains("method")) ++answers;
    return answers == cases.size();
  }));
  std::vector<json> answers;
  for (auto& line : received())
    if (!line.contains("method")) answers.push_back(line);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    json expected = cases[i].answer;
    expected["id"] = cases[i].id;  // exactly as asked: a number stays a number
    EXPECT_EQ(answers[i], expected) << cases[i].method;
  }
}

TEST_F(CodexTurnsTest, QuietNoticesNeverReachTheHandler) {
  json during = json::array();
  for (const auto& mark : CodexServer::quietMarks()) {
    std::string method = mark.substr(10, mark.size() - 11);
    // Each would end the turn if it were read as a turn's end.
    during.push_back({{"line", notice(method, {{"threadId", "${threadId}"},
                                               {"turn", {{"id", "turn-1"}, {"status", "failed"}}}})}});
  }
  during.push_back({{"line", turnStarted("turn-1")}});
  auto path = codexWith(script(during));
  auto engine = makeEngine();
  runTask(engine->runCodex(request(AgentKind::codex, path)));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
  // Answers to initialize, thread/start and turn/start, two turn/started and
  // turn/completed: the ten quiet lines were dropped before parsing.
  EXPECT_EQ(engine->codex()->linesHandled(), 6u);
}

// The client alone (the engine replaces a server that times out): a late
// answer finds nobody, and the next request is answered as usual.
TEST_F(CodexTurnsTest, ATimeOutIsGoneAndTheLateAnswerIsDropped) {
  json s = script();
  s["rules"][1] = {{"match", {{"method", "thread/start"}}},
                   {"times", 1},
                   {"steps", json::array({{{"afterMs", 600}, {"line", threadAnswer("thr-late")}}})}};
  s["rules"].push_back({{"match", {{"method", "thread/start"}}}, {"steps", json::array({{{"line", threadAnswer("thr-2")}}})}});
  auto path = codexWith(s);
  auto pipe = startAgentProcess(path, {"app-server"}, home.path().string(), {}, "codex");
  ASSERT_TRUE(pipe);
  pipe->killDelay = 300ms;
  auto server = CodexServer::make(pipe, {});
  std::optional<CodexServer::Failure> stalled;
  server->setOnStalled([&](const CodexServer::Failure& failure) { stalled = failure; });
  server->attach();
  try {
    runTask(server->request("thread/start", json::object(), 200ms));
    FAIL() << "the request went on without an answer";
  } catch (const CodexServer::Failure& failure) {
    EXPECT_EQ(failure.which(), CodexServer::Failure::Case::gone);
    EXPECT_TRUE(failure.timedOut());
    EXPECT_TRUE(failure.delivered());
  }
  ASSERT_TRUE(stalled);
  EXPECT_TRUE(server->isStalled());
  runFor(700ms);  // the late answer arrives and finds nobody
  EXPECT_EQ(server->waitingCount(), 0u);
  EXPECT_FALSE(server->isStalled()) << "it answers again";
  json answer = runTask(server->request("thread/start", json::object(), 3s));
  EXPECT_EQ(answer["thread"]["id"], "thr-2");
  server->stop();
}

TEST_F(CodexTurnsTest, OneServerPerKeyUnlessACodexTurnRuns) {
  auto path = codexWith(script(json::array(), false));
  auto engine = makeEngine();
  auto first = request(AgentKind::codex, path, "ticket:A");
  runTask(engine->runCodex(first));
  runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:B")));
  EXPECT_EQ(pidsOf("codex").size(), 1u);

  // Another key while turns run: the running server serves it.
  auto other = request(AgentKind::codex, path, "ticket:C");
  other.identity.key = "key-secret-2";
  runTask(engine->runCodex(other));
  EXPECT_EQ(pidsOf("codex").size(), 1u);

  // Once nothing runs, another key needs a server of its own.
  for (const char* key : {"codex|ticket:A", "codex|ticket:B", "codex|ticket:C"}) engine->endTurn(key, false);
  pid_t old = pidsOf("codex").front();
  runTask(engine->runCodex(other));
  ASSERT_EQ(pidsOf("codex").size(), 2u);
  EXPECT_EQ(engine->codex()->saved().keyPrint, keyPrint("key-secret-2"));
  EXPECT_TRUE(runUntil([&] { return !alive(old); }));
}

TEST_F(CodexTurnsTest, TwoTurnsBegunAtOnceShareOneServer) {
  auto path = codexWith(script(json::array(), false));
  auto engine = makeEngine();
  std::vector<std::string> threads;
  auto run = [](std::shared_ptr<AgentEngine> engine, TurnRequest r,
                std::vector<std::string>* out) -> Task<void> {
    auto running = engine->runCodex(std::move(r));
    out->push_back(co_await running);
  };
  spawn(run(engine, request(AgentKind::codex, path, "ticket:A"), &threads));
  spawn(run(engine, request(AgentKind::codex, path, "ticket:B"), &threads));
  ASSERT_TRUE(runUntil([&] { return threads.size() == 2; }));
  EXPECT_EQ(pidsOf("codex").size(), 1u);
  EXPECT_TRUE(engine->isRunning("codex|ticket:A"));
  EXPECT_TRUE(engine->isRunning("codex|ticket:B"));
  EXPECT_TRUE(ended.empty());
}

TEST_F(CodexTurnsTest, NoticesOfAnotherTurnIdLeaveTheRunningTurnAlone) {
  json during = json::array({
      {{"line", turnStarted("turn-old")}},
      {{"line", turnCompleted("turn-old", "failed")}},
  });
  auto path = codexWith(script(during, true, 100));
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  runTask(engine->runCodex(req));
  ASSERT_TRUE(waitForEnds(1));
  // Only turn-1's own completion ended it, and as it said: finished.
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
  EXPECT_EQ(engine->turn(req.chatKey)->codexTurnId, "turn-1");
}

TEST_F(CodexTurnsTest, ACompletionBeforeTheTurnStartAnswerEndsTheTurn) {
  json s = script();
  s["rules"][3]["steps"] = json::array({
      {{"line", turnStarted("turn-9")}},
      {{"line", turnCompleted("turn-9", "interrupted")}},
      {{"afterMs", 50}, {"line", turnAnswer("turn-9")}},
  });
  auto path = codexWith(s);
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  runTask(engine->runCodex(req));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
  EXPECT_EQ(engine->turn(req.chatKey)->phase, AgentEngine::Phase::failed);
}

TEST_F(CodexTurnsTest, AReplacedTurnEndsFailedAndItsLateCompletionLeavesTheNewTurnAlone) {
  json s = script(json::array(), false);
  s["rules"][3]["times"] = 1;
  // The second turn/start: the first turn's completion comes late, before
  // the new turn's own id is known.
  s["rules"].push_back({{"match", {{"method", "turn/start"}}},
                        {"steps", json::array({{{"line", turnCompleted("turn-1", "completed")}},
                                               {{"afterMs", 50}, {"line", turnAnswer("turn-2")}},
                                               {{"afterMs", 10}, {"line", turnStarted("turn-2")}}})}});
  auto path = codexWith(s);
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  runTask(engine->runCodex(req));
  ASSERT_EQ(engine->turn(req.chatKey)->codexTurnId, "turn-1");
  runTask(engine->runCodex(req));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  EXPECT_EQ(engine->turn(req.chatKey)->codexTurnId, "turn-2");
}

TEST_F(CodexTurnsTest, AFailedStartIsToldOnceOnly) {
  // The handshake is refused: did not start, and no turn-ended call.
  json s = script();
  s["rules"][0]["steps"] = json::array({{{"line", {{"id", "${id}"}, {"error", {{"code", -1}}}}}}});
  auto path = codexWith(s);
  auto engine = makeEngine();
  try {
    runTask(engine->runCodex(request(AgentKind::codex, path)));
    FAIL();
  } catch (const AgentSessionStarter::Failure& failure) {
    EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
  }
  EXPECT_EQ(engine->codex(), nullptr);
  runFor(200ms);
  EXPECT_TRUE(ended.empty());

  // A refused turn/start: the begun turn ends as failed, told once, and the
  // refusal is thrown.
  json t = script();
  t["rules"][3]["steps"] = json::array({{{"line", {{"id", "${id}"}, {"error", {{"message", "busy"}}}}}}});
  path = codexWith(t);
  try {
    runTask(engine->runCodex(request(AgentKind::codex, path)));
    FAIL();
  } catch (const CodexServer::Failure& failure) {
    EXPECT_EQ(failure.which(), CodexServer::Failure::Case::refused);
    EXPECT_EQ(failure.message(), "busy");
  }
  runFor(200ms);
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
}

TEST_F(CodexTurnsTest, ARefusalOfTheThreadThatCarriedTheKeyHidesIt) {
  // A refused thread/start that quotes the key it carried: the refusal goes
  // on to the log, with every copy of the key hidden.
  json quoting = script();
  quoting["rules"][1]["steps"] = json::array(
      {{{"line", {{"id", "${id}"}, {"error", {{"message", "bad header Bearer key-secret-1 (key-secret-1)"}}}}}}});
  auto path = codexWith(quoting);
  auto engine = makeEngine();
  try {
    runTask(engine->runCodex(request(AgentKind::codex, path)));
    FAIL();
  } catch (const CodexServer::Failure& failure) {
    EXPECT_EQ(failure.which(), CodexServer::Failure::Case::refused);
    EXPECT_EQ(std::string(failure.what()).find("key-secret-1"), std::string::npos) << failure.what();
    EXPECT_NE(failure.message().find("[hidden]"), std::string::npos) << failure.message();
  }
  runFor(200ms);
  EXPECT_TRUE(ended.empty());
}

TEST_F(CodexTurnsTest, FeedsTheReporterWithToolsAndThoughts) {
  auto item = [](json fields) {
    return json({{"threadId", "${threadId}"}, {"turnId", "turn-1"}, {"item", std::move(fields)}});
  };
  json during = json::array({
      {{"line", notice("item/started", item({{"id", "r1"}, {"type", "reasoning"}, {"summary", json::array()}}))}},
      {{"line", notice("item/reasoning/summaryPartAdded", {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"summaryIndex", 0}})}},
      {{"line", notice("item/reasoning/summaryTextDelta", {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"delta", "Reading "}})}},
      {{"line", notice("item/reasoning/summaryTextDelta", {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"delta", "the build"}})}},
      {{"line", notice("item/reasoning/summaryPartAdded", {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"summaryIndex", 1}})}},
      {{"line", notice("item/reasoning/summaryTextDelta", {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"delta", "Then tests"}})}},
      {{"line", notice("item/started", item({{"id", "c1"}, {"type", "commandExecution"}, {"command", "make"}, {"status", "inProgress"}}))}},
      {{"line", notice("item/completed", item({{"id", "c1"}, {"type", "commandExecution"}, {"command", "make"}, {"exitCode", 1}, {"aggregatedOutput", "error"}}))}},
      {{"line", notice("item/started", item({{"id", "m1"}, {"type", "mcpToolCall"}, {"server", "docs"}, {"tool", "search"}, {"arguments", {{"q", "x"}}}}))}},
      {{"line", notice("item/completed", item({{"id", "m1"}, {"type", "mcpToolCall"}, {"server", "docs"}, {"tool", "search"}, {"status", "failed"}}))}},
  });
  auto path = codexWith(script(during, false));
  auto engine = makeEngine();
  auto req = request(AgentKind::codex, path);
  runTask(engine->runCodex(req));
  ASSERT_EQ(engine->reporters().count(req.chatKey), 1u);
  auto reporter = engine->reporters().at(req.chatKey);
  EXPECT_EQ(engine->turn(req.chatKey)->liveRunId, reporter->runId());
  auto ends = [&] {
    std::map<std::string, bool> out;  // call id -> success
    for (const auto& event : reporter->events())
      if (event.value("type", "") == "tool-end") out[event["callId"]] = event["success"];
    return out;
  };
  ASSERT_TRUE(runUntil([&] { return ends().size() == 2; })) << json(reporter->events()).dump();
  EXPECT_EQ(ends(), (std::map<std::string, bool>{{"c1", false}, {"m1", false}}));
  EXPECT_EQ(reporter->thoughtTexts().at("r1"), "Reading the build\n\nThen tests");
  std::vector<std::string> names;
  for (const auto& event : reporter->events())
    if (event.value("type", "") == "tool-start") names.push_back(event.value("name", ""));
  EXPECT_EQ(names.size(), 2u);
}

}  // namespace
}  // namespace veltrane
