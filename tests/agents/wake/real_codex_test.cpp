// An inbox item wakes a real `codex app-server` turn through the real
// engine; the model behind it is the tests' tiny model server.
#include "agents/engine/agent_engine.h"
#include "agents/wake/engine_wake.h"
#include "support/model_stand_in.h"
#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

class RealCodexTest : public WakeTest {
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
  void TearDown() override {
    if (realEngine) {
      realEngine->stopAtQuit();
      realEngine.reset();
    }
  }

  std::string codexPath;
  std::shared_ptr<AgentEngine> realEngine;
};

TEST_F(RealCodexTest, AnInboxItemWakesACodexTurnThatCallsAVeltraneToolWithTheWorkerKey) {
  site.acceptToken("listener-codex", worker);
  site.acceptToken("worker-key-codex", worker);
  keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::listener), "listener-codex");
  keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::sessionKey), "worker-key-codex");
  serveModel(standIn(), "veltrane_inbox", {{"operation", "list"}, {"limit", 1}});
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  fs::create_directories(connection().folder);
  seed(seeded);

  AgentEngine::Dependencies engineDeps;
  engineDeps.timings.tending = 200ms;
  engineDeps.timings.killDelay = 1000ms;
  realEngine = AgentEngine::make(std::move(engineDeps));
  std::string path = codexPath;
  makeModel([&](AgentsModel::Dependencies& d) {
    d.engine = std::make_shared<EngineWake>(realEngine);
    d.findAgent = [path](AgentKind kind) -> std::optional<FoundAgent> {
      if (kind == AgentKind::claude) return std::nullopt;
      return FoundAgent{path, "0.169.0"};
    };
  });
  listenNow();
  ASSERT_TRUE(runUntil([&] { return model->state.connections[AgentKind::codex].ready; }));
  site.addInboxItem(messageItem("0001", "c1", "m1"));

  auto workerInboxCall = [&] {
    for (const auto& call : site.toolCalls("veltrane_inbox"))
      if (call.token == "worker-key-codex") return true;
    return false;
  };
  ASSERT_TRUE(runUntil(workerInboxCall, 90s)) << "codex never called the tool with the worker key";
  ASSERT_TRUE(runUntil([&] { return !model->state.sessions.empty() &&
                                    model->state.sessions[0].phase == WakeSession::Phase::finished; }, 60s));
  EXPECT_EQ(model->state.sessions[0].kind, AgentKind::codex);
  auto chat = model->state.chats.find("codex|conversation:c1:m1");
  ASSERT_NE(chat, model->state.chats.end());
  EXPECT_TRUE(chat->second.sessionId && !chat->second.sessionId->empty());
  EXPECT_EQ(standIn().requestsTo("/v1/responses").size(), 2u);
}

}  // namespace
}  // namespace veltrane::testing
