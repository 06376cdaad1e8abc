// The tending pass and the stops, on short clocks, with the fake agents.
#include <gtest/gtest.h>

#include <atomic>

#include "base/app_helpers.h"
#include "runtime/child_processes.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;

class EngineTendingTest : public EngineTest {
 protected:
  std::string claudeAnswering() {
    using namespace claudeLines;
    return fake("claude", script(json::array({rule(answering(json::array({{{"afterMs", 50}, {"line", result()}}})))})));
  }
  std::string claudeWorking() {
    using namespace claudeLines;
    return fake("claude-working", script(json::array({rule(json::array({{{"line", init()}}}))})));
  }
  json stateJSON() const {
    return json::parse(readFile(appSupportFolder() / "agent-engine.json").value_or("null"), nullptr, false);
  }
};

TEST_F(EngineTendingTest, IdleAgentsAreStoppedAndTheLoopEndsWhenNothingIsLeft) {
  auto timings = shortTimings();
  timings.claudeIdle = 400ms;
  timings.codexIdle = 700ms;
  auto engine = makeEngine(timings);
  auto claudeReq = request(AgentKind::claude, claudeAnswering());
  // Each agent is looked at as its turn ends: its idle time counts from its
  // last use, and the two turns may end far apart (under load, one agent
  // may even be stopped before the other's turn ends).
  struct Agent {
    std::optional<std::chrono::steady_clock::time_point> lastUsed;
    ProcessPipe::Saved pipe;
  } claude, codex;
  engine->setOnTurnEnded([&](AgentKind kind, const std::string& threadKey, bool failed) {
    ended.push_back({kind, threadKey, failed});
    if (auto* stream = kind == AgentKind::claude ? engine->claude(claudeReq.chatKey) : nullptr)
      claude = {stream->lastUsed, stream->pipe().saved()};
    if (auto* server = kind == AgentKind::codex ? engine->codex() : nullptr)
      codex = {server->lastUsed(), server->pipe().saved()};
  });
  runTask(engine->runClaude(claudeReq));
  runTask(engine->runCodex(request(AgentKind::codex, fake("codex", codexLines::script()))));
  ASSERT_TRUE(waitForEnds(2));
  ASSERT_TRUE(claude.lastUsed && codex.lastUsed);
  auto idleFor = [](std::chrono::steady_clock::time_point since) { return std::chrono::steady_clock::now() - since; };
  EXPECT_TRUE(engine->isTending());

  ASSERT_TRUE(runUntil([&] { return engine->claude(claudeReq.chatKey) == nullptr; }));
  EXPECT_GE(idleFor(*claude.lastUsed), timings.claudeIdle);
  // Codex keeps its own, longer limit: Claude's stop takes it along only
  // if that limit has passed too.
  EXPECT_TRUE(engine->codex() != nullptr || idleFor(*codex.lastUsed) >= timings.codexIdle);
  ASSERT_TRUE(runUntil([&] { return engine->codex() == nullptr; }));
  EXPECT_GE(idleFor(*codex.lastUsed), timings.codexIdle);
  for (const auto& pipe : {claude.pipe, codex.pipe}) {
    EXPECT_TRUE(runUntil([&] { return !alive(pipe.pid); }));
    EXPECT_FALSE(fs::exists(pipe.input));
    EXPECT_FALSE(fs::exists(pipe.output));
  }
  EXPECT_TRUE(runUntil([&] { return !engine->isTending(); }));
  engine->flushSaves();
  EXPECT_FALSE(stateJSON().contains("codex"));
  EXPECT_TRUE(stateJSON()["claudes"].empty());

  // A later turn starts the loop again.
  runTask(engine->runClaude(claudeReq));
  EXPECT_TRUE(engine->isTending());
}

TEST_F(EngineTendingTest, AClaudeWithARunningTurnIsNotStoppedAsIdle) {
  auto timings = shortTimings();
  timings.claudeIdle = 200ms;
  auto engine = makeEngine(timings);
  auto working = request(AgentKind::claude, claudeWorking(), "ticket:working");
  auto done = request(AgentKind::claude, claudeAnswering(), "ticket:done");
  runTask(engine->runClaude(working));
  runTask(engine->runClaude(done));
  ASSERT_TRUE(waitForEnds(1));
  // The idle one goes after its idle time; the working one was idle longer.
  ASSERT_TRUE(runUntil([&] { return engine->claude(done.chatKey) == nullptr; }));
  ASSERT_NE(engine->claude(working.chatKey), nullptr);
  EXPECT_TRUE(engine->claude(working.chatKey)->isAlive());
  EXPECT_TRUE(engine->isRunning(working.chatKey));
  EXPECT_EQ(ended.size(), 1u);
}

TEST_F(EngineTendingTest, TheCodexServerIsNotStoppedWhileACodexTurnRuns) {
  auto timings = shortTimings();
  timings.codexIdle = 200ms;
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::codex, fake("codex", codexLines::script(json::array(), false)));
  runTask(engine->runCodex(req));
  runFor(800ms);
  ASSERT_NE(engine->codex(), nullptr);
  EXPECT_TRUE(engine->isRunning(req.chatKey));
  engine->endTurn(req.chatKey, false);
  EXPECT_TRUE(runUntil([&] { return engine->codex() == nullptr; }));
}

TEST_F(EngineTendingTest, AnAgentThatDiesEndsItsTurnAsFailedAndIsCleanedUp) {
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, claudeWorking());
  runTask(engine->runClaude(req));
  auto pipe = engine->claude(req.chatKey)->pipe().saved();
  ::kill(pipe.pid, SIGKILL);
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  EXPECT_TRUE(runUntil([&] { return engine->claude(req.chatKey) == nullptr; }));
  EXPECT_FALSE(fs::exists(pipe.input));
  EXPECT_FALSE(fs::exists(pipe.output));
}

TEST_F(EngineTendingTest, EndedTurnsAreForgottenAfterTheirAgeButRunningOnesStay) {
  auto timings = shortTimings();
  timings.pruneAge = 300ms;
  auto engine = makeEngine(timings);
  auto done = request(AgentKind::claude, claudeAnswering(), "ticket:done");
  auto working = request(AgentKind::claude, claudeWorking(), "ticket:working");
  // The running turn is the older one: when the ended turn goes, it has
  // long passed the age.
  runTask(engine->runClaude(working));
  runFor(200ms);
  runTask(engine->runClaude(done));
  ASSERT_TRUE(waitForEnds(1));
  EXPECT_TRUE(engine->turn(done.chatKey).has_value());
  ASSERT_TRUE(runUntil([&] { return !engine->turn(done.chatKey).has_value(); }));
  EXPECT_TRUE(engine->isRunning(working.chatKey));
  engine->flushSaves();
  EXPECT_FALSE(stateJSON()["turns"].contains(done.chatKey));
  EXPECT_TRUE(stateJSON()["turns"].contains(working.chatKey));
}

TEST_F(EngineTendingTest, AnEndedTurnsAgeIsTheTimeThatPassedWhateverTheWallClockDoes) {
  using WallClock = std::chrono::system_clock;
  auto step = std::make_shared<std::atomic<WallClock::rep>>(0);
  auto timings = shortTimings();
  timings.pruneAge = 3s;
  timings.wallClock = [step] { return WallClock::now() + WallClock::duration(step->load()); };
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::claude, claudeAnswering());
  runTask(engine->runClaude(req));
  ASSERT_TRUE(waitForEnds(1));
  // A week and a day later on the wall clock (a laptop that slept).
  step->store(std::chrono::duration_cast<WallClock::duration>(std::chrono::hours(24 * 8)).count());
  engine->tendingPass();
  EXPECT_TRUE(engine->turn(req.chatKey).has_value());
  EXPECT_TRUE(runUntil([&] { return !engine->turn(req.chatKey).has_value(); }));
}

// A restored turn's age goes on from its stored date, the only one that
// outlives a reboot; a date ahead of now (the clock went back since it was
// saved) counts from the restore, so the turn is still forgotten in time.
TEST_F(EngineTendingTest, ARestoredEndedTurnIsForgottenByItsAgeFromItsStoredDate) {
  struct Case {
    const char* name;
    std::chrono::seconds storedAgo;
    bool keptAtFirst;
  };
  for (const Case& c : {Case{"saved long ago", std::chrono::seconds(3600), false},
                        Case{"saved in the clock's future", -std::chrono::seconds(86400 * 365), true}}) {
    SCOPED_TRACE(c.name);
    json turns = {{"claude|ticket:old",
                   {{"kind", "claude"}, {"threadKey", "ticket:old"}, {"workerId", "w"}, {"sessionId", "s"},
                    {"startedAt", toReferenceSeconds(std::chrono::system_clock::now() - c.storedAgo)},
                    {"phase", "finished"}}}};
    writeTextFile(appSupportFolder() / "agent-engine.json",
                  json({{"claudes", json::object()}, {"turns", turns}}).dump(), 0600);
    auto timings = shortTimings();
    timings.pruneAge = 3s;
    auto engine = makeEngine(timings);
    restoreNow(engine);
    engine->tendingPass();
    EXPECT_EQ(engine->turn("claude|ticket:old").has_value(), c.keptAtFirst);
    EXPECT_TRUE(runUntil([&] {
      engine->tendingPass();
      return !engine->turn("claude|ticket:old").has_value();
    }));
  }
}

TEST_F(EngineTendingTest, AtQuitOnlyAgentsWithARunningTurnKeepRunning) {
  auto engine = makeEngine();
  auto idle = request(AgentKind::claude, claudeAnswering(), "ticket:idle");
  auto busy = request(AgentKind::claude, claudeWorking(), "ticket:busy");
  runTask(engine->runClaude(idle));
  runTask(engine->runClaude(busy));
  runTask(engine->runCodex(request(AgentKind::codex, fake("codex", codexLines::script()))));
  ASSERT_TRUE(waitForEnds(2));
  // Before a chat is opened in a terminal: only an idle process goes.
  engine->stopIdleClaude(busy.chatKey);
  EXPECT_NE(engine->claude(busy.chatKey), nullptr);

  auto idlePipe = engine->claude(idle.chatKey)->pipe().saved();
  auto busyPipe = engine->claude(busy.chatKey)->pipe().saved();
  auto codexPipe = engine->codex()->pipe().saved();
  engine->stopAtQuit();
  for (const auto& pipe : {idlePipe, codexPipe}) {
    EXPECT_FALSE(alive(pipe.pid));
    EXPECT_FALSE(fs::exists(pipe.input));
    EXPECT_FALSE(fs::exists(pipe.output));
  }
  EXPECT_TRUE(alive(busyPipe.pid));
  json saved = stateJSON();
  EXPECT_FALSE(saved.contains("codex"));
  EXPECT_EQ(saved["claudes"].size(), 1u);
  EXPECT_EQ(saved["claudes"][busy.chatKey]["pipe"]["pid"], busyPipe.pid);
  EXPECT_EQ(saved["turns"][busy.chatKey]["phase"], "running");
}

TEST_F(EngineTendingTest, AnAgentThatIgnoresTerminationDoesNotOutliveTheQuit) {
  using namespace claudeLines;
  json s = script(json::array({rule(answering(json::array({{{"line", result()}}})))}));
  s["ignoreTerm"] = true;
  auto timings = shortTimings();
  timings.killDelay = 300ms;
  auto engine = makeEngine(timings);
  auto req = request(AgentKind::claude, fake("claude", s));
  runTask(engine->runClaude(req));
  ASSERT_TRUE(waitForEnds(1));
  auto pipe = engine->claude(req.chatKey)->pipe().saved();
  engine->stopAtQuit();
  engine.reset();
  // Killed and gone before the quit returned (SIGTERM was ignored), not
  // left to a kill that would have died with the application.
  EXPECT_EQ(ChildProcesses::pendingStops(), 0);
  EXPECT_TRUE(runUntil([&] { return !alive(pipe.pid); }, 2s));
  EXPECT_FALSE(fs::exists(pipe.output));
}

}  // namespace
}  // namespace veltrane
