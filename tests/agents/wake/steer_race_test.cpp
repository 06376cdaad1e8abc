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
json codexScript(const std::string& record) {
  json turnStart = rule("turn/start", json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                                   {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                                   {{"afterMs", 60000},
                                                    {"line", turnNotice("turn/completed", "completed")}}}));
  json steer = rule("turn/steer", json::array({{{"afterMs", 150}, {"line", answer({{"turnId", "turn-1"}})}},
                                               {{"afterMs", 0}, {"line", turnNotice("turn/completed", "failed")}}}));
  return {{"record", record},
          {"rules", json::array({rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                                 rule("thread/start",
                                      json::array({{{"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}})),
                                 turnStart, steer,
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
};

TEST_F(SteerRaceTest, AReplyTakenByATurnThatFailsAsItTakesItIsHeld) {
  captureLog();
  clearCapturedLog();
  const AgentKind kind = AgentKind::codex;
  std::string path = fakeAgent(kind, codexScript(record()));
  AgentsState seeded;
  seeded.connections[kind] = connection();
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
  ASSERT_TRUE(runUntil([&] { return settled() && held("0001"); }, 20s)) << logText();
  runFor(800ms);
  EXPECT_EQ(timesAsked(kind, "m1"), 1u);
  EXPECT_EQ(timesAsked(kind, "m2"), 1u) << "steered into the turn, and not asked again";
  EXPECT_TRUE(held("0002")) << "the agent had it, and failed: held with the turn's first message";
  EXPECT_TRUE(heldIn(savedState(), "0002")) << "on disk too";
}

}  // namespace
}  // namespace veltrane::testing
