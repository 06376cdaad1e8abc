// A held message tried again in a later run than the one that held it: the
// try the rules give at start-up and the person's "try again" reach the
// agent (its line is read again, not taken for the earlier turn that
// agent-engine.json still has for the chat), and a kill in the middle of a
// "try again" repeats nothing. The wake side over the real engine and the
// fake `codex` and `claude` (tests/support/fake_agent).

#include <fstream>

#include "killed_wake_fixture.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kThread = "conversation:d1:m1";
using namespace fakecodex;

json onMethod(const std::string& method, json steps, std::optional<int> times = std::nullopt) {
  json r = {{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  if (times) r["times"] = *times;
  return r;
}

// How the agent takes the message's turns. Codex refuses the first
// `refused` turn/starts its server reads (-1: every one); a turn it takes
// ends `endsAfterMs` later as `ends`. Claude begins every line it reads
// and ends that turn the same way, then exits when `exits` is set (a claude
// that lives on would be handed the next try with the script it started
// with).
struct Turns {
  int refused = 0;
  std::string ends = "completed";
  int endsAfterMs = 100;
  bool exits = false;
};

json codexScript(const Turns& t, const std::string& record) {
  json rules = json::array({
      onMethod("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
      onMethod("thread/start", json::array({{{"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}})),
      onMethod("thread/resume", json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})),
  });
  if (t.refused != 0) {
    std::optional<int> times;
    if (t.refused > 0) times = t.refused;
    rules.push_back(onMethod("turn/start", json::array({{{"line", refusal("cannot start a turn now")}}}), times));
  }
  json taken = onMethod("turn/start",
                        json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                     {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                     {{"afterMs", t.endsAfterMs}, {"line", turnNotice("turn/completed", t.ends)}}}));
  taken["mark"] = "begun";
  rules.push_back(taken);
  json listed =
      onMethod("thread/turns/list", json::array({{{"line", answer({{"data", json::array({begunTurn()})}})}}}));
  listed["when"] = "begun";
  rules.push_back(listed);
  rules.push_back(onMethod("thread/turns/list",
                           json::array({{{"line", refusal("thread is not materialized yet; thread/turns/list is "
                                                          "unavailable before first user message")}}})));
  rules.push_back(onMethod("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})));
  return {{"record", record}, {"rules", rules}};
}

json claudeScript(const Turns& t, const std::string& record) {
  json steps = json::array({{{"line", fakeclaude::init()}},
                            {{"afterMs", t.endsAfterMs}, {"line", fakeclaude::result(t.ends)}}});
  if (t.exits) steps.push_back({{"afterMs", 50}, {"exit", 1}});
  return {{"record", record}, {"rules", json::array({{{"match", {{"type", "user"}}}, {"steps", steps}}})}};
}

class RetryRestartTest : public KilledWakeTest {
 protected:
  std::string agentPath(AgentKind kind) const { return (home.path() / "bin" / std::string(toString(kind))).string(); }
  // The agent's script from its next process on (a live Codex server keeps
  // the one it read at its start).
  void script(AgentKind kind, const Turns& t) {
    fs::path path = agentPath(kind);
    if (!fs::is_symlink(path)) fs::create_symlink(FAKE_AGENT, path);
    json s = kind == AgentKind::codex ? codexScript(t, record()) : claudeScript(t, record());
    std::ofstream(path.string() + ".json") << s.dump();
  }
  // No agent to launch: the program is gone from where it was found.
  void programGone(AgentKind kind) { fs::remove(agentPath(kind)); }
  void launch(AgentKind kind, std::function<void(AgentEngine::Timings&)> adjust = nullptr) {
    useRealEngine(agentPath(kind), std::move(adjust));
    listenNow();
  }
  void firstRun(AgentKind kind) {
    AgentsState seeded;
    seeded.connections[kind] = connection();
    seed(seeded);
    launch(kind);
    site.addInboxItem(messageItem("0001", "d1", "m1"));
  }
  // Nothing starts, waits or runs for the thread.
  bool settled(AgentKind kind) const {
    const auto& wake = model->wake();
    return wake.startingChats.empty() && wake.startingWakes.empty() && model->store().state.waiting.empty() &&
           !realEngine->isRunning(chatKey(kind, kThread));
  }
  bool finished() const { return phaseIn(model->store().state, kThread) == WakeSession::Phase::finished; }
  std::string sessionsText() const {
    std::string out;
    for (const auto& s : model->store().state.sessions)
      out += "  " + s.threadKey + " " + std::string(toString(s.phase)) + "\n";
    return out;
  }
};

// ---- the try at start-up, and the person's ----

struct RetryCase {
  const char* name;
  AgentKind kind;
  // The agent did not take the message (Codex refused its turn, claude
  // could not be launched): held for the agent, it is tried once at the
  // next start-up. Otherwise its turn failed: held until the person tries.
  bool notTaken;
};

void PrintTo(const RetryCase& c, std::ostream* out) { *out << c.name; }

class HeldAcrossARestartTest : public RetryRestartTest, public ::testing::WithParamInterface<RetryCase> {};

// Held in one run; quit; relaunched. The try at start-up (where the rules
// give one) asks the agent again, and fails once more; the person's try
// then asks it again and is answered. Where the agent had begun a turn,
// agent-engine.json keeps that failed turn, with the same message, through
// all of it.
TEST_P(HeldAcrossARestartTest, EachTryReachesTheAgent) {
  const RetryCase& c = GetParam();
  captureLog();
  clearCapturedLog();
  if (c.kind == AgentKind::codex) {
    script(c.kind, c.notTaken ? Turns{.refused = -1} : Turns{.ends = "failed"});
  } else {
    script(c.kind, Turns{.ends = "failed"});
    if (c.notTaken) programGone(c.kind);
  }
  firstRun(c.kind);
  ASSERT_TRUE(runUntil([&] { return held("0001") && settled(c.kind); }, 20s)) << logText();
  const size_t firstRunAsked = c.kind == AgentKind::claude && c.notTaken ? 0 : 1;
  ASSERT_EQ(timesAsked(c.kind, "m1"), firstRunAsked);
  EXPECT_EQ(savedState().heldForAgent, c.notTaken ? std::vector<std::string>{"0001"} : std::vector<std::string>{});
  quit();

  // The next run's agent fails the try at start-up, where there is one,
  // then answers.
  if (!c.notTaken)
    script(c.kind, Turns{});
  else if (c.kind == AgentKind::codex)
    script(c.kind, Turns{.refused = 1});
  else
    script(c.kind, Turns{.ends = "failed", .exits = true});
  launch(c.kind);
  size_t asked = firstRunAsked;
  if (c.notTaken) {
    ASSERT_TRUE(runUntil([&] { return timesAsked(c.kind, "m1") == asked + 1; }, 20s))
        << "the try at start-up never reached the agent\n" << logText();
    ASSERT_TRUE(runUntil([&] { return held("0001") && settled(c.kind); }, 20s)) << sessionsText();
    EXPECT_EQ(logged("Veltrane tries the held message"), 1u);
    EXPECT_EQ(savedState().retriedForAgent, std::vector<std::string>{"0001"}) << "its one try is spent";
    asked += 1;
    // The claude that failed has exited: the person's try launches another.
    ASSERT_TRUE(runUntil([&] { return realEngine->claude(chatKey(c.kind, kThread)) == nullptr; }, 20s));
  } else {
    runFor(1s);  // several checks of the sessions, each a chance to try it
    EXPECT_TRUE(held("0001"));
    EXPECT_EQ(timesAsked(c.kind, "m1"), asked) << "a failed turn's message was tried by itself";
  }

  script(c.kind, Turns{});
  model->wake().startHeld(heldItem("0001"));
  ASSERT_TRUE(runUntil([&] { return timesAsked(c.kind, "m1") == asked + 1; }, 20s))
      << "the person's try never reached the agent\n" << logText();
  ASSERT_TRUE(runUntil([&] { return finished() && settled(c.kind); }, 20s)) << sessionsText() << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(c.kind, "m1"), asked + 1) << logText();
  EXPECT_FALSE(held("0001"));
  AgentsState saved = savedState();
  EXPECT_FALSE(heldIn(saved, "0001"));
  EXPECT_EQ(phaseIn(saved, kThread), WakeSession::Phase::finished);
}

INSTANTIATE_TEST_SUITE_P(BothKinds, HeldAcrossARestartTest,
                         ::testing::Values(RetryCase{"CodexRefusedTheTurn", AgentKind::codex, true},
                                           RetryCase{"CodexTurnFailed", AgentKind::codex, false},
                                           RetryCase{"ClaudeCouldNotBeLaunched", AgentKind::claude, true},
                                           RetryCase{"ClaudeTurnFailed", AgentKind::claude, false}),
                         [](const ::testing::TestParamInfo<RetryCase>& info) { return std::string(info.param.name); });

// ---- a start while its thread's failed end is not saved yet ----

// A message's turn failed, and agents.json had not saved that end (nor the
// message held) when a reply in the thread started a new session. That
// start may not go ahead through the journal: taken in after a kill, its
// session would replace the thread's session as the file has it, and the
// failed turn's message would be neither held nor asked again.
TEST_F(RetryRestartTest, AStartWhileItsThreadsFailedEndIsUnsavedLeavesThatMessageHeld) {
  const AgentKind kind = AgentKind::claude;
  captureLog();
  clearCapturedLog();
  script(kind, Turns{.ends = "failed", .endsAfterMs = 800, .exits = true});
  firstRun(kind);
  ASSERT_TRUE(runUntil(
      [&] {
        return timesAsked(kind, "m1") == 1 && phaseIn(AgentsState::load(), kThread) == WakeSession::Phase::running;
      },
      20s))
      << logText();
  holdAgentsQueue();  // a slow disk: the end below stays in memory
  ASSERT_TRUE(runUntil([&] { return held("0001"); }, 20s)) << logText();
  // The claude that failed has exited: the reply launches another.
  ASSERT_TRUE(runUntil([&] { return realEngine->claude(chatKey(kind, kThread)) == nullptr; }, 20s));
  script(kind, Turns{});
  site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
  ASSERT_TRUE(runUntil([&] { return !model->wake().startingChats.empty(); }, 20s)) << logText();
  runFor(500ms);  // a start that went ahead would have had its line read by now
  kill();

  launch(kind);
  ASSERT_TRUE(runUntil([&] { return settled(kind) && finished() && held("0001"); }, 30s))
      << sessionsText() << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(kind, "m1"), 1u) << logText();
  EXPECT_EQ(timesAsked(kind, "m2"), 1u) << logText();
  EXPECT_GE(noticesFor("0001"), 1u);
  EXPECT_TRUE(heldIn(savedState(), "0001"));
}

// ---- a journaled start whose runs all failed before a turn ----

// A continued Codex chat whose thread the agent will not load, nor make a
// new one: the first run's start went into the journal with its turn as
// running, and neither run recorded a turn. After a kill and a relaunch the
// engine has no turn for the chat (none running, nothing to keep the Codex
// server for), and the message stays held (the try at start-up is refused
// before a turn as well). With an earlier start in another thread still
// under way at the kill (its thread/start unanswered), the engine's file
// cannot count the later start as held yet, and must still not take it in.
class UnbegunStartTest : public RetryRestartTest, public ::testing::WithParamInterface<bool> {};

TEST_P(UnbegunStartTest, IsNotRunningAfterARelaunch) {
  const bool earlierStartUnderWay = GetParam();
  const AgentKind kind = AgentKind::codex;
  const std::string key = chatKey(kind, kThread);
  captureLog();
  clearCapturedLog();
  json refusing = codexScript(Turns{}, record());
  json rules = json::array();
  if (earlierStartUnderWay)  // the other thread's, answered long after the kill
    rules.push_back(onMethod("thread/start", json::array({{{"afterMs", 20000}, {"line", answer({{"thread", {{"id", "thr-late"}}}})}}}), 1));
  // Codex is not taken for stalled while that answer is awaited.
  auto patient = [](AgentEngine::Timings& timings) { timings.request = 40s; };
  for (auto& rule : refusing["rules"]) {
    std::string method = rule["match"]["method"];
    if (method == "thread/resume" || method == "thread/start")
      rule["steps"] = json::array({{{"line", refusal("cannot load or make that thread")}}});
    rules.push_back(rule);
  }
  refusing["rules"] = rules;
  fs::path path = agentPath(kind);
  fs::create_symlink(FAKE_AGENT, path);
  std::ofstream(path.string() + ".json") << refusing.dump();
  AgentsState seeded;
  seeded.connections[kind] = connection();
  AgentChat chat;
  chat.kind = kind;
  chat.threadKey = kThread;
  chat.sessionId = "thr-old";
  chat.folder = connection().folder;
  seeded.chats[key] = chat;
  seed(seeded);
  launch(kind, patient);
  if (earlierStartUnderWay) {
    site.addInboxItem(messageItem("0001", "d2", "m5"));
    ASSERT_TRUE(runUntil(
        [&] { return phaseIn(AgentsState::load(), "conversation:d2:m5") == WakeSession::Phase::starting; }, 20s));
  }
  site.addInboxItem(messageItem("0002", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return held("0002") && !realEngine->isRunning(key); }, 20s)) << logText();
  ASSERT_FALSE(realEngine->turn(key)) << "neither run recorded a turn";
  ASSERT_TRUE(runUntil([&] { return heldIn(savedState(), "0002"); }, 20s));
  runFor(1s);  // the engine's last save, too
  kill();

  launch(kind, patient);
  runFor(1s);  // the restore, and the settling of what agents.json has
  ASSERT_TRUE(runUntil(
      [&] {
        return model->wake().startingChats.empty() && model->wake().startingWakes.empty() &&
               !realEngine->isRunning(key) && held("0002");
      },
      20s))
      << "a turn that never began is running after the relaunch\n"
      << sessionsText() << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_FALSE(realEngine->isRunning(key));
  EXPECT_TRUE(held("0002"));
  EXPECT_EQ(timesAsked(kind, "m1"), 0u);
}

INSTANTIATE_TEST_SUITE_P(Codex, UnbegunStartTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "BesideAnEarlierStartUnderWay" : "Alone");
                         });

// ---- a kill during the person's try ----

// Where the kill falls: the try's start saved in agents.json, before the
// engine has recorded or sent anything; or the try's line read by the agent.
enum class TryStep { startSaved, lineRead };

struct KillCase {
  const char* name;
  AgentKind kind;
  TryStep step;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

class KillDuringTryTest : public RetryRestartTest, public ::testing::WithParamInterface<KillCase> {};

// The message's turn failed in one run; in the next the person tries it
// again and the application is killed at the step; the relaunch after it
// asks the agent once for the try (never twice, never not at all), and the
// try is answered.
TEST_P(KillDuringTryTest, TheTryAsksTheAgentExactlyOnce) {
  const KillCase& c = GetParam();
  captureLog();
  clearCapturedLog();
  script(c.kind, Turns{.ends = "failed"});
  firstRun(c.kind);
  ASSERT_TRUE(runUntil([&] { return held("0001") && settled(c.kind); }, 20s)) << logText();
  ASSERT_EQ(timesAsked(c.kind, "m1"), 1u);
  quit();

  // Long enough a turn that the kill comes while it runs.
  script(c.kind, Turns{.endsAfterMs = 1500});
  launch(c.kind);
  // The engine has read its file (the queue held below would hold that too).
  ASSERT_TRUE(runUntil([&] { return settled(c.kind) && held("0001") && !realEngine->hasRunningTurn(); }, 20s));
  if (c.step == TryStep::startSaved) holdEngineQueue();
  model->wake().startHeld(heldItem("0001"));
  auto atStep = [&] {
    if (c.step == TryStep::lineRead) return timesAsked(c.kind, "m1") == 2;
    return phaseIn(AgentsState::load(), kThread) == WakeSession::Phase::starting;
  };
  ASSERT_TRUE(runUntil(atStep, 20s)) << "the try never reached its step\n" << logText();
  kill();

  launch(c.kind);
  ASSERT_TRUE(runUntil([&] { return settled(c.kind) && (finished() || held("0001")); }, 30s))
      << sessionsText() << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(c.kind, "m1"), 2u) << "the try asked once\n" << logText();
  EXPECT_FALSE(held("0001")) << "the agent answered the try";
  AgentsState saved = savedState();
  EXPECT_EQ(phaseIn(saved, kThread), WakeSession::Phase::finished);
  EXPECT_TRUE(saved.waiting.empty());
  EXPECT_FALSE(heldIn(saved, "0001"));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, KillDuringTryTest,
                         ::testing::Values(KillCase{"CodexTryStartSaved", AgentKind::codex, TryStep::startSaved},
                                           KillCase{"CodexTryLineRead", AgentKind::codex, TryStep::lineRead},
                                           KillCase{"ClaudeTryStartSaved", AgentKind::claude, TryStep::startSaved},
                                           KillCase{"ClaudeTryLineRead", AgentKind::claude, TryStep::lineRead}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
