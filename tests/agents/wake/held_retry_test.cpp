// A message held because the agent did not answer in time is tried again
// once the agent works again: the wake side over the real engine and the
// fake `codex` (tests/support/fake_agent), fed by the scripted site's inbox.

#include <signal.h>

#include <fstream>

#include "agents/engine/codex_server.h"
#include "support/captured_log.h"
#include "real_engine_fixture.h"

namespace veltrane::testing {
namespace {

class HeldRetryTest : public RealEngineWakeTest {
 protected:
  // initialize; thread/start answers "thr-a", then "thr-late" (the answer a
  // stopped codex gives too late), then "thr-b"; every turn ends after 600 ms.
  json codexScript() const {
    auto answer = [](json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; };
    auto thread = [&](const std::string& id, std::optional<int> times) {
      json rule = {{"match", {{"method", "thread/start"}}},
                   {"steps", json::array({{{"line", answer({{"thread", {{"id", id}}}})}}})}};
      if (times) rule["times"] = *times;
      return rule;
    };
    auto turn = [](const std::string& status) {
      return json{{"id", "turn-1"}, {"items", json::array()}, {"status", status}, {"error", nullptr}};
    };
    auto notice = [](const std::string& method, json turn) {
      return json{{"method", method}, {"params", {{"threadId", "${threadId}"}, {"turn", std::move(turn)}}}};
    };
    json turnSteps = json::array({{{"line", answer({{"turn", turn("inProgress")}})}},
                                  {{"afterMs", 20}, {"line", notice("turn/started", turn("inProgress"))}},
                                  {{"afterMs", 600}, {"line", notice("turn/completed", turn("completed"))}}});
    return {{"record", record()},
            {"rules", json::array({
                          {{"match", {{"method", "initialize"}}},
                           {"steps", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})}},
                          thread("thr-a", 1),
                          thread("thr-late", 1),
                          thread("thr-b", std::nullopt),
                          {{"match", {{"method", "turn/start"}}}, {"steps", turnSteps}},
                          {{"match", {{"method", "thread/loaded/list"}}},
                           {"steps", json::array({{{"line", answer({{"data", json::array()}})}}})}},
                      })}};
  }

  std::vector<std::string> turnsAsked() const {
    std::ifstream in(record());
    std::vector<std::string> threads;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.value("method", "") == "turn/start") threads.push_back(j["params"].value("threadId", ""));
    }
    return threads;
  }

  std::string record() const { return (home.path() / "lines.jsonl").string(); }
  bool held(const std::string& id) const {
    const auto& items = model->store().state.held;
    return std::any_of(items.begin(), items.end(), [&](const WakeItem& w) { return w.item.id == id; });
  }
};

// Codex is stopped (SIGSTOP) during a turn; a message for another thread
// meanwhile waits out the request limit and is held. Once Codex goes on and
// its turn finishes, that message is tried again, once, and answered once.
TEST_F(HeldRetryTest, AMessageHeldWhileCodexWasStoppedIsAnsweredOnceItGoesOn) {
  captureLog();
  std::string path = fakeAgent(AgentKind::codex, codexScript());
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  useRealEngine(path, [](AgentEngine::Timings& t) { t.request = 500ms; });
  listenNow();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] {
    auto turn = realEngine->turn("codex|conversation:c1:m1");
    return turn && turn->codexTurnId;
  }));
  pid_t pid = realEngine->codex()->pipe().saved().pid;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  site.addInboxItem(messageItem("0002", "c2", "m2"));
  ASSERT_TRUE(runUntil([&] { return held("0002"); }));
  // Why it is held is in the log: which request went unanswered, for how long.
  bool told = false;
  for (const auto& line : capturedLog())
    told = told || (line.find("did not start a session") != std::string::npos &&
                    line.find("did not answer thread/start within 500 ms") != std::string::npos);
  EXPECT_TRUE(told);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  auto finished = [&](const std::string& threadKey) {
    const auto& sessions = model->store().state.sessions;
    return std::any_of(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
      return s.threadKey == threadKey && s.phase == WakeSession::Phase::finished;
    });
  };
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c1:m1") && finished("conversation:c2:m2"); }, 15s));
  runFor(800ms);  // time enough for another try, were one to follow
  EXPECT_FALSE(held("0002"));
  EXPECT_EQ(turnsAsked(), (std::vector<std::string>{"thr-a", "thr-b"})) << "each message answered once";
  EXPECT_EQ(realEngine->codex()->pipe().saved().pid, pid) << "a stopped codex is waited for, not replaced";
}

}  // namespace
}  // namespace veltrane::testing
