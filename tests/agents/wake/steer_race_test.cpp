// A reply steered into a running Codex turn that fails just as Codex takes
// the reply: the steer's answer and the turn's end are read together, and
// the end is told before the steer goes on. The wake side over the real
// engine and the fake `codex` (tests/support/fake_agent).

#include <thread>

#include "killed_wake_fixture.h"

namespace veltrane::testing {
namespace {

using namespace fakecodex;

const std::string kThread = "conversation:d1:m1";

json rule(const std::string& method, json steps) {
  return json{{"match", {{"method", method}}}, {"steps", std::move(steps)}};
}

// A long turn that talks all the while; a steer is answered 150 ms after it
// is read, and the turn fails in the same breath.
// The turns after the first end well at once (a continued chat's retry as
// a new session asks for one). With `steerAnsweredLate`, the turn fails as
// soon as the steer is read, and the steer's answer comes long after.
json codexScript(const std::string& record, bool steerAnsweredLate, const std::string& endsAs = "failed") {
  auto turn = [](int endsAfterMs, const std::string& ends) {
    return json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                        {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                        {{"afterMs", endsAfterMs}, {"line", turnNotice("turn/completed", ends)}}});
  };
  json first = rule("turn/start", turn(60000, "completed"));
  first["times"] = 1;
  json steer = rule("turn/steer", json::array({{{"afterMs", 150}, {"line", answer({{"turnId", "turn-1"}})}},
                                               {{"afterMs", 0}, {"line", turnNotice("turn/completed", "failed")}}}));
  if (steerAnsweredLate)
    steer = rule("turn/steer", json::array({{{"afterMs", 0}, {"line", turnNotice("turn/completed", endsAs)}},
                                            {{"afterMs", 1000}, {"line", answer({{"turnId", "turn-1"}})}}}));
  return {{"record", record},
          {"rules", json::array({rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                                 rule("thread/start",
                                      json::array({{{"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}})),
                                 rule("thread/resume",
                                      json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})),
                                 first, rule("turn/start", turn(100, "completed")), steer,
                                 rule("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}}))})}};
}

class SteerRaceTest : public KilledWakeTest {
 protected:
  static std::string key() { return chatKey(AgentKind::codex, kThread); }
  static std::optional<WakeSession> sessionIn(const AgentsState& state) {
    for (const auto& s : state.sessions)
      if (s.threadKey == kThread) return s;
    return std::nullopt;
  }
  bool settled() const {
    const auto& state = model->store().state;
    auto s = sessionIn(state);
    bool open = s && (s->phase == WakeSession::Phase::running || s->phase == WakeSession::Phase::starting);
    return !open && state.waiting.empty() && model->wake().startingChats.empty() &&
           model->wake().startingWakes.empty() && !realEngine->isRunning(key());
  }
  // The first message's turn runs on the fake `script` (in a chat that
  // continues an earlier session, when `continued`); then the reply comes.
  void firstTurnRunsThenAReply(const json& script, bool continued) {
    const AgentKind kind = AgentKind::codex;
    std::string path = fakeAgent(kind, script);
    AgentsState seeded;
    seeded.connections[kind] = connection();
    if (continued) {
      AgentChat chat;
      chat.kind = kind;
      chat.threadKey = kThread;
      chat.sessionId = "thr-old";
      chat.folder = connection().folder;
      seeded.chats[key()] = chat;
    }
    seed(seeded);
    useRealEngine(path);
    listenNow();
    site.addInboxItem(messageItem("0001", "d1", "m1"));
    ASSERT_TRUE(runUntil(
        [&] {
          auto turn = realEngine->turn(key());
          auto s = sessionIn(model->store().state);
          return turn && turn->codexTurnId && s && s->phase == WakeSession::Phase::running;
        },
        20s))
        << logText();
    site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
  }
};

// The chat is new, or continues an earlier session: then the failed turn's
// own message is tried once more as a new session (it called no tool),
// while the reply the failed turn took is held, also when the steer's
// answer comes once that new session runs.
struct SteerCase {
  const char* name;
  bool continued;
  bool steerAnsweredLate;
};

void PrintTo(const SteerCase& c, std::ostream* out) { *out << c.name; }

class FailingSteeredTurnTest : public SteerRaceTest, public ::testing::WithParamInterface<SteerCase> {};

TEST_P(FailingSteeredTurnTest, AReplyTakenByATurnThatFailsAsItTakesItIsHeld) {
  const bool continued = GetParam().continued;
  captureLog();
  clearCapturedLog();
  const AgentKind kind = AgentKind::codex;
  firstTurnRunsThenAReply(codexScript(record(), GetParam().steerAnsweredLate), continued);
  if (HasFatalFailure()) return;
  // Once Codex has read the steer, the main loop is busy a moment (as on a
  // loaded machine): the steer's answer and the turn's end are then read
  // together.
  ASSERT_TRUE(runUntil(
      [&] {
        if (timesAsked(kind, "m2") == 0) return false;
        std::this_thread::sleep_for(500ms);
        return true;
      },
      20s));
  auto firstDone = [&] {
    return continued ? timesAsked(kind, "m1") == 2 && !held("0001") && !realEngine->isRunning(key()) : held("0001");
  };
  auto state = [&] {
    std::string out = "m1 asked " + std::to_string(timesAsked(kind, "m1")) + ", m2 asked " +
                      std::to_string(timesAsked(kind, "m2")) + "; held:";
    for (const auto& w : model->store().state.held) out += " " + w.item.id;
    out += "; waiting:";
    for (const auto& w : model->store().state.waiting) out += " " + w.item.id;
    return out + "\n";
  };
  ASSERT_TRUE(runUntil([&] { return settled() && firstDone(); }, 20s)) << state() << logText();
  runFor(800ms);
  EXPECT_EQ(timesAsked(kind, "m1"), continued ? 2u : 1u) << logText();
  EXPECT_EQ(timesAsked(kind, "m2"), 1u) << "steered into the turn, and not asked again\n" << logText();
  EXPECT_TRUE(held("0002")) << "the agent had it, and failed: held\n" << logText();
  EXPECT_TRUE(heldIn(savedState(), "0002")) << "on disk too";
  if (continued) {
    EXPECT_FALSE(heldIn(savedState(), "0001"));
    EXPECT_EQ(phaseIn(savedState(), kThread), WakeSession::Phase::finished) << "the retry answered it";
  }
}

// The turn finishes as it takes the reply, and a new message in the thread
// starts the next session before the steer's answer comes: the reply was
// answered by the turn that finished, and is neither held nor asked again.
TEST_F(SteerRaceTest, AReplyTakenByATurnThatFinishesIsAnsweredWhenTheNextSessionStartsFirst) {
  captureLog();
  clearCapturedLog();
  const AgentKind kind = AgentKind::codex;
  firstTurnRunsThenAReply(codexScript(record(), true, "completed"), false);
  if (HasFatalFailure()) return;
  // The turn has finished, and the steer has yet to be answered.
  ASSERT_TRUE(runUntil(
      [&] {
        auto s = sessionIn(model->store().state);
        return s && s->phase == WakeSession::Phase::finished && model->wake().startingWakes.contains("0002");
      },
      20s))
      << logText();
  site.addInboxItem(messageItem("0003", "d1", "m3", "ann", "human", std::string("m1")));
  ASSERT_TRUE(runUntil([&] { return timesAsked(kind, "m3") == 1 && model->wake().startingWakes.empty(); }, 20s))
      << logText();
  ASSERT_TRUE(runUntil([&] { return settled(); }, 20s)) << logText();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(timesAsked(kind, "m1"), 1u);
  EXPECT_EQ(timesAsked(kind, "m2"), 1u) << "steered into the turn that finished, and not asked again";
  EXPECT_FALSE(held("0002")) << "the turn that took it finished";
  EXPECT_TRUE(model->store().state.held.empty());
  EXPECT_TRUE(savedState().held.empty());
}

INSTANTIATE_TEST_SUITE_P(Chats, FailingSteeredTurnTest,
                         ::testing::Values(SteerCase{"NewChat", false, false}, SteerCase{"ContinuedChat", true, false},
                                           SteerCase{"ContinuedChatSteerAnsweredLate", true, true}),
                         [](const ::testing::TestParamInfo<SteerCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
