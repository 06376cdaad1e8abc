// Quitting and starting again while agents work: agent-engine.json, the
// reattachment of live processes and the cleanup of dead ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <functional>
#include <random>
#include <utility>
#include <set>

#include "base/app_helpers.h"
#include "engine_fixture.h"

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
    EXPECT_TRUE(engine->turns().empty());
    size_t aside = 0;
    for (const auto& entry : fs::directory_iterator(stateFile().parent_path()))
      aside += entry.path().filename().string().starts_with("agent-engine.unreadable-");
    EXPECT_EQ(aside, 1u);
    EXPECT_FALSE(fs::exists(fs::symlink_status(stateFile())));
  }
}

TEST_F(EngineRestartTest, ATurnThatFinishesWhileTheApplicationIsDownEndsOnceAfterTheRestart) {
  using namespace claudeLines;
  auto path = fake("claude", script(json::array({rule(answering(json::array({
                                  {{"line", assistantTool("t1", "Read")}},
                                  {{"afterMs", 700}, {"line", result()}},
                              })))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
  std::string runId = *engine->turn(req.chatKey)->liveRunId;
  pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
  std::string output = engine->claude(req.chatKey)->pipe().saved().output;
  quit(engine);
  EXPECT_TRUE(alive(pid));
  // claude finishes while nobody reads.
  ASSERT_TRUE(runUntil([&] { return readFile(output).value_or("").find("\"result\"") != std::string::npos; }));
  EXPECT_TRUE(ended.empty());

  auto relaunched = makeEngine();
  relaunched->restore();
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
  // The reporter went on under the same run, marked as resumed.
  ASSERT_GE(made.size(), 2u);
  EXPECT_EQ(made.back()->runId(), runId);
  EXPECT_TRUE(made.back()->ended());
  relaunched->restore();  // a second restore does nothing
  runFor(300ms);
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(EngineRestartTest, AnAgentThatDiedWhileTheApplicationWasDownEndsItsTurnAsFailed) {
  auto claudePath = fake("claude", claudeLines::script(json::array({claudeLines::rule(
                                       json::array({{{"line", claudeLines::init()}}}))})));
  auto codexPath = fake("codex", codexLines::script(json::array(), false));
  auto engine = makeEngine();
  auto claudeReq = request(AgentKind::claude, claudePath);
  runTask(engine->runClaude(claudeReq));
  runTask(engine->runCodex(request(AgentKind::codex, codexPath)));
  std::vector<AgentPipe::Saved> pipes = {engine->claude(claudeReq.chatKey)->pipe().saved(),
                                         engine->codex()->pipe().saved()};
  quit(engine);
  for (const auto& pipe : pipes) {
    EXPECT_TRUE(fs::exists(pipe.output));
    ::kill(pipe.pid, SIGKILL);
  }
  ASSERT_TRUE(runUntil([&] { return !alive(pipes[0].pid) && !alive(pipes[1].pid); }));

  auto relaunched = makeEngine();
  relaunched->restore();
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
  pid_t stranger = fork();
  if (stranger == 0) {
    execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
    _exit(127);
  }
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
  engine->restore();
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
  auto half = AgentPipe::start(path, {"app-server"}, home.path().string(), {}, "codex");
  ASSERT_TRUE(half);
  AgentPipe::Saved pipe = half->saved();
  half.reset();
  json codex = {{"pipe", {{"pid", pipe.pid}, {"input", pipe.input}, {"output", pipe.output}, {"read", 0}}},
                {"keyPrint", keyPrint("key-secret-1")},
                {"initialized", false},
                {"chats", json::object()}};
  writeTextFile(stateFile(), json({{"codex", codex}, {"claudes", json::object()}, {"turns", json::object()}}).dump(),
                0600);
  auto engine = makeEngine();
  engine->restore();
  ASSERT_NE(engine->codex(), nullptr);
  EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path))), "thr-1");
  EXPECT_NE(engine->codex()->pipe().saved().pid, pipe.pid);
  EXPECT_TRUE(engine->codex()->saved().initialized);
  EXPECT_TRUE(runUntil([&] { return !alive(pipe.pid); }));
  std::size_t handshakes = 0;
  for (const auto& line : readLines("codex-in.jsonl")) handshakes += line.value("method", "") == "initialize";
  EXPECT_EQ(handshakes, 1u);  // the new server's own
}

TEST_F(EngineRestartTest, QuittingAndRelaunchingOverAndOverLosesNoLineAndHandlesNoneTwice) {
  using namespace codexLines;
  constexpr int kLines = 1500;
  json during = json::array({{{"repeat", kLines},
                              {"everyMs", 1},
                              {"line", notice("item/started", {{"threadId", "${threadId}"},
                                                               {"turnId", "turn-1"},
                                                               {"item", {{"id", "c${n}"},
                                                                         {"type", "commandExecution"},
                                                                         {"command", "echo ${n}"}}}})}}});
  auto path = fake("codex", script(during, true, 20));
  std::vector<std::string> handled;
  auto collect = [&] {
    for (const auto& reporter : made) {
      for (const auto& event : reporter->events())
        if (event.value("type", "") == "tool-start") handled.push_back(event.value("callId", ""));
    }
    made.clear();
  };
  auto engine = makeEngine();
  runTask(engine->runCodex(request(AgentKind::codex, path)));
  std::mt19937 random(11);
  int cycles = 0;
  while (ended.empty() && cycles < 200) {
    runFor(std::chrono::milliseconds(20 + random() % 60));
    collect();
    quit(engine);
    ++cycles;
    engine = makeEngine();
    engine->restore();
  }
  bool done = waitForEnds(1, 20s);
  collect();
  ASSERT_TRUE(done) << cycles << " restarts, " << handled.size() << " handled, turn "
                    << (engine->turn("codex|ticket:T1") ? std::string(toString(engine->turn("codex|ticket:T1")->phase)) : "none")
                    << ", server " << (engine->codex() ? "kept" : "gone") << ", "
                    << readFile(appSupportFolder() / "agent-engine.json").value_or("");
  EXPECT_GT(cycles, 5);
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
  std::multiset<std::string> counted(handled.begin(), handled.end());
  std::vector<std::string> problems;
  for (int i = 0; i < kLines; ++i) {
    auto n = counted.count("c" + std::to_string(i));
    if (n != 1) problems.push_back("c" + std::to_string(i) + " x" + std::to_string(n));
  }
  EXPECT_TRUE(problems.empty()) << problems.size() << " lines, first " << problems.front() << " after " << cycles
                                << " restarts";
}

}  // namespace
}  // namespace veltrane
