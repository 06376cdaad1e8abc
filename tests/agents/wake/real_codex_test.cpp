// An inbox item wakes a real `codex app-server` turn through the real
// engine; the model behind it is the tests' tiny model server.
#include <algorithm>
#include <atomic>
#include <thread>

#include "agents/engine/agent_engine.h"
#include "agents/engine/codex_server.h"
#include "app/engine_wake.h"
#include "support/model_stand_in.h"
#include "real_agent_fixture.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

class RealCodexTest : public RealAgentTest {
 protected:
  void SetUp() override {
    fs::path bin = fs::path(VELTRANE_SOURCE_DIR) / "tests" / ".agent-clis" / "node_modules" / ".bin";
    if (!fs::exists(bin / "codex"))
      GTEST_SKIP() << "The real codex is not installed (scripts/install-agent-clis could not install it).";
    fs::create_directories(home.path() / ".local/bin");
    fs::create_symlink(fs::canonical(bin / "codex"), home.path() / ".local/bin/codex");
    codexPath = (home.path() / ".local/bin/codex").string();
    writeTextFile(home.path() / ".codex/config.toml", modelProviderConfig(standIn()));
  }
  void startListening(WakeAccess access = WakeAccess::readAndReply) {
    site.acceptToken("listener-codex", worker);
    site.acceptToken("worker-key-codex", worker);
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::listener), "listener-codex");
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::sessionKey), "worker-key-codex");
    listenWithRealEngine(AgentKind::codex, codexPath, "0.169.0", access);
  }
  void TearDown() override {
    if (realEngine) {
      // A turn still running at quit keeps its process by design; a test
      // leaves none behind.
      if (auto* codex = realEngine->codex()) codex->stop();
      realEngine->stopAtQuit();
      realEngine.reset();
    }
  }

  std::string codexPath;
};

TEST_F(RealCodexTest, AnInboxItemWakesACodexTurnThatCallsAVeltraneToolWithTheWorkerKey) {
  serveModel(standIn(), "veltrane_inbox", {{"operation", "list"}, {"limit", 1}});
  startListening();
  site.addInboxItem(messageItem("0001", "c1", "m1"));

  auto workerInboxCall = [&] {
    for (const auto& call : site.toolCalls("veltrane_inbox"))
      if (call.token == "worker-key-codex") return true;
    return false;
  };
  ASSERT_TRUE(runUntil(workerInboxCall, 90s)) << "codex never called the tool with the worker key";
  ASSERT_TRUE(runUntil([&] { return !model->store().state.sessions.empty() &&
                                    model->store().state.sessions[0].phase == WakeSession::Phase::finished; }, 60s));
  EXPECT_EQ(model->store().state.sessions[0].kind, AgentKind::codex);
  auto chat = model->store().state.chats.find("codex|conversation:c1:m1");
  ASSERT_NE(chat, model->store().state.chats.end());
  EXPECT_TRUE(chat->second.sessionId && !chat->second.sessionId->empty());
  EXPECT_EQ(standIn().requestsTo("/v1/responses").size(), 2u);

  // A reply in the thread continues the same Codex thread with the
  // follow-up prompt.
  std::string threadId = *chat->second.sessionId;
  site.addInboxItem(messageItem("0002", "c1", "m2", "ann", "human", std::string("m1")));
  ASSERT_TRUE(runUntil([&] { return standIn().requestsTo("/v1/responses").size() >= 3; }, 60s));
  std::string asked = standIn().requestsTo("/v1/responses")[2].body;
  EXPECT_NE(asked.find("There is a new message for you in this Veltrane thread."), std::string::npos);
  EXPECT_NE(asked.find("m2"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return model->store().state.sessions[0].phase == WakeSession::Phase::finished; }, 60s));
  EXPECT_EQ(model->store().state.chats["codex|conversation:c1:m1"].sessionId, threadId);
  EXPECT_EQ(model->store().state.sessions.size(), 1u);
}

// Codex holds the worker's key for its tool server; a command it runs for
// the model must not be able to read it.
TEST_F(RealCodexTest, ACommandCodexRunsSeesNoWorkerKeyWhileItsToolCallsStillCarryIt) {
  serveModelCalls(standIn(), {codexCommand("env; echo env-listed"), ModelCall{"veltrane_me"}});
  // Full access: the command runs as it is, with no sandbox in between.
  startListening(WakeAccess::fullAccess);
  site.addInboxItem(messageItem("0001", "c1", "m1"));

  auto workerCall = [&] {
    for (const auto& call : site.toolCalls("veltrane_me"))
      if (call.token == "worker-key-codex") return true;
    return false;
  };
  ASSERT_TRUE(runUntil(workerCall, 90s)) << "codex never called the tool with the worker key";
  ASSERT_TRUE(runUntil([&] { return !model->store().state.sessions.empty() &&
                                    model->store().state.sessions[0].phase == WakeSession::Phase::finished; }, 60s));
  // The command's output, as Codex handed it back to the model.
  std::string listed;
  for (const auto& request : standIn().requestsTo("/v1/responses")) {
    json body = json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body["input"].is_array()) continue;
    for (const auto& item : body["input"])
      if (item.value("type", "") == "function_call_output" && item.dump().find("env-listed") != std::string::npos)
        listed = item.dump();
  }
  ASSERT_FALSE(listed.empty()) << "the command's output never reached the model";
  EXPECT_NE(listed.find("HOME="), std::string::npos) << listed;
  EXPECT_EQ(listed.find("worker-key-codex"), std::string::npos) << "a command saw the worker's key";
}

// The worker's key goes to Codex in each thread's request, never in its
// environment: Codex hands that on to everything it runs (its login-shell
// snapshot, its probes), and the model's commands. The tool server still
// gets the key on every call, also in a thread resumed by a new server.
TEST_F(RealCodexTest, NoProcessCodexStartsAndNoFileOfTheHomeHoldsTheWorkerKey) {
  serveModelTurns(standIn(), {{codexCommand("sleep 1; echo shell-ran"), ModelCall{"veltrane_me"}},
                              {ModelCall{"veltrane_me"}}});
  startListening(WakeAccess::fullAccess);
  KeyWatch watch(home.path(), "worker-key-codex");
  auto workerCalls = [&](size_t count) {
    size_t made = 0;
    for (const auto& call : site.toolCalls("veltrane_me")) made += call.token == "worker-key-codex";
    return made >= count;
  };
  auto finished = [&] {
    return !model->store().state.sessions.empty() &&
           model->store().state.sessions[0].phase == WakeSession::Phase::finished;
  };

  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return workerCalls(1); }, 90s)) << "codex never called the tool with the worker key";
  ASSERT_TRUE(runUntil(finished, 60s));
  std::string threadId = model->store().state.chats["codex|conversation:c1:m1"].sessionId.value_or("");
  ASSERT_FALSE(threadId.empty());

  // A new server resumes the thread: its request carries the key again.
  ASSERT_NE(realEngine->codex(), nullptr);
  realEngine->codex()->stop();
  ASSERT_TRUE(runUntil([&] { return realEngine->codex() == nullptr; }, 30s));
  site.addInboxItem(messageItem("0002", "c1", "m2", "ann", "human", std::string("m1")));
  ASSERT_TRUE(runUntil([&] { return workerCalls(2); }, 90s)) << "the resumed thread had no key for its tool server";
  ASSERT_TRUE(runUntil(finished, 60s));
  EXPECT_EQ(model->store().state.chats["codex|conversation:c1:m1"].sessionId, threadId);

  watch.expectTheKeyOnlyWhereAllowed("shell-ran");
  for (const auto& call : site.toolCalls("veltrane_me")) EXPECT_EQ(call.token, "worker-key-codex");
  // Every request to the tool server has a key: Codex's the worker's, the
  // application's own (its activity reports) the listener's.
  for (const auto& request : standIn().requestsTo("/mcp")) {
    if (request.method != "POST") continue;
    auto authorization = request.header("authorization");
    EXPECT_TRUE(authorization == "Bearer worker-key-codex" || authorization == "Bearer listener-codex")
        << authorization << " " << request.body.substr(0, 200);
  }
}

TEST_F(RealCodexTest, AMessageWhileTheTurnRunsIsSteeredIntoIt) {
  auto released = std::make_shared<std::atomic<bool>>(false);
  serveModel(standIn(), "veltrane_me", json::object(), "Done.", [released] {
    for (int i = 0; i < 600 && !*released; ++i) std::this_thread::sleep_for(50ms);
  });
  startListening();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return standIn().requestsTo("/v1/responses").size() == 1 &&
                                    realEngine->isRunning("codex|conversation:c1:m1"); }, 60s));
  // Codex tells its turn id a moment after the turn starts; only then can
  // a message be steered into it.
  ASSERT_TRUE(runUntil([&] {
    auto turn = realEngine->turn("codex|conversation:c1:m1");
    return turn && turn->codexTurnId;
  }, 30s));
  auto turnId = realEngine->turn("codex|conversation:c1:m1")->codexTurnId;
  site.addInboxItem(messageItem("0002", "c1", "m2", "ann", "human", std::string("m1")));
  // Released only once Codex has taken the message into the turn; released
  // earlier, the turn could end before the steer reached it.
  ASSERT_TRUE(cameInAndLeftTheWaitingList("0002"));
  ASSERT_TRUE(realEngine->isRunning("codex|conversation:c1:m1"));
  *released = true;
  ASSERT_TRUE(runUntil([&] { return !model->store().state.sessions.empty() &&
                                    model->store().state.sessions[0].phase == WakeSession::Phase::finished; }, 60s));
  bool steered = false;
  for (const auto& request : standIn().requestsTo("/v1/responses"))
    steered = steered || request.body.find("m2") != std::string::npos;
  EXPECT_TRUE(steered) << "the second message never reached the running turn";
  // Codex may ask the model once more for the steered message, but within
  // the same turn: the message started no turn of its own.
  EXPECT_EQ(realEngine->turn("codex|conversation:c1:m1")->codexTurnId, turnId);
  EXPECT_EQ(model->store().state.sessions.size(), 1u);
}

}  // namespace
}  // namespace veltrane::testing
