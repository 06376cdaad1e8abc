// Agents that stop answering or showing anything (their output file can no
// longer grow, as on a full disk; a stopped process) and saves that fail:
// the fake agents and this process's own writes, on short clocks.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/serial_queue.h"
#include "support/captured_log.h"
#include "support/file_size_cap.h"
#include "support/gate.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;

// What a fake codex may write in all before its disk is full, and a line
// that does not fit in what is left: it lands in part, and nothing after it.
constexpr int kOutputRoom = 32 * 1024;
json fillsTheDisk() { return codexLines::notice("codex/event/log", {{"text", std::string(48 * 1024, 'x')}}); }

// Where a fake codex's disk fills up.
enum class Fills {
  secondThreadStart,  // a second thread/start is never answered
  turnStart,          // turn/start is taken but never answered
  turnEnd,            // the turn begins and its end never lands
};

json fillingScript(Fills fills) {
  using namespace codexLines;
  json s = script();
  s["fileSizeLimit"] = kOutputRoom;
  json& rules = s["rules"];  // initialize, thread/start, thread/resume, turn/start, ...
  switch (fills) {
    case Fills::secondThreadStart:
      rules[1]["times"] = 1;
      rules.push_back({{"match", {{"method", "thread/start"}}},
                       {"steps", json::array({{{"line", fillsTheDisk()}}, {{"line", threadAnswer("thr-2")}}})}});
      break;
    case Fills::turnStart:
      rules[3]["steps"] = json::array({{{"line", fillsTheDisk()}}, {{"line", turnAnswer("turn-1")}},
                                       {{"line", turnStarted("turn-1")}}, {{"line", turnCompleted("turn-1")}}});
      break;
    case Fills::turnEnd:
      rules[3]["steps"] = json::array({{{"line", turnAnswer("turn-1")}},
                                       {{"afterMs", 30}, {"line", turnStarted("turn-1")}},
                                       {{"afterMs", 30}, {"line", fillsTheDisk()}},
                                       {{"afterMs", 50}, {"line", turnCompleted("turn-1")}}});
      break;
  }
  return s;
}

class StuckAgentTest : public EngineTest {
 protected:
  static AgentEngine::Timings quickLimits() {
    auto t = shortTimings();
    t.request = 400ms;
    return t;
  }
  pid_t codexPid(const std::shared_ptr<AgentEngine>& engine) const { return engine->codex()->pipe().saved().pid; }
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : capturedLog()) n += line.find(text) != std::string::npos;
    return n;
  }
  // A Codex recording into `record` whose first thread/start (C's) is
  // answered long after any limit, and the next (B's) at once.
  json cStallsBAnswers(const std::string& record) {
    using namespace codexLines;
    json first = script();
    first["record"] = file(record).string();
    json& rules = first["rules"];  // initialize, thread/start, thread/resume, turn/start, ...
    rules[1]["times"] = 1;
    rules[1]["steps"] = json::array({{{"afterMs", 60000}, {"line", threadAnswer("thr-c")}}});
    rules.insert(rules.begin() + 2, json{{"match", {{"method", "thread/start"}}},
                                         {"steps", json::array({{{"line", threadAnswer("thr-b")}}})}});
    return first;
  }
  TurnRequest codexMessage(const std::string& path, const std::string& thread, const std::string& text) {
    auto r = request(AgentKind::codex, path, thread);
    r.prompt = text;
    return r;
  }
  // How many turn/starts in `record` carried `text`.
  int turnStartsWith(const std::string& record, const std::string& text) const {
    int n = 0;
    for (const auto& line : readLines(record))
      if (line.value("method", "") == "turn/start" && line["params"]["input"][0].value("text", "") == text) ++n;
    return n;
  }
};

struct StuckCodexCase {
  const char* name;
  Fills fills;
};

void PrintTo(const StuckCodexCase& c, std::ostream* out) { *out << c.name; }

class StuckCodexTest : public StuckAgentTest, public ::testing::WithParamInterface<StuckCodexCase> {};

TEST_P(StuckCodexTest, IsReplacedAndTheNextMessageIsAnsweredWithoutARestart) {
  const Fills fills = GetParam().fills;
  auto path = fake("codex", fillingScript(fills));
  auto engine = makeEngine(quickLimits());
  // A turn the server took counts as begun, answered or not: it must not
  // look like one that never started (a retry could answer it twice).
  EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:A"))), "thr-1");
  ASSERT_EQ(pidsOf("codex").size(), 1u);
  pid_t stuck = pidsOf("codex").front();
  std::vector<EndedTurn> told{{AgentKind::codex, "ticket:A", true}};
  if (fills == Fills::secondThreadStart) {
    ASSERT_TRUE(waitForEnds(1));
    // Room again for the next server. B's thread/start is never answered:
    // its server is stopped for that, and B goes to the next one.
    fake("codex", codexLines::script());
    EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:B"))), "thr-1");
    EXPECT_NE(codexPid(engine), stuck);
    told = {{AgentKind::codex, "ticket:A", false}, {AgentKind::codex, "ticket:B", false}};
  }
  // Stopped within a bounded time; a turn it held ends as failed, told once.
  EXPECT_TRUE(runUntil([&] { return !alive(stuck); }, 10s));
  ASSERT_TRUE(waitForEnds(told.size()));
  runFor(300ms);
  EXPECT_EQ(ended, told);

  // Room again: the next message gets a new server and its answer.
  fake("codex", codexLines::script());
  EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:C"))), "thr-1");
  EXPECT_NE(codexPid(engine), stuck);
  ASSERT_TRUE(waitForEnds(told.size() + 1));
  EXPECT_EQ(ended.back(), (EndedTurn{AgentKind::codex, "ticket:C", false}));
}

INSTANTIATE_TEST_SUITE_P(FullDisk, StuckCodexTest,
                         ::testing::Values(StuckCodexCase{"SecondThreadStartUnanswered", Fills::secondThreadStart},
                                           StuckCodexCase{"TurnStartUnanswered", Fills::turnStart},
                                           StuckCodexCase{"TurnEndNeverLands", Fills::turnEnd}),
                         [](const auto& info) { return std::string(info.param.name); });

struct WaitingBehindCase {
  const char* name;
  bool roomAgain;  // whether the next server has room
};

void PrintTo(const WaitingBehindCase& c, std::ostream* out) { *out << c.name; }

class WaitingBehindTest : public StuckAgentTest, public ::testing::WithParamInterface<WaitingBehindCase> {};

// Three messages whose thread/starts wait on a server whose disk is full:
// once it is stopped for not answering, each goes to the next server, once.
// With room there, each gets one turn; without, each fails after that one
// more try, and no third server is started.
TEST_P(WaitingBehindTest, MessagesThatNeverReachedATurnGoToTheNextServerOnce) {
  using namespace codexLines;
  const bool roomAgain = GetParam().roomAgain;
  // Every thread/start fills the disk: its answer, and all after it, are lost.
  json full = script();
  full["fileSizeLimit"] = kOutputRoom;
  full["rules"][1]["steps"] = json::array({{{"line", fillsTheDisk()}}, {{"line", threadAnswer("${id}")}}});
  auto path = fake("codex", full);
  auto limits = quickLimits();
  limits.request = 1s;
  auto engine = makeEngine(limits);

  std::vector<std::shared_ptr<veltrane::testing::detail::Outcome<std::string>>> runs;
  for (const char* thread : {"ticket:B", "ticket:C", "ticket:D"}) {
    runs.push_back(std::make_shared<veltrane::testing::detail::Outcome<std::string>>());
    spawn(veltrane::testing::detail::capture(engine->runCodex(request(AgentKind::codex, path, thread)), runs.back()));
  }
  ASSERT_TRUE(runUntil([&] { return engine->codex() && engine->codex()->waitingCount() == 3; }));
  pid_t stuck = codexPid(engine);
  if (roomAgain) {
    json room = script();
    room["record"] = file("after.jsonl").string();
    room["rules"][1]["steps"] = json::array({{{"line", threadAnswer("${id}")}}});
    fake("codex", room);
  }
  auto allDone = [&] {
    return std::all_of(runs.begin(), runs.end(), [](const auto& run) { return run->done; });
  };
  ASSERT_TRUE(runUntil(allDone, 15s));
  EXPECT_TRUE(runUntil([&] { return !alive(stuck); }));
  if (roomAgain) {
    ASSERT_TRUE(waitForEnds(3));
    std::vector<std::string> turns;
    for (const auto& line : readLines("after.jsonl"))
      if (line.value("method", "") == "turn/start") turns.push_back(line["params"].value("threadId", ""));
    std::sort(turns.begin(), turns.end());
    std::vector<std::string> threads;
    for (const auto& run : runs) {
      ASSERT_TRUE(run->value) << "a message was not taken by the next server";
      threads.push_back(*run->value);
    }
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(turns, threads) << "one turn for each message";
  } else {
    for (const auto& run : runs) EXPECT_TRUE(run->error) << "a thread was started without an answer";
  }
  runFor(limits.request * 2);  // time for a third server, were one to follow
  EXPECT_EQ(pidsOf("codex").size(), 2u);
  runFor(300ms);
  size_t finished = std::count(ended.begin(), ended.end(), EndedTurn{AgentKind::codex, "ticket:B", false}) +
                    std::count(ended.begin(), ended.end(), EndedTurn{AgentKind::codex, "ticket:C", false}) +
                    std::count(ended.begin(), ended.end(), EndedTurn{AgentKind::codex, "ticket:D", false});
  EXPECT_EQ(finished, roomAgain ? 3u : 0u);
  EXPECT_EQ(ended.size(), finished) << "no turn began that could fail";
  engine->stopAtQuit();
}

INSTANTIATE_TEST_SUITE_P(FullDisk, WaitingBehindTest,
                         ::testing::Values(WaitingBehindCase{"RoomOnTheNextServer", true},
                                           WaitingBehindCase{"NextServerFullToo", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(StuckAgentTest, ARestartDoesNotTakeOnAServerThatStoppedAnswering) {
  auto path = fake("codex", fillingScript(Fills::turnEnd));
  // This run's limit is long: the server is still there at the quit.
  auto engine = makeEngine();
  runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:A")));
  ASSERT_TRUE(runUntil([&] { return engine->turn("codex|ticket:A")->codexTurnId.has_value(); }));
  pid_t stuck = codexPid(engine);
  std::string output = engine->codex()->pipe().saved().output;
  ASSERT_TRUE(runUntil([&] { return fs::file_size(output) >= kOutputRoom; })) << "the disk never filled";
  engine->stopAtQuit();
  engine.reset();
  ASSERT_TRUE(alive(stuck));

  fake("codex", codexLines::script());  // room again
  auto relaunched = makeEngine(quickLimits());
  restoreNow(relaunched);
  EXPECT_EQ(runTask(relaunched->runCodex(request(AgentKind::codex, path, "ticket:C"))), "thr-1");
  EXPECT_NE(codexPid(relaunched), stuck);
  EXPECT_TRUE(runUntil([&] { return !alive(stuck); }));
  ASSERT_TRUE(waitForEnds(2));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:A", true}, {AgentKind::codex, "ticket:C", false}}));
  relaunched->stopAtQuit();
}

// Stopped (SIGSTOP) is not stuck: it goes on where it was once continued.
TEST_F(StuckAgentTest, AStoppedServerIsWaitedForAndItsTurnGoesOn) {
  auto path = fake("codex", codexLines::script(json::array(), true, 1500));
  auto engine = makeEngine(quickLimits());
  runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:A")));
  ASSERT_TRUE(runUntil([&] { return engine->turn("codex|ticket:A")->codexTurnId.has_value(); }));
  pid_t pid = codexPid(engine);
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);
  try {
    runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:B")));
    ADD_FAILURE() << "a stopped server answered";
  } catch (const CodexServer::Failure& failure) {
    EXPECT_TRUE(failure.timedOut());
  }
  runFor(1200ms);  // tending passes, and a check of the quiet server
  EXPECT_TRUE(alive(pid));
  EXPECT_EQ(codexPid(engine), pid);
  EXPECT_TRUE(ended.empty());

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:A", false}}));
  EXPECT_EQ(runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:B"))), "thr-1");
  EXPECT_EQ(codexPid(engine), pid);
}

struct QuietClaudeCase {
  const char* name;
  bool stopped;  // SIGSTOP right after the message, continued later
};

void PrintTo(const QuietClaudeCase& c, std::ostream* out) { *out << c.name; }

class QuietClaudeTest : public StuckAgentTest, public ::testing::WithParamInterface<QuietClaudeCase> {};

TEST_P(QuietClaudeTest, ATurnClaudeShowsNothingOfIsEndedUnlessClaudeIsStopped) {
  using namespace claudeLines;
  const bool stopped = GetParam().stopped;
  // Stopped: it begins long after it reads the line (at once after being
  // continued when that time has passed). Stuck: it shows nothing.
  json rules = stopped ? json::array({rule(json::array({{{"afterMs", 2500}, {"line", init()}},
                                                        {{"afterMs", 50}, {"line", result()}}}))})
                       : json::array();
  auto path = fake("claude", script(rules));
  auto limits = quickLimits();
  limits.request = 1s;
  // The stopped claude's passes are made here, each where it must be.
  if (stopped) limits.tending = 1h;
  auto engine = makeEngine(limits);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
  if (stopped) {
    // Until `signal` has taken effect, as a pass sees it; the main loop is
    // not turned meanwhile, so the engine has handled nothing new.
    auto signalled = [&](int signal) {
      if (::kill(pid, signal) != 0) return false;
      auto until = std::chrono::steady_clock::now() + 10s;
      while (processIsStopped(pid) != (signal == SIGSTOP)) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(1ms);
      }
      return true;
    };
    ASSERT_TRUE(signalled(SIGSTOP));
    engine->tendingPass();
    runFor(2 * limits.request);
    engine->tendingPass();
    EXPECT_TRUE(ended.empty());
    // Nothing shown yet: the next pass still looks at the quiet-claude limit.
    ASSERT_EQ(engine->claude(req.chatKey)->outputCount, 0u) << "claude answered before it was stopped";
    ASSERT_TRUE(signalled(SIGCONT));
    // Continued: it has the whole limit again, not what is left of it.
    engine->tendingPass();
    EXPECT_TRUE(ended.empty());
    EXPECT_TRUE(alive(pid));
    ASSERT_TRUE(waitForEnds(1, 20s));
    EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
    return;
  }
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  EXPECT_TRUE(runUntil([&] { return !alive(pid); }));
  EXPECT_EQ(engine->claude(req.chatKey), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Quiet, QuietClaudeTest,
                         ::testing::Values(QuietClaudeCase{"ShowsNothing", false}, QuietClaudeCase{"Stopped", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The wall clock steps right after our line (a laptop that slept, an NTP
// step): the quiet-claude limit counts only the time that really passed.
struct ClockStepCase {
  const char* name;
  std::chrono::seconds step;
  bool answers;  // a moment after the line; else claude shows nothing at all
  std::chrono::milliseconds limit;
};

void PrintTo(const ClockStepCase& c, std::ostream* out) { *out << c.name; }

class ClockStepTest : public StuckAgentTest, public ::testing::WithParamInterface<ClockStepCase> {};

TEST_P(ClockStepTest, TheQuietClaudeLimitCountsOnlyTheTimeThatPassed) {
  using namespace claudeLines;
  using WallClock = std::chrono::system_clock;
  const ClockStepCase& c = GetParam();
  captureLog();
  takeCapturedLog();  // what the tests before logged
  json rules = c.answers ? json::array({rule(json::array({{{"afterMs", 200}, {"line", init()}},
                                                          {{"afterMs", 50}, {"line", result()}}}))})
                         : json::array();
  auto path = fake("claude", script(rules));
  auto step = std::make_shared<std::atomic<WallClock::rep>>(0);
  auto timings = quickLimits();
  timings.request = c.limit;
  timings.wallClock = [step] { return WallClock::now() + WallClock::duration(step->load()); };
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  step->store(std::chrono::duration_cast<WallClock::duration>(c.step).count());
  // A pass at once, before claude can have shown anything.
  engine->tendingPass();
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", !c.answers}}));
  // The stop is logged off the main loop.
  if (!c.answers) {
    EXPECT_TRUE(runUntil([&] { return logged("Veltrane stopped Claude") == 1; }));
  }
  EXPECT_EQ(logged("Veltrane stopped Claude"), c.answers ? 0u : 1u);
}

INSTANTIATE_TEST_SUITE_P(
    WallClock, ClockStepTest,
    // Forward: far past the limit, which claude's answer is far inside.
    // Backward: the silent claude is still stopped once the limit passes.
    ::testing::Values(ClockStepCase{"ForwardWhileClaudeAnswers", std::chrono::seconds(120), true, 20s},
                      ClockStepCase{"BackwardWhileClaudeIsSilent", -std::chrono::hours(1), false, 500ms}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(StuckAgentTest, FailedWritesAreLoggedOnceWithTheirCauseAndWorkAgainOnceThereIsRoom) {
  captureLog();
  using namespace claudeLines;
  auto path = fake("claude", script(json::array({rule(answering(json::array({{{"line", result()}}})))})));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  auto saveBoth = [&] {
    engine->save();
    engine->flushSaves();
    AgentsState{}.saveInBackground();
    AgentsState::queue().drain();
  };
  {
    FileSizeCap full(16);
    try {
      runTask(engine->runClaude(req));
      ADD_FAILURE() << "claude started without its tool file";
    } catch (const AgentSessionStarter::Failure& failure) {
      EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
      // The cause, for the log line of the message that is held.
      EXPECT_NE(std::string(failure.what()).find("File too large"), std::string::npos) << failure.what();
    }
    for (int i = 0; i < 3; ++i) saveBoth();
  }
  for (const char* file : {"agent-engine.json", "agents.json"}) {
    EXPECT_EQ(logged(std::string("could not save ") + file + " ("), 1u) << file;
    EXPECT_EQ(logged(std::string("could not save ") + file + " (cannot write"), 1u) << "with its cause";
  }
  EXPECT_EQ(logged("File too large"), 3u);  // the tool file and the two saves

  saveBoth();
  EXPECT_EQ(logged("could save agent-engine.json again"), 1u);
  EXPECT_EQ(logged("could save agents.json again"), 1u);
  EXPECT_FALSE(runTask(engine->runClaude(req)).empty());
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
}

// B's turn/start reached a server that never answers it; C's thread/start,
// sent before, times out first, and the server is stopped for not answering
// while B's request still waits. C had not reached a turn and goes to the
// next server; B's turn counts as begun (it ends as failed, told once) and
// its message is never sent to Codex again.
TEST_F(StuckAgentTest, ATurnStartThatWasSentIsNotSentAgainWhenItsServerIsReplaced) {
  using namespace codexLines;
  // C's thread/start is answered long after the limit; B's at once.
  json first = cStallsBAnswers("first.jsonl");
  first["rules"][4]["steps"] = json::array();  // turn/start is never answered
  auto path = fake("codex", first);
  auto limits = quickLimits();
  limits.request = 2s;
  auto engine = makeEngine(limits);
  auto message = [&](const std::string& thread, const std::string& text) { return codexMessage(path, thread, text); };

  auto c = std::make_shared<veltrane::testing::detail::Outcome<std::string>>();
  spawn(veltrane::testing::detail::capture(engine->runCodex(message("ticket:C", "message C")), c));
  // Past the handshake, C's thread/start is the one request waiting.
  ASSERT_TRUE(runUntil([&] {
    return engine->codex() && engine->codex()->saved().initialized && engine->codex()->waitingCount() == 1;
  }));
  pid_t stuck = codexPid(engine);
  auto b = std::make_shared<veltrane::testing::detail::Outcome<std::string>>();
  spawn(veltrane::testing::detail::capture(engine->runCodex(message("ticket:B", "message B")), b));
  ASSERT_TRUE(runUntil([&] { return engine->isRunning("codex|ticket:B"); }));
  json next = script();
  next["record"] = file("next.jsonl").string();
  fake("codex", next);

  ASSERT_TRUE(runUntil([&] { return b->done && c->done; }, 20s));
  EXPECT_TRUE(b->error) << "B's turn/start failed with its server";
  EXPECT_EQ(c->value, std::optional<std::string>("thr-1")) << "C went to the next server";
  EXPECT_TRUE(runUntil([&] { return !alive(stuck); }));
  ASSERT_TRUE(waitForEnds(2));
  runFor(500ms);  // time for another try of B, were one to follow
  EXPECT_EQ(turnStartsWith("first.jsonl", "message B"), 1);
  EXPECT_EQ(turnStartsWith("next.jsonl", "message B"), 0) << "B's message was sent a second time";
  EXPECT_EQ(turnStartsWith("next.jsonl", "message C"), 1);
  EXPECT_EQ(ended,
            (std::vector<EndedTurn>{{AgentKind::codex, "ticket:B", true}, {AgentKind::codex, "ticket:C", false}}));
  EXPECT_EQ(pidsOf("codex").size(), 2u);
}

// B's thread/start is answered and its turn recorded, but the record's save
// waits behind the engine's queue; meanwhile C's thread/start times out and
// the server is stopped for not answering, which ends B's turn as failed
// (told once). B's turn/start was never sent, yet its end has been told: no
// retry on the next server may ask for it again.
TEST_F(StuckAgentTest, ATurnEndedWhileItsRecordWasBeingSavedIsNotAskedForOnTheNextServer) {
  using namespace codexLines;
  auto path = fake("codex", cStallsBAnswers("first.jsonl"));
  auto limits = quickLimits();
  limits.request = 2s;
  auto engine = makeEngine(limits);
  auto message = [&](const std::string& thread, const std::string& text) { return codexMessage(path, thread, text); };

  auto c = std::make_shared<veltrane::testing::detail::Outcome<std::string>>();
  spawn(veltrane::testing::detail::capture(engine->runCodex(message("ticket:C", "message C")), c));
  ASSERT_TRUE(runUntil([&] {
    return engine->codex() && engine->codex()->saved().initialized && engine->codex()->waitingCount() == 1;
  }));
  pid_t stuck = codexPid(engine);
  // The engine's queue is held: B's record cannot be written until let go.
  Gate queueHeld;
  engine->stateQueue().async([held = queueHeld.opened()] { held.wait(); });
  auto b = std::make_shared<veltrane::testing::detail::Outcome<std::string>>();
  spawn(veltrane::testing::detail::capture(engine->runCodex(message("ticket:B", "message B")), b));
  ASSERT_TRUE(runUntil([&] { return engine->isRunning("codex|ticket:B"); }));
  json next = script();
  next["record"] = file("next.jsonl").string();
  fake("codex", next);

  // C's request times out and the server is stopped: B's turn ends with it.
  ASSERT_TRUE(runUntil([&] { return !ended.empty(); }, 20s));
  EXPECT_EQ(ended.front(), (EndedTurn{AgentKind::codex, "ticket:B", true}));
  queueHeld.open();
  ASSERT_TRUE(runUntil([&] { return b->done && c->done; }, 20s));
  EXPECT_TRUE(b->error) << "B's run ends with its server";
  EXPECT_EQ(c->value, std::optional<std::string>("thr-1")) << "C went to the next server";
  EXPECT_TRUE(runUntil([&] { return !alive(stuck); }));
  ASSERT_TRUE(waitForEnds(2));
  runFor(500ms);  // time for another try of B, were one to follow
  EXPECT_EQ(turnStartsWith("first.jsonl", "message B"), 0);
  EXPECT_EQ(turnStartsWith("next.jsonl", "message B"), 0) << "B's message was asked for after its end was told";
  EXPECT_EQ(turnStartsWith("next.jsonl", "message C"), 1);
  EXPECT_EQ(ended,
            (std::vector<EndedTurn>{{AgentKind::codex, "ticket:B", true}, {AgentKind::codex, "ticket:C", false}}));
}

}  // namespace
}  // namespace veltrane
