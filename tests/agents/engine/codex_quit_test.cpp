// What becomes of Codex runs that have not reached a turn when their server
// is stopped by the quit or as idle, and of servers launched around a quit:
// no run goes on to a new server then, and no codex process outlives it.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "runtime/main_loop.h"
#include "support/captured_log.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;

using RunOutcome = veltrane::testing::detail::Outcome<std::string>;

constexpr const char* kRetried = "the message goes to the next Codex server";

class CodexQuitTest : public EngineTest {
 protected:
  CodexQuitTest() {
    captureLog();
    clearCapturedLog();
  }
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : capturedLog()) n += line.find(text) != std::string::npos;
    return n;
  }
  // Every codex this test started has ended (a stop's kill comes after killDelay).
  bool noCodexLeft() {
    return runUntil([&] {
      auto pids = pidsOf("codex");
      return std::none_of(pids.begin(), pids.end(), [](pid_t pid) { return alive(pid); });
    });
  }
  std::shared_ptr<RunOutcome> spawnRun(const std::shared_ptr<AgentEngine>& engine, const std::string& path,
                                       const std::string& thread, TaskHandle* handle = nullptr) {
    auto outcome = std::make_shared<RunOutcome>();
    auto running = engine->runCodex(request(AgentKind::codex, path, thread));
    TaskHandle h = spawn(veltrane::testing::detail::capture(std::move(running), outcome));
    if (handle) *handle = h;
    return outcome;
  }
};

enum class StopAs { quit, idle };

struct PendingStartCase {
  const char* name;
  StopAs stop;
};

void PrintTo(const PendingStartCase& c, std::ostream* out) { *out << c.name; }

class PendingStartTest : public CodexQuitTest, public ::testing::WithParamInterface<PendingStartCase> {};

// A stopped (SIGSTOP) server that has let a request time out is marked as
// not answering, and waited for. A thread/start still waiting on it when it
// is stopped at quit or as idle fails there: only a server stopped for not
// answering hands its runs on to a new one.
TEST_P(PendingStartTest, ARunThatHadNotReachedATurnIsNotTriedOnANewServer) {
  auto path = fake("codex", codexLines::script());
  auto limits = shortTimings();
  limits.request = 2s;
  limits.codexIdle = 1h;  // only a stop ends a server here
  auto engine = makeEngine(limits);
  runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:A")));
  ASSERT_TRUE(waitForEnds(1));
  ASSERT_EQ(pidsOf("codex").size(), 1u);
  pid_t pid = pidsOf("codex").front();
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  ASSERT_TRUE(runUntil([&] { return processIsStopped(pid); }));

  // B's thread/start times out on the stopped server: from then on the
  // server counts as stalled until it writes a line again.
  try {
    runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:B")));
    ADD_FAILURE() << "a stopped server answered";
  } catch (const CodexServer::Failure& failure) {
    EXPECT_TRUE(failure.timedOut());
  }
  ASSERT_TRUE(engine->codex() && engine->codex()->isStalled());
  ASSERT_EQ(engine->codex()->pipe().saved().pid, pid) << "the stopped server was replaced";

  TaskHandle handle;
  auto run = spawnRun(engine, path, "ticket:C", &handle);
  ASSERT_TRUE(runUntil([&] { return engine->codex()->waitingCount() == 1; }));
  switch (GetParam().stop) {
    case StopAs::quit: engine->stopAtQuit(); break;
    case StopAs::idle: engine->stopIdle(); break;
  }
  ASSERT_TRUE(runUntil([&] { return run->done; }, 10s)) << "the run still waits on a stopped server";
  runFor(500ms);  // time for a new server, were one launched
  // What the application's quit does next: the wake side's tasks end.
  handle.cancel();
  runFor(100ms);

  EXPECT_TRUE(run->error) << "the run went on to a new server";
  EXPECT_EQ(logged(kRetried), 0u);
  EXPECT_EQ(pidsOf("codex").size(), 1u) << "a new codex was started";
  EXPECT_TRUE(noCodexLeft());
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:A", false}}));
}

INSTANTIATE_TEST_SUITE_P(Stop, PendingStartTest,
                         ::testing::Values(PendingStartCase{"AtQuit", StopAs::quit},
                                           PendingStartCase{"AsIdle", StopAs::idle}),
                         [](const auto& info) { return std::string(info.param.name); });

enum class RunAt { launchingAtQuit, afterQuit };

struct LaunchAtQuitCase {
  const char* name;
  RunAt at;
};

void PrintTo(const LaunchAtQuitCase& c, std::ostream* out) { *out << c.name; }

class LaunchAtQuitTest : public CodexQuitTest, public ::testing::WithParamInterface<LaunchAtQuitCase> {};

// A launch the quit finds under way, or a run that comes after the quit,
// leaves no codex behind, and begins no turn.
TEST_P(LaunchAtQuitTest, NoCodexOutlivesTheQuit) {
  auto path = fake("codex", codexLines::script());
  auto limits = shortTimings();
  limits.codexIdle = 1h;
  auto engine = makeEngine(limits);
  std::shared_ptr<RunOutcome> run;
  TaskHandle handle;
  if (GetParam().at == RunAt::launchingAtQuit) {
    run = spawnRun(engine, path, "ticket:A", &handle);
    // Posted after the run's first step, which hands the launch to the
    // engine's queue: the quit comes while it is under way.
    bool begun = false;
    postToMain([&begun] { begun = true; });
    ASSERT_TRUE(runUntil([&] { return begun; }));
  }
  engine->stopAtQuit();
  if (GetParam().at == RunAt::afterQuit) run = spawnRun(engine, path, "ticket:A", &handle);
  ASSERT_TRUE(runUntil([&] { return run->done; }, 10s));
  runFor(300ms);
  handle.cancel();
  runFor(100ms);

  EXPECT_FALSE(run->value) << "a turn began after the quit";
  EXPECT_TRUE(noCodexLeft());
  EXPECT_TRUE(engine->turns().empty());
}

INSTANTIATE_TEST_SUITE_P(Quit, LaunchAtQuitTest,
                         ::testing::Values(LaunchAtQuitCase{"LaunchUnderWay", RunAt::launchingAtQuit},
                                           LaunchAtQuitCase{"RunAfterQuit", RunAt::afterQuit}),
                         [](const auto& info) { return std::string(info.param.name); });

// A run given up while its new server's handshake is under way leaves no
// server that nobody will use: it is stopped then, not when it has been
// idle for long.
TEST_F(CodexQuitTest, AServerWhoseHandshakeIsGivenUpIsStopped) {
  json silent = codexLines::script();
  silent["rules"][0]["steps"] = json::array();  // initialize is never answered
  auto path = fake("codex", silent);
  auto limits = shortTimings();
  limits.request = 1h;
  limits.codexIdle = 1h;
  auto engine = makeEngine(limits);
  TaskHandle handle;
  auto run = spawnRun(engine, path, "ticket:A", &handle);
  ASSERT_TRUE(runUntil([&] { return engine->codex() && engine->codex()->waitingCount() == 1; }));
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return run->done; }));
  EXPECT_TRUE(noCodexLeft());
  EXPECT_EQ(engine->codex(), nullptr);
}

// A quit that finds a run waiting for the answer to its turn/start: the
// line went, so Codex may have the turn and answer it. The turn stays
// running, in memory and in agent-engine.json, and so does its server, for
// the relaunch to settle; nothing is told as failed.
TEST_F(CodexQuitTest, ATurnWhoseRequestWentStaysRunningAtQuit) {
  json script = codexLines::script(json::array(), true, 300);
  for (auto& rule : script["rules"])
    if (rule["match"]["method"] == "turn/start") rule["steps"][0]["afterMs"] = 1000;  // answered late
  auto path = fake("codex", script);
  auto limits = shortTimings();
  limits.codexIdle = 1h;
  auto engine = makeEngine(limits);
  const std::string key = chatKey(AgentKind::codex, "ticket:A");
  TaskHandle handle;
  auto run = spawnRun(engine, path, "ticket:A", &handle);
  ASSERT_TRUE(runUntil([&] { return engine->turn(key) && engine->codex() && engine->codex()->waitingCount() == 1; }))
      << "turn/start never went";
  pid_t pid = engine->codex()->pipe().saved().pid;
  // The application's quit: the wake side's tasks end, then the engine stops.
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return run->done; }));
  engine->stopAtQuit();

  EXPECT_FALSE(run->value);
  ASSERT_TRUE(engine->turn(key));
  EXPECT_EQ(engine->turn(key)->phase, AgentEngine::Phase::running);
  auto saved = json::parse(readFile(engine->stateFile()).value_or("{}"), nullptr, false);
  EXPECT_EQ(saved["turns"][key].value("phase", ""), "running") << saved.dump();
  EXPECT_TRUE(ended.empty()) << "told as ended";
  EXPECT_TRUE(alive(pid)) << "the server of a running turn was stopped";
  ::kill(pid, SIGKILL);
  EXPECT_TRUE(noCodexLeft());
}

}  // namespace
}  // namespace veltrane
