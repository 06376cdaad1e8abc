// The engine against the real `codex app-server` and `claude` (installed by
// scripts/install-agent-clis at pinned versions), offline: both agents are
// pointed at this test's stand-in server on 127.0.0.1, which refuses every
// model request, so each turn ends, failed, within a second or so.
#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "engine_fixture.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using namespace testing;

class RealAgentEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    fs::path tools = fs::path(VELTRANE_SOURCE_DIR) / "tests" / ".agent-clis" / "node_modules" / ".bin";
    if (!fs::exists(tools / "claude") || !fs::exists(tools / "codex"))
      GTEST_SKIP() << "The real agent tools are not installed (scripts/install-agent-clis could not install them).";
    real_ = tools;
    // The tool server the agents are pointed at takes the request's worker
    // key: Codex counts a thread whose tool server fails as not started.
    site_ = std::make_unique<ScriptedSite>(standIn());
    site_->acceptToken("key-secret-1", {"worker-1", "Worker", "actor-1", "worker"});
    standIn().on("POST", "/v1/responses", [counted = modelRequests](const TestRequest&) {
      ++*counted;
      return TestResponse::json(400, R"({"error":{"message":"There is no model here.","type":"invalid_request_error"}})");
    });
    standIn().on("POST", "/v1/messages", [counted = modelRequests](const TestRequest&) {
      ++*counted;
      return TestResponse::json(
          400, R"({"type":"error","error":{"type":"invalid_request_error","message":"There is no model here."}})");
    });
  }

  // codex with its model provider at the stand-in, answering at once.
  std::string codex() {
    writeTextFile(home.path() / ".codex" / "config.toml",
                  "model_provider = \"standin\"\nmodel = \"gpt-5.1-codex\"\n"
                  "[model_providers.standin]\nname = \"standin\"\nbase_url = \"" +
                      standIn().url() +
                      "/v1\"\nwire_api = \"responses\"\nrequest_max_retries = 0\nstream_max_retries = 0\n"
                      "supports_websockets = false\n",
                  0600);
    fs::path path = bin() / "codex";
    fs::create_symlink(fs::canonical(real_ / "codex"), path);
    return path.string();
  }

  // claude through a wrapper that points it at the stand-in and turns off
  // its own traffic.
  std::string claude() {
    fs::path path = bin() / "claude";
    writeTextFile(path,
                  "#!/bin/sh\nexport ANTHROPIC_BASE_URL='" + standIn().url() +
                      "' ANTHROPIC_API_KEY=sk-ant-standin CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 "
                      "DISABLE_AUTOUPDATER=1 DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1\nexec '" +
                      fs::canonical(real_ / "claude").string() + "' \"$@\"\n",
                  0755);
    return path.string();
  }

  AgentEngine::Timings idleSoon() {
    auto t = shortTimings();
    t.request = 30s;
    t.claudeIdle = 500ms;
    t.codexIdle = 500ms;
    return t;
  }

  fs::path real_;
  std::unique_ptr<ScriptedSite> site_;
  // Shared with the stand-in's handlers: an agent's late request may still be
  // answered on a connection thread while the test ends.
  std::shared_ptr<std::atomic<int>> modelRequests = std::make_shared<std::atomic<int>>(0);
};

TEST_F(RealAgentEngineTest, ACodexTurnWithoutAModelEndsFailedOnceAndTheServerStopsWhenIdle) {
  auto engine = makeEngine(idleSoon());
  auto req = request(AgentKind::codex, codex());
  std::string thread = runTask(engine->runCodex(req), 60s);
  EXPECT_FALSE(thread.empty());
  ASSERT_NE(engine->codex(), nullptr);
  EXPECT_TRUE(engine->codex()->saved().initialized);
  pid_t pid = engine->codex()->pipe().saved().pid;
  ASSERT_TRUE(waitForEnds(1, 60s));
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
  EXPECT_GE(modelRequests->load(), 1);
  ASSERT_TRUE(runUntil([&] { return engine->codex() == nullptr; }, 20s));
  EXPECT_TRUE(runUntil([&] { return !alive(pid); }, 20s));
  runFor(300ms);
  EXPECT_EQ(ended.size(), 1u);
}

// Codex runs a turn even when its tool server refused the key, and only its
// startup notice tells: the run counts it as not started, and no turn is
// left or told.
TEST_F(RealAgentEngineTest, ACodexThreadWhoseToolServerRefusesTheKeyDidNotStart) {
  site_->refuseToken("key-secret-1");
  auto engine = makeEngine(idleSoon());
  auto req = request(AgentKind::codex, codex());
  try {
    runTask(engine->runCodex(req), 60s);
    ADD_FAILURE() << "a turn without its tools was taken for a running one";
  } catch (const AgentSessionStarter::Failure& failure) {
    EXPECT_EQ(failure.which(), AgentSessionStarter::Failure::Case::didNotStart);
  }
  runFor(500ms);
  EXPECT_FALSE(engine->turn(req.chatKey).has_value());
  EXPECT_TRUE(ended.empty());
  EXPECT_TRUE(made.empty());
}

TEST_F(RealAgentEngineTest, AClaudeTurnWithoutAModelEndsFailedOnceAndTheProcessStopsWhenIdle) {
  auto engine = makeEngine(idleSoon());
  auto req = request(AgentKind::claude, claude());
  std::string session = runTask(engine->runClaude(req), 60s);
  ASSERT_EQ(session.size(), 36u);
  pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
  ASSERT_TRUE(waitForEnds(1, 90s)) << readFile(engine->claude(req.chatKey)->pipe().saved().output).value_or("");
  EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", true}}));
  ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey) == nullptr; }, 20s));
  EXPECT_TRUE(runUntil([&] { return !alive(pid); }, 20s));
  runFor(300ms);
  EXPECT_EQ(ended.size(), 1u);
}

}  // namespace
}  // namespace veltrane
