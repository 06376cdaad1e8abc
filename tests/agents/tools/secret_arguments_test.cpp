#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_process.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/files.h"
#include "support/argument_watch.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"
#include "tools_fixture.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;

// Every child the agents side starts while it holds a listener token or a
// worker's key: the registration with Claude and its check, and a session
// reopened by hand in a terminal (the terminal, its script and the agent).
// None may carry a token in its argument list. No exception: the Claude
// registration reads its object on standard input.
class SecretArgumentsTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    savedPath_ = path ? path : "";
    setenv("PATH", (this->path("bin").string() + ":" + savedPath_).c_str(), 1);
  }
  void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }

  // A fake agent that notes its arguments, one per line, then stays a
  // moment so that the watch sees it.
  std::string fakeAgent(const std::string& name) {
    return script("bin/" + name, "for a in \"$@\"; do echo \"$a\" >> " + path(name + ".args").string() +
                                     "; done\ncat > /dev/null\nsleep 0.2\necho ran >> " +
                                     path(name + ".ran").string());
  }

 private:
  std::string savedPath_;
};

TEST_F(SecretArgumentsTest, NoChildCarriesATokenInItsArguments) {
  const std::string token = "tok-" + shortRandomId() + shortRandomId();
  const std::string key = "vsk-" + shortRandomId() + shortRandomId();
  std::string claude = fakeAgent("claude");
  std::string codex = fakeAgent("codex");
  // The terminal runs the script it is given.
  script("bin/x-terminal-emulator", "exec /bin/sh \"$2\"");
  AgentConfig::ConfigLimits limits{10};

  testing::ArgumentWatch watch({token, key});
  testing::runTask(AgentConfig::setUp(AgentKind::claude, claude, testing::standInSiteURL(), token, limits));
  testing::runTask(AgentConfig::isSetUp(AgentKind::claude, claude, limits));
  testing::runTask(AgentConfig::setUp(AgentKind::codex, codex, testing::standInSiteURL(), token, limits));

  AgentSessionStarter::Identity identity{"wk-1", key};
  WakeSession codexSession;
  codexSession.kind = AgentKind::codex;
  codexSession.agentSessionId = "th-1";
  auto codexCommand = testing::runTask(
      AgentSessionStarter::terminalCommand(testing::standInSiteURL(), codexSession, std::nullopt, codex, identity));
  ASSERT_TRUE(codexCommand);
  ASSERT_TRUE(AgentProcess::openInTerminal(home.path().string(), codexCommand->command, codexCommand->environment));
  ASSERT_TRUE(testing::runUntil([&] { return fs::exists(path("codex.ran")); }));

  WakeSession claudeSession = codexSession;
  claudeSession.kind = AgentKind::claude;
  AgentChat chat;
  chat.sessionId = "s-1";
  AgentSessionStarter::Timing quick;
  auto claudeCommand = testing::runTask(
      AgentSessionStarter::terminalCommand(testing::standInSiteURL(), claudeSession, chat, claude, identity, quick));
  ASSERT_TRUE(claudeCommand);
  fs::remove(path("claude.ran"));
  ASSERT_TRUE(AgentProcess::openInTerminal(home.path().string(), claudeCommand->command, claudeCommand->environment));
  ASSERT_TRUE(testing::runUntil([&] { return fs::exists(path("claude.ran")); }));

  auto hits = watch.finish();
  EXPECT_TRUE(hits.empty()) << hits.front();
  for (const char* name : {"claude.args", "codex.args"}) {
    std::string arguments = read(path(name));
    EXPECT_NE(arguments, "<missing>") << name;
    EXPECT_EQ(arguments.find(token), std::string::npos) << arguments;
    EXPECT_EQ(arguments.find(key), std::string::npos) << arguments;
  }
}

}  // namespace
}  // namespace veltrane
