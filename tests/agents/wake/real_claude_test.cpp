// An inbox item wakes a real `claude` turn through the real engine, with the
// engine's own command line; the model behind it is the tests' Messages-API
// stand-in on 127.0.0.1, so the whole turn runs offline.
#include <algorithm>
#include <atomic>
#include <thread>

#include "agents/engine/agent_engine.h"
#include "agents/engine/claude_stream.h"
#include "app/engine_wake.h"
#include "runtime/files.h"
#include "support/model_stand_in.h"
#include "real_agent_fixture.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChat = "claude|conversation:c1:m1";

class RealClaudeTest : public RealAgentTest {
 protected:
  void SetUp() override {
    fs::path bin = fs::path(VELTRANE_SOURCE_DIR) / "tests" / ".agent-clis" / "node_modules" / ".bin";
    if (!fs::exists(bin / "claude"))
      GTEST_SKIP() << "The real claude is not installed (scripts/install-agent-clis could not install it).";
    // The engine hands claude a reduced environment; this wrapper points it
    // at the stand-in and turns off its own traffic (telemetry, updates).
    // Anything it would still fetch from elsewhere goes to a closed local
    // port; the stand-in is reached directly.
    claudePath = (home.path() / ".local/bin/claude").string();
    writeTextFile(claudePath,
                  "#!/bin/sh\nexport ANTHROPIC_BASE_URL='" + standIn().url() +
                      "' ANTHROPIC_API_KEY=sk-ant-standin CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
                      "DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1 "
                      "HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9 "
                      "NO_PROXY=127.0.0.1,localhost\nexec '" +
                      fs::canonical(bin / "claude").string() + "' \"$@\"\n",
                  0755);
  }
  void startListening() {
    listenWithRealEngine(AgentKind::claude, claudePath, "2.1.346");
  }
  void TearDown() override {
    if (realEngine) {
      // A turn still running at quit keeps its process by design; a test
      // leaves none behind.
      if (auto* claude = realEngine->claude(kChat)) claude->pipe().stop();
      realEngine->stopAtQuit();
      realEngine.reset();
    }
  }
  bool finished() const {
    return !model->store().state.sessions.empty() && model->store().state.sessions[0].phase == WakeSession::Phase::finished;
  }
  // The model requests of the turn (those that offer claude's tools).
  std::vector<TestRequest> turnSteps() const {
    std::vector<TestRequest> out;
    for (auto& request : standIn().requestsTo("/v1/messages"))
      if (json body = json::parse(request.body, nullptr, false);
          body.is_object() && body["tools"].is_array() && !body["tools"].empty())
        out.push_back(request);
    return out;
  }
  // What claude printed, for a failure's message.
  std::string output() const {
    auto* claude = realEngine ? realEngine->claude(kChat) : nullptr;
    return claude ? readFile(claude->pipe().saved().output).value_or("") : std::string("(no claude process)");
  }

  std::string claudePath;
};

// The engine's command line is one the real claude accepts: the session's
// tool file reaches the Veltrane server with the worker's key, the model's
// answer comes back, and the turn's `result` ends the session finished.
TEST_F(RealClaudeTest, AWokenTurnCallsAVeltraneToolWithTheWorkerKeyAndItsResultEndsIt) {
  serveMessagesModel(standIn(), {ModelCall{"veltrane_inbox", {{"operation", "list"}, {"limit", 1}}}});
  startListening();
  site.addInboxItem(messageItem("0001", "c1", "m1"));

  auto workerCall = [&] {
    for (const auto& call : site.toolCalls("veltrane_inbox"))
      if (call.token == kWorkerKey && call.arguments.value("limit", 0) == 1) return true;
    return false;
  };
  ASSERT_TRUE(runUntil(workerCall, 90s)) << "claude never called the tool with the worker key\n" << output();
  ASSERT_TRUE(runUntil([&] { return finished(); }, 60s)) << output();
  EXPECT_EQ(model->store().state.sessions.size(), 1u);
  EXPECT_EQ(model->store().state.sessions[0].kind, AgentKind::claude);
  // The wake's prompt reached the model, and the tool's answer went back to it.
  auto steps = turnSteps();
  ASSERT_GE(steps.size(), 2u);
  EXPECT_NE(steps[0].body.find("Call veltrane_me"), std::string::npos);
  EXPECT_NE(steps[1].body.find("tool_result"), std::string::npos);
  auto chat = model->store().state.chats.find(kChat);
  ASSERT_NE(chat, model->store().state.chats.end());
  EXPECT_TRUE(chat->second.sessionId && chat->second.sessionId->size() == 36u);
}

// Claude gets the worker's key only in its session's tool file, named on its
// command line: neither it nor anything it runs has the key in its
// environment or arguments, and no other file of the home holds it.
TEST_F(RealClaudeTest, OnlyTheToolFileHoldsTheWorkerKey) {
  serveMessagesModel(standIn(), {ModelCall{"Bash", {{"command", "sleep 1; echo shell-ran"}}, false},
                                 ModelCall{"veltrane_me"}});
  listenWithRealEngine(AgentKind::claude, claudePath, "2.1.346", WakeAccess::fullAccess);
  KeyWatch watch(home.path(), kWorkerKey, home.dataHome() / "Veltrane" / "AgentSessions");
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  auto workerCall = [&] {
    for (const auto& call : site.toolCalls("veltrane_me"))
      if (call.token == kWorkerKey) return true;
    return false;
  };
  ASSERT_TRUE(runUntil(workerCall, 90s)) << "claude never called the tool with the worker key\n" << output();
  ASSERT_TRUE(runUntil([&] { return finished(); }, 60s)) << output();
  watch.expectTheKeyOnlyWhereAllowed("shell-ran", output());
}

TEST_F(RealClaudeTest, AMessageWhileTheTurnRunsIsSteeredIntoIt) {
  // The answer to the step after the tool call waits until the test lets
  // it go, so the turn is surely running when the second message comes.
  auto released = std::make_shared<std::atomic<bool>>(false);
  serveMessagesModel(standIn(), {ModelCall{"veltrane_inbox", {{"operation", "list"}, {"limit", 1}}}}, "Done.",
                     [released] {
                       for (int i = 0; i < 600 && !*released; ++i) std::this_thread::sleep_for(50ms);
                     },
                     1);
  startListening();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return turnSteps().size() == 2 && realEngine->isRunning(kChat); }, 90s)) << output();

  site.addInboxItem(messageItem("0002", "c1", "m-while-running", "ann", "human", std::string("m1")));
  // Handed to the running turn.
  ASSERT_TRUE(cameInAndLeftTheWaitingList("0002"));
  ASSERT_TRUE(realEngine->isRunning(kChat));
  *released = true;

  ASSERT_TRUE(runUntil([&] { return finished(); }, 60s)) << output();
  bool steered = false;
  for (const auto& request : turnSteps()) steered = steered || request.body.find("m-while-running") != std::string::npos;
  EXPECT_TRUE(steered) << "the second message never reached the model\n" << output();
  // It started no session of its own, and the process ends idle, not failed.
  EXPECT_EQ(model->store().state.sessions.size(), 1u);
  EXPECT_FALSE(realEngine->isRunning(kChat));
}

}  // namespace
}  // namespace veltrane::testing
