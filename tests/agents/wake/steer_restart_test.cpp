// A message steered into a running turn (a reply in the thread while the
// first message's turn runs) is that turn's, whichever run the turn ends in:
// held with the first when the turn fails, answered with it when the turn
// finishes, never asked again in a turn of its own and never lost, also when
// the application is killed after the steer's line went, or before. The wake
// side over the real engine and the fake `codex` and `claude`
// (tests/support/fake_agent).

#include <fstream>

#include "agents/engine/claude_stream.h"
#include "killed_wake_fixture.h"

namespace veltrane::testing {
namespace {

const std::string kThread = "conversation:d1:m1";
using namespace fakecodex;

json onMethod(const std::string& method, json steps, std::optional<int> times = std::nullopt) {
  json r = {{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  if (times) r["times"] = *times;
  return r;
}

// How the agent runs the thread. With `firstEndsAfterMs` every turn it is
// asked for ends that long after as completed; without, the first runs
// until a steered message ends it, `steerEndsAfterMs` after that message,
// as `steerEnds` (never, when that is empty).
struct Thread {
  std::optional<int> firstEndsAfterMs;
  std::string steerEnds;
  int steerEndsAfterMs = 300;
};

json codexScript(const Thread& t, const std::string& record) {
  json turnSteps = json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}}});
  if (t.firstEndsAfterMs)
    turnSteps.push_back({{"afterMs", *t.firstEndsAfterMs}, {"line", turnNotice("turn/completed", "completed")}});
  json turnStart = onMethod("turn/start", turnSteps);
  turnStart["mark"] = "begun";
  json steerSteps = json::array({{{"line", answer({{"turnId", "turn-1"}})}}});
  if (!t.steerEnds.empty())
    steerSteps.push_back({{"afterMs", t.steerEndsAfterMs}, {"line", turnNotice("turn/completed", t.steerEnds)}});
  json listed =
      onMethod("thread/turns/list", json::array({{{"line", answer({{"data", json::array({begunTurn()})}})}}}));
  listed["when"] = "begun";
  return {{"record", record},
          {"rules", json::array({
                        onMethod("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                        onMethod("thread/start",
                                 json::array({{{"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}})),
                        onMethod("thread/resume",
                                 json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})),
                        turnStart,
                        onMethod("turn/steer", steerSteps),
                        listed,
                        onMethod("thread/turns/list",
                                 json::array({{{"line", refusal("thread is not materialized yet; thread/turns/list "
                                                                "is unavailable before first user message")}}})),
                        onMethod("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                    })}};
}

// Claude answers a line it reads while a turn runs as claude does: it ends
// the turn it was in, then begins one for the line.
json claudeScript(const Thread& t, const std::string& record) {
  using namespace fakeclaude;
  json first = json::array({{{"line", init()}}});
  json later;
  if (t.firstEndsAfterMs) {
    first.push_back({{"afterMs", *t.firstEndsAfterMs}, {"line", result("completed")}});
    later = json::array({{{"line", init()}}, {{"afterMs", *t.firstEndsAfterMs}, {"line", result("completed")}}});
  } else if (!t.steerEnds.empty()) {
    later = json::array({{{"afterMs", t.steerEndsAfterMs}, {"line", result("completed")}},
                         {{"afterMs", 50}, {"line", init()}},
                         {{"afterMs", 100}, {"line", result(t.steerEnds)}}});
  } else {
    later = json::array();
  }
  return {{"record", record},
          {"rules", json::array({{{"match", {{"type", "user"}}}, {"times", 1}, {"steps", first}},
                                 {{"match", {{"type", "user"}}}, {"steps", later}}})}};
}

// What follows the steer: the turn fails in the same run; or the
// application is killed once the agent has read the steered line, and after
// the relaunch the agent is killed, the turn fails, or it finishes; or the
// application is killed after the steered message joined the session in
// agents.json, before the engine recorded it or sent its line, and after the
// relaunch the agent is killed (the next one answers every turn).
enum class After { failsInTheSameRun, killedThenAgentGone, killedThenFails, killedThenFinishes, killedBeforeTheLine };

struct SteerCase {
  const char* name;
  AgentKind kind;
  After after;
};

void PrintTo(const SteerCase& c, std::ostream* out) { *out << c.name; }

class SteerRestartTest : public KilledWakeTest, public ::testing::WithParamInterface<SteerCase> {
 protected:
  AgentKind kind() const { return GetParam().kind; }
  After after() const { return GetParam().after; }
  std::string key() const { return chatKey(kind(), kThread); }
  // Whether the turn the steer was meant for fails; whether the steered
  // message is held with it (it is not when its line never went: it is
  // asked in a turn of its own then).
  bool fails() const { return after() != After::killedThenFinishes; }
  bool steeredHeld() const { return fails() && after() != After::killedBeforeTheLine; }

  Thread thread() const {
    switch (after()) {
      case After::failsInTheSameRun: return {.steerEnds = "failed"};
      case After::killedThenAgentGone: return {};
      case After::killedThenFails: return {.steerEnds = "failed", .steerEndsAfterMs = 1500};
      case After::killedThenFinishes: return {.steerEnds = "completed", .steerEndsAfterMs = 1500};
      case After::killedBeforeTheLine: return {};
    }
    return {};
  }
  // The first message's turn has begun in the agent, and agents.json has
  // its session running.
  bool begun() const {
    bool agentHasIt = kind() == AgentKind::codex ? realEngine->turn(key()) && realEngine->turn(key())->codexTurnId
                                                 : realEngine->claude(key()) && realEngine->claude(key())->started;
    return agentHasIt && phaseIn(savedState(), kThread) == WakeSession::Phase::running;
  }
  // agents.json has the steered message among the running session's items.
  static bool steeredOnDisk() {
    AgentsState saved = AgentsState::load();
    return std::any_of(saved.sessions.begin(), saved.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread && s.phase == WakeSession::Phase::running &&
             std::any_of(s.items.begin(), s.items.end(), [](const WakeItem& w) { return w.item.id == "0002"; });
    });
  }
  // Nothing starts, waits or runs for the thread.
  bool settled() const {
    const auto& wake = model->wake();
    return wake.startingChats.empty() && wake.startingWakes.empty() && model->store().state.waiting.empty() &&
           !realEngine->isRunning(key()) && phaseIn(model->store().state, kThread) != WakeSession::Phase::running;
  }
  size_t couldNotFinish(const std::string& id) const {
    size_t n = 0;
    for (const auto& notice : notices->posted) n += notice.identifier == "agent-could-not-finish-" + id;
    return n;
  }
  void launch(const std::string& path) {
    useRealEngine(path);
    listenNow();
  }
};

TEST_P(SteerRestartTest, TheSteeredMessageIsTheTurnsInWhicheverRunItEnds) {
  captureLog();
  clearCapturedLog();
  json script = kind() == AgentKind::codex ? codexScript(thread(), record()) : claudeScript(thread(), record());
  std::string path = fakeAgent(kind(), script);
  AgentsState seeded;
  seeded.connections[kind()] = connection();
  seed(seeded);
  launch(path);
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return begun(); }, 20s)) << "the first turn never began\n" << logText();

  // A reply in the thread while the turn runs.
  if (after() == After::killedBeforeTheLine) holdEngineQueue();
  site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
  if (after() == After::killedBeforeTheLine) {
    ASSERT_TRUE(runUntil([&] { return steeredOnDisk(); }, 20s))
        << "the steered message never joined the running session\n"
        << readFile(AgentsState::fileURL()).value_or("") << logText();
    EXPECT_EQ(timesAsked(kind(), "m2"), 0u);
  } else {
    ASSERT_TRUE(runUntil([&] { return timesAsked(kind(), "m2") == 1; }, 20s))
        << "the steered line never reached the agent\n" << logText();
  }

  if (after() != After::failsInTheSameRun) {
    kill();
    launch(path);
  }
  if (after() == After::killedThenAgentGone || after() == After::killedBeforeTheLine) {
    // The relaunch has taken the turn up again as running; then the agent dies.
    ASSERT_TRUE(runUntil(
        [&] {
          return model->wake().startingChats.empty() &&
                 phaseIn(model->store().state, kThread) == WakeSession::Phase::running && realEngine->isRunning(key());
        },
        20s));
    if (after() == After::killedBeforeTheLine) {
      // The steered message's line never went: it waits for a turn of its own.
      EXPECT_EQ(timesAsked(kind(), "m2"), 0u);
      auto& waiting = model->store().state.waiting;
      EXPECT_TRUE(std::any_of(waiting.begin(), waiting.end(), [](const WakeItem& w) { return w.item.id == "0002"; }));
      std::ofstream(path + ".json")
          << (kind() == AgentKind::codex ? codexScript({.firstEndsAfterMs = 300}, record())
                                         : claudeScript({.firstEndsAfterMs = 300}, record()))
                 .dump();
    }
    endAgents();
  }
  ASSERT_TRUE(runUntil(
      [&] {
        return settled() && (!fails() || held("0001")) && (!steeredHeld() || held("0002")) &&
               (steeredHeld() || timesAsked(kind(), "m2") > 0);
      },
      30s))
      << "held " << model->store().state.held.size() << ", waiting " << model->store().state.waiting.size() << "\n"
      << logText();
  runFor(800ms);  // time enough for another turn, were one to follow

  EXPECT_EQ(timesAsked(kind(), "m1"), 1u);
  EXPECT_EQ(timesAsked(kind(), "m2"), 1u) << "the steered message asked once, never again in a turn of its own";
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.waiting.empty());
  for (const auto& [id, isHeld] : {std::pair{"0001", fails()}, std::pair{"0002", steeredHeld()}}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(held(id), isHeld);
    EXPECT_EQ(heldIn(saved, id), isHeld) << "agents.json holds what the window holds";
  }
  // One notice tells of the turn that could not finish; the messages it
  // answered wait under it for the person's try.
  EXPECT_EQ(couldNotFinish("0001"), fails() ? 1u : 0u);
  // The thread's last turn: the one that failed, or the steered message's own.
  EXPECT_EQ(phaseIn(saved, kThread), steeredHeld() ? WakeSession::Phase::failed : WakeSession::Phase::finished);
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, SteerRestartTest,
    ::testing::Values(SteerCase{"CodexFailsInTheSameRun", AgentKind::codex, After::failsInTheSameRun},
                      SteerCase{"CodexKilledThenAgentGone", AgentKind::codex, After::killedThenAgentGone},
                      SteerCase{"CodexKilledThenFails", AgentKind::codex, After::killedThenFails},
                      SteerCase{"CodexKilledThenFinishes", AgentKind::codex, After::killedThenFinishes},
                      SteerCase{"CodexKilledBeforeTheLine", AgentKind::codex, After::killedBeforeTheLine},
                      SteerCase{"ClaudeFailsInTheSameRun", AgentKind::claude, After::failsInTheSameRun},
                      SteerCase{"ClaudeKilledThenAgentGone", AgentKind::claude, After::killedThenAgentGone},
                      SteerCase{"ClaudeKilledThenFails", AgentKind::claude, After::killedThenFails},
                      SteerCase{"ClaudeKilledThenFinishes", AgentKind::claude, After::killedThenFinishes},
                      SteerCase{"ClaudeKilledBeforeTheLine", AgentKind::claude, After::killedBeforeTheLine}),
    [](const ::testing::TestParamInfo<SteerCase>& info) { return std::string(info.param.name); });

// claude takes a reply steered into its running turn into that same turn:
// the turn ends with the steered line not begun, and no turn follows for
// it. That end is decided in whichever run it comes: the application is
// killed, or quits, while it waits to see whether claude begins another
// turn, or the reply is steered into a turn the relaunch after a kill
// restored, or claude is gone too by the relaunch (a reboot in the wait),
// and what it wrote decides. Both messages are answered by the turn, once,
// and neither is held.
enum class Cut { killInTheWait, quitInTheWait, steeredIntoARestoredTurn, goneInTheWait };

struct FoldedCase {
  const char* name;
  Cut cut;
};

void PrintTo(const FoldedCase& c, std::ostream* out) { *out << c.name; }

class FoldedSteerTest : public KilledWakeTest, public ::testing::WithParamInterface<FoldedCase> {};

TEST_P(FoldedSteerTest, TheTurnThatTookTheSteerAnswersBoth) {
  const Cut cut = GetParam().cut;
  const AgentKind kind = AgentKind::claude;
  const std::string key = chatKey(kind, kThread);
  captureLog();
  clearCapturedLog();
  using namespace fakeclaude;
  // claude's first turn runs until a later line comes; it takes that line
  // into the turn, and ends the turn a moment later, with no turn of the
  // line's own.
  json first = json::array({{{"line", init()}}});
  json later = json::array({{{"afterMs", 300}, {"line", result("completed")}}});
  json script = {{"record", record()},
                 {"rules", json::array({{{"match", {{"type", "user"}}}, {"times", 1}, {"steps", first}},
                                        {{"match", {{"type", "user"}}}, {"steps", later}}})}};
  std::string path = fakeAgent(kind, script);
  AgentsState seeded;
  seeded.connections[kind] = connection();
  seed(seeded);
  // The stop comes before the steered end is decided.
  useRealEngine(path, [](AgentEngine::Timings& timings) { timings.steeredEnd = 60s; });
  listenNow();
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  auto firstRunning = [&] {
    auto* claude = realEngine->claude(key);
    return claude && claude->ourTurnOpen && phaseIn(savedState(), kThread) == WakeSession::Phase::running;
  };
  ASSERT_TRUE(runUntil(firstRunning, 20s)) << logText();
  json reply = messageItem("0002", "d1", "m2", "ann", "human", std::string("m1"));
  if (cut == Cut::steeredIntoARestoredTurn) {
    kill();
    useRealEngine(path);
    listenNow();
    // The relaunch has taken the turn up again; then the reply comes.
    ASSERT_TRUE(runUntil(
        [&] {
          return model->wake().startingChats.empty() && realEngine->isRunning(key) &&
                 phaseIn(model->store().state, kThread) == WakeSession::Phase::running;
        },
        20s))
        << logText();
    site.addInboxItem(reply);
  } else {
    site.addInboxItem(reply);
    ASSERT_TRUE(runUntil([&] { return timesAsked(kind, "m2") == 1; }, 20s)) << logText();
    // The first turn's end read with the steered line pending, and on disk so.
    auto pendingOnDisk = [&] {
      json j = json::parse(readFile(engineStateFile()).value_or(""), nullptr, false);
      if (!j.is_object() || !j.contains("claudes") || !j["claudes"].contains(key)) return false;
      const json& turns = j["claudes"][key].value("turns", json::object());
      return !turns.value("ourTurnOpen", true) && turns.value("pendingInputs", 0) == 1;
    };
    ASSERT_TRUE(runUntil(pendingOnDisk, 20s)) << readFile(engineStateFile()).value_or("");
    if (cut == Cut::quitInTheWait)
      quit();
    else
      kill();
    if (cut == Cut::goneInTheWait) endAgents();
  }

  if (cut != Cut::steeredIntoARestoredTurn) {
    useRealEngine(path);
    listenNow();
  }
  auto settled = [&] {
    return model->wake().startingChats.empty() && model->wake().startingWakes.empty() &&
           model->store().state.waiting.empty() && !realEngine->isRunning(key) &&
           phaseIn(model->store().state, kThread) == WakeSession::Phase::finished;
  };
  ASSERT_TRUE(runUntil(settled, 30s)) << "m1 asked " << timesAsked(kind, "m1") << ", m2 asked "
                                      << timesAsked(kind, "m2") << ", held " << model->store().state.held.size()
                                      << "\n" << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(kind, "m1"), 1u) << logText();
  EXPECT_EQ(timesAsked(kind, "m2"), 1u);
  EXPECT_TRUE(model->store().state.held.empty()) << "answered, so not held";
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.held.empty());
  EXPECT_TRUE(saved.waiting.empty());
  EXPECT_EQ(phaseIn(saved, kThread), WakeSession::Phase::finished);
  EXPECT_TRUE(std::none_of(notices->posted.begin(), notices->posted.end(), [](const auto& notice) {
    return notice.identifier.starts_with("agent-could-not-finish-");
  }));
}

INSTANTIATE_TEST_SUITE_P(Stops, FoldedSteerTest,
                         ::testing::Values(FoldedCase{"KilledInTheWait", Cut::killInTheWait},
                                           FoldedCase{"QuitInTheWait", Cut::quitInTheWait},
                                           FoldedCase{"SteeredIntoARestoredTurn", Cut::steeredIntoARestoredTurn},
                                           FoldedCase{"ClaudeGoneInTheWait", Cut::goneInTheWait}),
                         [](const ::testing::TestParamInfo<FoldedCase>& info) { return std::string(info.param.name); });

// The application is killed once both state files name the reply as
// steered into the running turn, before anything showed that its line went
// (as a kill in the moment between that save and the line's write leaves
// them). claude then ends the first message's turn. When it begins a turn
// for the reply, the reply was taken, and the turn answers both; when it
// shows nothing more for it, whether claude ever had the reply cannot be
// known: the first message is answered, the reply is held with a notice,
// and neither is asked again. Read from the output of a claude gone while
// the application was down, its turn for the reply shows the same.
struct UnconfirmedCase {
  const char* name;
  bool replyBegun;
  bool goneWhileDown = false;
};

void PrintTo(const UnconfirmedCase& c, std::ostream* out) { *out << c.name; }

class UnconfirmedSteerTest : public KilledWakeTest, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(UnconfirmedSteerTest, AReplyNotKnownToHaveGoneIsNeverCountedAnswered) {
  const bool replyBegun = GetParam().replyBegun;
  const bool goneWhileDown = GetParam().goneWhileDown;
  const AgentKind kind = AgentKind::claude;
  const std::string key = chatKey(kind, kThread);
  captureLog();
  clearCapturedLog();
  using namespace fakeclaude;
  // The first turn runs until the reply's line comes; then it ends, and
  // claude begins a turn for the reply, or shows nothing more.
  json first = json::array({{{"line", init()}}});
  // The turn's result comes well after the kill, even on a loaded machine:
  // what the relaunch reads of claude is only what it writes from then on.
  json later = json::array({{{"afterMs", 3000}, {"line", result("completed")}}});
  if (replyBegun) {
    later.push_back({{"afterMs", 50}, {"line", init()}});
    later.push_back({{"afterMs", 100}, {"line", result("completed")}});
  }
  if (goneWhileDown) later.push_back({{"afterMs", 50}, {"exit", 0}});
  json script = {{"record", record()},
                 {"rules", json::array({{{"match", {{"type", "user"}}}, {"times", 1}, {"steps", first}},
                                        {{"match", {{"type", "user"}}}, {"steps", later}}})}};
  std::string path = fakeAgent(kind, script);
  AgentsState seeded;
  seeded.connections[kind] = connection();
  seed(seeded);
  useRealEngine(path);
  listenNow();
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil(
      [&] {
        auto* claude = realEngine->claude(key);
        return claude && claude->ourTurnOpen && phaseIn(savedState(), kThread) == WakeSession::Phase::running;
      },
      20s))
      << logText();
  site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
  // Both files as they stand once each names the reply as the turn's.
  std::optional<OnDisk> steeredSaved;
  auto namesReply = [&](const OnDisk& files) {
    json engine = json::parse(files.engine.value_or(""), nullptr, false);
    if (!engine.is_object() || !engine.contains("turns") || !engine["turns"].contains(key)) return false;
    const json& ids = engine["turns"][key].value("messageIds", json::array());
    if (std::find(ids.begin(), ids.end(), json("m2")) == ids.end()) return false;
    AgentsState agents = AgentsState::decode(files.agents.value_or(""));
    return std::any_of(agents.sessions.begin(), agents.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread &&
             std::any_of(s.items.begin(), s.items.end(), [](const WakeItem& w) { return w.item.id == "0002"; });
    });
  };
  ASSERT_TRUE(runUntil(
      [&] {
        if (!steeredSaved)
          if (OnDisk now = onDiskNow(); namesReply(now)) steeredSaved = now;
        return steeredSaved && timesAsked(kind, "m2") == 1;
      },
      20s))
      << logText();
  json engineFile = json::parse(steeredSaved->engine.value_or(""), nullptr, false);
  ASSERT_FALSE(engineFile["claudes"][key]["turns"].value("steered", true))
      << "the kill falls once the line was known to have gone";
  kill(steeredSaved);
  if (goneWhileDown) {
    // claude writes the rest of its script and ends before the relaunch.
    ASSERT_TRUE(runUntil(
        [&] {
          std::ifstream pids(path + ".pids");
          for (pid_t pid; pids >> pid;)
            if (pid > 1 && ::kill(pid, 0) == 0) return false;
          return true;
        },
        20s))
        << "claude did not end";
  }

  useRealEngine(path);
  listenNow();
  auto settled = [&] {
    return model->wake().startingChats.empty() && model->wake().startingWakes.empty() &&
           model->store().state.waiting.empty() && !realEngine->isRunning(key) &&
           phaseIn(model->store().state, kThread) == WakeSession::Phase::finished &&
           (replyBegun || held("0002"));
  };
  ASSERT_TRUE(runUntil(settled, 30s)) << "held " << model->store().state.held.size() << "\n" << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(kind, "m1"), 1u);
  EXPECT_EQ(timesAsked(kind, "m2"), 1u) << "never asked again";
  AgentsState saved = savedState();
  EXPECT_FALSE(held("0001")) << "the turn answered it";
  EXPECT_FALSE(heldIn(saved, "0001"));
  EXPECT_EQ(held("0002"), !replyBegun);
  EXPECT_EQ(heldIn(saved, "0002"), !replyBegun) << "agents.json holds what the window holds";
  EXPECT_EQ(noticesFor("0002"), replyBegun ? 0u : 1u);
  EXPECT_EQ(noticesFor("0001"), 0u);
  EXPECT_TRUE(saved.waiting.empty());
}

INSTANTIATE_TEST_SUITE_P(Replies, UnconfirmedSteerTest,
                         ::testing::Values(UnconfirmedCase{"ClaudeBeginsIt", true},
                                           UnconfirmedCase{"ClaudeShowsNothingOfIt", false},
                                           UnconfirmedCase{"ClaudeBeginsItAndIsGoneBeforeTheRelaunch", true, true}),
                         [](const ::testing::TestParamInfo<UnconfirmedCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace veltrane::testing
