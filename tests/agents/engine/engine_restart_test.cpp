// Quitting and starting again while agents work: agent-engine.json, the
// reattachment of live processes and the cleanup of dead ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <utility>
#include <set>

#include "agents/engine/pipe_send.h"
#include "base/app_helpers.h"
#include "engine_fixture.h"
#include "support/spawned_program.h"

namespace veltrane {
namespace {

using namespace testing;

class EngineRestartTest : public EngineTest {
 protected:
  fs::path stateFile() const { return appSupportFolder() / "agent-engine.json"; }
  json stateJSON() const { return json::parse(readFile(stateFile()).value_or("null"), nullptr, false); }

  // The application quits: idle agents are stopped, the rest left running.
  void quit(std::shared_ptr<AgentEngine>& engine) {
    engine->stopAtQuit();
    engine.reset();
  }

  // The application is killed now: what reached the disk is all the next
  // launch finds, and nothing is stopped or told.
  // It comes between two main-loop turns, after the engine saved what it
  // handled in the last one.
  void crash(std::shared_ptr<AgentEngine>& engine) {
    ASSERT_TRUE(runUntil([&] { return !engine->saveIsDue(); }));
    engine->flushSaves();
    auto onDisk = readFile(stateFile());
    engine.reset();
    if (onDisk) writeTextFile(stateFile(), *onDisk, 0600);
    else fs::remove(stateFile());
  }

  // The tool calls every live reporter made so far has reported.
  std::vector<std::string> reportedTools() const {
    std::vector<std::string> out;
    for (const auto& reporter : made)
      for (const auto& event : reporter->events())
        if (event.value("type", "") == "tool-start") out.push_back(event.value("callId", ""));
    return out;
  }
};

// Something in place of agent-engine.json that reading could hang on or
// never finish (a FIFO nobody writes, /dev/zero, a file far too large) is
// set aside unread, and the engine starts with nothing to restore.
TEST_F(EngineRestartTest, AStateFileThatCannotBeReadSafelyIsSetAside) {
  const std::pair<const char*, std::function<void(const fs::path&)>> cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }},
      {"oversize",
       [](const fs::path& f) {
         writeTextFile(f, "{}", 0600);
         fs::resize_file(f, 64u << 20);  // sparse: costs no disk
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    fs::remove(stateFile());
    for (const auto& entry : fs::directory_iterator(stateFile().parent_path()))
      if (entry.path().filename().string().starts_with("agent-engine.unreadable-")) fs::remove(entry.path());
    make(stateFile());
    auto engine = makeEngine();
    engine->restore();
    runTask(engine->restored());
    EXPECT_TRUE(engine->turns().empty());
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(stateFile().parent_path()))
      aside += entry.path().filename().string().starts_with("agent-engine.unreadable-");
    EXPECT_EQ(aside, 1u);
    // Whatever the engine saves next is a new file of its own.
    auto now = fs::symlink_status(stateFile());
    EXPECT_TRUE(!fs::exists(now) || fs::is_regular_file(now));
  }
}

Task<void> ignoringOutcome(Task<std::string> run) {
  try {
    co_await std::move(run);
  } catch (...) {
  }
}

TEST_F(EngineRestartTest, ATurnThatFinishesWhileTheApplicationIsDownEndsOnceAfterTheRestart) {
  using namespace claudeLines;
  auto path = fake("claude", script(json::array({rule(answering(json::array({
                                  {{"line", assistantTool("t1", "Read")}},
                                  {{"afterMs", 700}, {"line", result()}},
                              })))})));
  // As saved now, and as an older version saved it: without the counters
  // of claude's turns.
  for (bool olderFile : {false, true}) {
    SCOPED_TRACE(olderFile ? "an older file" : "the current file");
    ended.clear();
    made.clear();
    auto engine = makeEngine();
    auto req = request(AgentKind::claude, path);
    runTask(engine->runClaude(req));
    ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
    std::string runId = *engine->turn(req.chatKey)->liveRunId;
    pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
    std::string output = engine->claude(req.chatKey)->pipe().saved().output;
    quit(engine);
    EXPECT_TRUE(alive(pid));
    if (olderFile) {
      json state = stateJSON();
      ASSERT_TRUE(state["claudes"][req.chatKey].contains("turns"));
      state["claudes"][req.chatKey].erase("turns");
      writeTextFile(stateFile(), state.dump(), 0600);
    }
    // claude finishes while nobody reads.
    ASSERT_TRUE(runUntil([&] { return readFile(output).value_or("").find("\"result\"") != std::string::npos; }));
    EXPECT_TRUE(ended.empty());

    auto relaunched = makeEngine();
    restoreNow(relaunched);
    ASSERT_TRUE(waitForEnds(1));
    EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
    // The reporter went on under the same run, marked as resumed.
    ASSERT_GE(made.size(), 2u);
    EXPECT_EQ(made.back()->runId(), runId);
    EXPECT_TRUE(made.back()->ended());
    restoreNow(relaunched);  // a second restore does nothing
    runFor(300ms);
    EXPECT_EQ(ended.size(), 1u);
    relaunched->stopAtQuit();
  }
}

TEST_F(EngineRestartTest, AKillBeforeClaudeBeganTheTurnLeavesTheTurnOursToEnd) {
  using namespace claudeLines;
  // claude is slow to begin: the kill comes before its init is read.
  auto path = fake("claude", script(json::array({rule(json::array({
                                  {{"afterMs", 800}, {"line", init()}},
                                  {{"afterMs", 50}, {"line", assistantTool("t1", "Read")}},
                                  {{"afterMs", 50}, {"line", result()}},
                              }))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_FALSE(engine->claude(req.chatKey)->initSeen);
  crash(engine);

  auto relaunched = makeEngine();
  restoreNow(relaunched);
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
  EXPECT_EQ(reportedTools(), std::vector<std::string>{"t1"});
}

TEST_F(EngineRestartTest, AStreamedThoughtKeepsItsIdAcrossARestart) {
  using namespace claudeLines;
  auto event = [](json e) {
    return json({{"type", "stream_event"}, {"event", std::move(e)}, {"parent_tool_use_id", nullptr}});
  };
  auto thinking = [&](int index, const std::string& text) {
    return event({{"type", "content_block_delta"}, {"index", index},
                  {"delta", {{"type", "thinking_delta"}, {"thinking", text}}}});
  };
  json whole = {{"type", "assistant"},
                {"message", {{"id", "msg-A"}, {"role", "assistant"},
                             {"content", json::array({{{"type", "thinking"}, {"thinking", "Then the tests."}}})}}},
                {"parent_tool_use_id", nullptr}};
  auto path = fake("claude", script(json::array({rule(answering(json::array({
                                  {{"line", event({{"type", "message_start"}, {"message", {{"id", "msg-A"}}}})}},
                                  {{"line", event({{"type", "content_block_start"}, {"index", 0}})}},
                                  {{"line", thinking(0, "First the build.")}},
                                  {{"line", event({{"type", "content_block_start"}, {"index", 1}})}},
                                  {{"line", thinking(1, "Then ")}},
                                  {{"afterMs", 600}, {"line", thinking(1, "the tests.")}},
                                  {{"afterMs", 50}, {"line", whole}},
                                  {{"afterMs", 50}, {"line", result()}},
                              })))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  auto first = made.back();
  ASSERT_TRUE(runUntil([&] { return first->thoughtTexts().count("msg-A-1") > 0; }));
  EXPECT_EQ(first->thoughtTexts().at("msg-A-0"), "First the build.");
  crash(engine);

  auto relaunched = makeEngine();
  restoreNow(relaunched);
  ASSERT_TRUE(waitForEnds(1));
  // After the restart only thought B goes on, under its own id.
  ASSERT_NE(made.back(), first);
  EXPECT_EQ(made.back()->thoughtTexts(), (std::map<std::string, std::string>{{"msg-A-1", "Then the tests."}}));
}

TEST_F(EngineRestartTest, ACodexServerStartedJustBeforeAKillIsKnownAfterTheRestart) {
  json s = codexLines::script();
  s["rules"][0]["steps"][0]["afterMs"] = 3000;  // a slow handshake: the kill comes first
  auto path = fake("codex", s);
  auto engine = makeEngine();
  TaskHandle run = spawn(ignoringOutcome(engine->runCodex(request(AgentKind::codex, path))));
  ASSERT_TRUE(runUntil([&] { return engine->codex() != nullptr; }));
  pid_t pid = engine->codex()->pipe().saved().pid;
  run.cancel();
  ASSERT_TRUE(runUntil([&] { return engine.use_count() == 1; }));
  crash(engine);

  auto relaunched = makeEngine();
  restoreNow(relaunched);
  ASSERT_NE(relaunched->codex(), nullptr);
  EXPECT_EQ(relaunched->codex()->pipe().saved().pid, pid);
  quit(relaunched);
  EXPECT_TRUE(runUntil([&] { return !alive(pid); }));
}

TEST_F(EngineRestartTest, AnAgentThatDiedWhileTheApplicationWasDownEndsItsTurnAsFailed) {
  auto claudePath = fake("claude", claudeLines::script(json::array({claudeLines::rule(
                                       json::array({{{"line", claudeLines::init()}}}))})));
  auto codexPath = fake("codex", codexLines::script(json::array(), false));
  auto engine = makeEngine();
  auto claudeReq = request(AgentKind::claude, claudePath);
  runTask(engine->runClaude(claudeReq));
  runTask(engine->runCodex(request(AgentKind::codex, codexPath)));
  std::vector<ProcessPipe::Saved> pipes = {engine->claude(claudeReq.chatKey)->pipe().saved(),
                                         engine->codex()->pipe().saved()};
  quit(engine);
  for (const auto& pipe : pipes) {
    EXPECT_TRUE(fs::exists(pipe.output));
    ::kill(pipe.pid, SIGKILL);
  }
  ASSERT_TRUE(runUntil([&] { return !alive(pipes[0].pid) && !alive(pipes[1].pid); }));

  auto relaunched = makeEngine();
  restoreNow(relaunched);
  std::set<std::pair<std::string, bool>> seen;
  for (const auto& e : ended) seen.insert({std::string(toString(e.kind)), e.failed});
  EXPECT_EQ(ended.size(), 2u);
  EXPECT_EQ(seen, (std::set<std::pair<std::string, bool>>{{"claude", true}, {"codex", true}}));
  for (const auto& pipe : pipes) {
    EXPECT_FALSE(fs::exists(pipe.input)) << pipe.input;
    EXPECT_FALSE(fs::exists(pipe.output)) << pipe.output;
  }
  EXPECT_EQ(relaunched->codex(), nullptr);
  EXPECT_EQ(relaunched->claude(claudeReq.chatKey), nullptr);
  relaunched->flushSaves();
  EXPECT_FALSE(stateJSON().contains("codex"));
  EXPECT_TRUE(stateJSON()["claudes"].empty());
  EXPECT_EQ(stateJSON()["turns"][claudeReq.chatKey]["phase"], "failed");
}

TEST_F(EngineRestartTest, AProcessIdThatNowBelongsToAnotherProgramIsNotAdopted) {
  // A process of ours that did not start from the saved FIFO.
  pid_t stranger = testing::startProgram({"/bin/sleep", "30"});
  ASSERT_GT(stranger, 0);
  fs::path logs = AgentsState::logsFolder();
  std::string input = (logs / "live-claude-old.in").string(), output = (logs / "live-claude-old.out").string();
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  writeTextFile(output, "", 0600);
  json turn = {{"kind", "claude"}, {"threadKey", "ticket:T1"}, {"workerId", "worker-1"}, {"sessionId", "s-1"},
               {"startedAt", 787000000.0}, {"phase", "running"}};
  json pipe = {{"pid", stranger}, {"input", input}, {"output", output}, {"read", 0}};
  writeTextFile(stateFile(),
                json({{"claudes", {{"claude|ticket:T1", {{"pipe", pipe}, {"sessionId", "s-1"}, {"signature", "-"}}}}},
                      {"turns", {{"claude|ticket:T1", turn}}}})
                    .dump(),
                0600);
  auto engine = makeEngine();
  restoreNow(engine);
  EXPECT_EQ(engine->claude("claude|ticket:T1"), nullptr);
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  EXPECT_FALSE(fs::exists(input));
  EXPECT_FALSE(fs::exists(output));
  EXPECT_TRUE(alive(stranger));  // not ours to stop
  ::kill(stranger, SIGKILL);
  ::waitpid(stranger, nullptr, 0);
}

TEST_F(EngineRestartTest, ALiveServerThatNeverFinishedItsHandshakeIsReplaced) {
  json s = codexLines::script();
  s["record"] = file("codex-in.jsonl").string();
  auto path = fake("codex", s);
  // The application quit between the launch and the answer to initialize.
  auto half = startAgentProcess(path, {"app-server"}, home.path().string(), {}, "codex");
  ASSERT_TRUE(half);
  ProcessPipe::Saved pipe = half->saved();
  half.reset();
  json codex = {{"pipe", {{"pid", pipe.pid}, {"input", pipe.input}, {"output", pipe.output}, {"read", 0}}},
                {"keyPrint", keyPrint("key-secret-1")},
                {"initialized", false},
                {"chats", json::object()}};
  writeTextFile(stateFile(), json({{"codex", codex}, {"claudes", json::object()}, {"turns", json::object()}}).dump(),
                0600);
  auto engine = makeEngine();
  restoreNow(engine);
  ASSERT_NE(engine->codex(), nullptr);
  EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path))), "thr-1");
  EXPECT_NE(engine->codex()->pipe().saved().pid, pipe.pid);
  EXPECT_TRUE(engine->codex()->saved().initialized);
  EXPECT_TRUE(runUntil([&] { return !alive(pipe.pid); }));
  std::size_t handshakes = 0;
  for (const auto& line : readLines("codex-in.jsonl")) handshakes += line.value("method", "") == "initialize";
  EXPECT_EQ(handshakes, 1u);  // the new server's own
}

TEST_F(EngineRestartTest, AnAgentStartedButNeverRecordedIsStoppedAtTheNextStart) {
  auto path = fake("claude", claudeLines::script(json::array()));
  // Killed between the spawn and the state file's write.
  auto stray = startAgentProcess(path, {}, home.path().string(), {}, "claude");
  ASSERT_TRUE(stray);
  ProcessPipe::Saved pipe = stray->saved();
  stray.reset();
  // And the files of one whose process has already gone.
  fs::path logs = AgentsState::logsFolder();
  std::string input = (logs / "live-codex-gone.in").string(), output = (logs / "live-codex-gone.out").string();
  ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
  writeTextFile(output, "", 0600);

  auto engine = makeEngine();
  restoreNow(engine);
  EXPECT_TRUE(runUntil([&] { return !alive(pipe.pid); }));
  for (const auto& file : {pipe.input, pipe.output, input, output}) EXPECT_FALSE(fs::exists(file)) << file;
  EXPECT_TRUE(ended.empty());
}

TEST_F(EngineRestartTest, KillsAtRandomMomentsOfATurnLoseNoLineAndHandleNoneTwice) {
  constexpr int kLines = 400;
  for (AgentKind kind : {AgentKind::claude, AgentKind::codex}) {
    SCOPED_TRACE(std::string(toString(kind)));
    ended.clear();
    made.clear();
    std::string path;
    if (kind == AgentKind::codex) {
      using namespace codexLines;
      json item = {{"id", "c${n}"}, {"type", "commandExecution"}, {"command", "echo ${n}"}};
      json during = json::array({{{"repeat", kLines},
                                  {"everyMs", 2},
                                  {"line", notice("item/started", {{"threadId", "${threadId}"},
                                                                   {"turnId", "turn-1"},
                                                                   {"item", item}})}}});
      json s = script(during, false);
      s["rules"].push_back(
          {{"match", {{"method", "test/end"}}}, {"steps", json::array({{{"line", turnCompleted("turn-1")}}})}});
      path = fake("codex", s);
    } else {
      using namespace claudeLines;
      // claude begins late, so the first kills come before its init.
      path = fake("claude", script(json::array({
                                rule(json::array({
                                    {{"afterMs", 150}, {"line", init()}},
                                    {{"repeat", kLines}, {"everyMs", 2}, {"line", assistantTool("c${n}", "Read")}},
                                })),
                                {{"match", {{"type", "test/end"}}}, {"steps", json::array({{{"line", result()}}})}},
                            })));
    }
    auto timings = shortTimings();
    timings.tending = 2s;  // its own saves are not what keeps the offsets
    auto engine = makeEngine(timings);
    auto req = request(kind, path);
    if (kind == AgentKind::codex)
      runTask(engine->runCodex(req));
    else
      runTask(engine->runClaude(req));
    std::vector<std::string> handled;
    auto lastLineHandled = [&] {
      std::string last = "c" + std::to_string(kLines - 1);
      auto now = reportedTools();
      return std::find(handled.begin(), handled.end(), last) != handled.end() ||
             std::find(now.begin(), now.end(), last) != now.end();
    };
    std::mt19937 random(kind == AgentKind::codex ? 11 : 7);
    // Kills while the lines come, as many as the machine's speed gives and
    // at least kMinKills; the turn ends only when asked for after them, so
    // however slow the machine, every kill falls inside it.
    constexpr int kMinKills = 4;
    int kills = 0;
    while ((kills < kMinKills || !lastLineHandled()) && kills < 100) {
      runFor(std::chrono::milliseconds(random() % 60));  // none at all: a kill at once
      crash(engine);
      for (auto& tool : reportedTools()) handled.push_back(tool);
      made.clear();
      ++kills;
      engine = makeEngine(timings);
      restoreNow(engine);
    }
    EXPECT_TRUE(ended.empty());
    if (kind == AgentKind::codex) {
      ASSERT_NE(engine->codex(), nullptr);
      EXPECT_TRUE(runTask(engine->codex()->notify("test/end", {{"threadId", "thr-1"}})));
    } else {
      ASSERT_NE(engine->claude(req.chatKey), nullptr);
      EXPECT_TRUE(runTask(engine->claude(req.chatKey)->pipe().send({{"type", "test/end"}})));
    }
    bool done = waitForEnds(1, 20s);
    for (auto& tool : reportedTools()) handled.push_back(tool);
    ASSERT_TRUE(done) << kills << " kills, " << handled.size() << " handled";
    EXPECT_EQ(ended, (std::vector<EndedTurn>{{kind, "ticket:T1", false}}));
    std::multiset<std::string> counted(handled.begin(), handled.end());
    std::vector<std::string> problems;
    for (int i = 0; i < kLines; ++i) {
      auto n = counted.count("c" + std::to_string(i));
      if (n != 1) problems.push_back("c" + std::to_string(i) + " x" + std::to_string(n));
    }
    EXPECT_TRUE(problems.empty()) << problems.size() << " lines, first " << problems.front() << " after " << kills
                                  << " kills";
    // Nothing is left running after the last, clean quit.
    quit(engine);
    for (pid_t pid : pidsOf(std::string(toString(kind)))) EXPECT_TRUE(runUntil([&] { return !alive(pid); })) << pid;
  }
}

TEST_F(EngineRestartTest, QuittingAndRelaunchingOverAndOverLosesNoLineAndHandlesNoneTwice) {
  using namespace codexLines;
  // The lines come in batches, each asked for by another launch once the
  // last line before it has been handled; codex goes on writing through the
  // quits and relaunches. So there are kBatches restarts however slow the
  // machine, and no launch's reporter sees more than two batches: it keeps
  // only its last kEventsKept steps, which is where the test reads them.
  constexpr int kBatches = 10, kBatchLines = 150;
  static_assert(2 * kBatchLines <= int(AgentLiveReporter::kEventsKept));
  auto batchMethod = [](int b) { return "test/batch-" + std::to_string(b); };
  json s = script(json::array(), false);
  for (int b = 0; b < kBatches; ++b) {
    json item = {{"id", "b" + std::to_string(b) + "-${n}"}, {"type", "commandExecution"}, {"command", "echo ${n}"}};
    json steps = json::array({{{"repeat", kBatchLines},
                               {"everyMs", 1},
                               {"line", notice("item/started", {{"threadId", "${threadId}"},
                                                                {"turnId", "turn-1"},
                                                                {"item", item}})}}});
    if (b == kBatches - 1) steps.push_back({{"afterMs", 20}, {"line", turnCompleted("turn-1")}});
    s["rules"].push_back({{"match", {{"method", batchMethod(b)}}}, {"steps", steps}});
  }
  auto path = fake("codex", s);
  std::vector<std::string> handled;
  auto collect = [&] {
    for (auto& tool : reportedTools()) handled.push_back(tool);
    made.clear();
  };
  auto lineId = [](int b, int i) { return "b" + std::to_string(b) + "-" + std::to_string(i); };
  auto wasHandled = [&](const std::string& id) {
    auto now = reportedTools();
    return std::find(handled.begin(), handled.end(), id) != handled.end() ||
           std::find(now.begin(), now.end(), id) != now.end();
  };
  auto engine = makeEngine();
  runTask(engine->runCodex(request(AgentKind::codex, path)));
  std::mt19937 random(11);
  for (int b = 0; b < kBatches; ++b) {
    if (b > 0) {
      ASSERT_TRUE(runUntil([&] { return wasHandled(lineId(b - 1, kBatchLines - 1)); }))
          << "the last line of batch " << b - 1 << " never came";
    }
    ASSERT_NE(engine->codex(), nullptr);
    ASSERT_TRUE(runTask(engine->codex()->notify(batchMethod(b), {{"threadId", "thr-1"}})));
    // Anywhere from before the batch's first line to after its last.
    runFor(std::chrono::milliseconds(random() % (kBatchLines + 20)));
    collect();
    quit(engine);
    engine = makeEngine();
    restoreNow(engine);
  }
  bool done = waitForEnds(1, 20s);
  collect();
  ASSERT_TRUE(done) << handled.size() << " handled, turn "
                    << (engine->turn("codex|ticket:T1") ? std::string(toString(engine->turn("codex|ticket:T1")->phase)) : "none")
                    << ", server " << (engine->codex() ? "kept" : "gone") << ", "
                    << readFile(appSupportFolder() / "agent-engine.json").value_or("");
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
  std::multiset<std::string> counted(handled.begin(), handled.end());
  std::vector<std::string> problems;
  for (int b = 0; b < kBatches; ++b)
    for (int i = 0; i < kBatchLines; ++i)
      if (auto n = counted.count(lineId(b, i)); n != 1) problems.push_back(lineId(b, i) + " x" + std::to_string(n));
  EXPECT_TRUE(problems.empty()) << problems.size() << " lines, first " << problems.front();
}

// A claude that had not begun our line when the application quit, and stays
// silent after the restart, is stopped once the quiet limit has passed since
// the restore: its turn ends as failed, once.
TEST_F(EngineRestartTest, ARestoredClaudeThatNeverBeginsOurLineIsStopped) {
  auto path = fake("claude", claudeLines::script(json::array()));  // reads every line, shows nothing
  auto patient = shortTimings();
  patient.request = 1h;
  auto engine = makeEngine(patient);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
  quit(engine);
  ASSERT_TRUE(alive(pid)) << "a claude with a running turn outlives the quit";
  ASSERT_TRUE(ended.empty());

  auto limits = shortTimings();
  limits.request = 1s;
  auto relaunched = makeEngine(limits);
  restoreNow(relaunched);
  ASSERT_NE(relaunched->claude(req.chatKey), nullptr);
  ASSERT_EQ(relaunched->claude(req.chatKey)->pendingInputs, 1);
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_TRUE(runUntil([&] { return !alive(pid); }));
  EXPECT_EQ(relaunched->claude(req.chatKey), nullptr);
  runFor(300ms);
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
}

}  // namespace
}  // namespace veltrane
