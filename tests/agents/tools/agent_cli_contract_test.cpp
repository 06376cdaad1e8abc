// The real `claude` and `codex` command-line tools (installed by
// scripts/install-agent-clis), run offline in a throw-away home.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_discovery.h"
#include "agents/tools/local/agent_process.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"
#include "tools_fixture.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class RealAgentTest : public testing::ToolsTest {
 protected:
  void SetUp() override {
    fs::path bin = fs::path(VELTRANE_SOURCE_DIR) / "tests" / ".agent-clis" / "node_modules" / ".bin";
    if (!fs::exists(bin / "claude") || !fs::exists(bin / "codex"))
      GTEST_SKIP() << "The real agent tools are not installed (scripts/install-agent-clis could not install them).";
    // Where a user's own install puts them. Claude is reached through a small
    // wrapper that turns off its own traffic (telemetry, update checks), so
    // these tests talk to nothing beyond this machine.
    fs::create_directories(path(".local/bin"));
    fs::create_symlink(fs::canonical(bin / "codex"), path(".local/bin/codex"));
    testing::writeTextFile(path(".local/bin/claude"),
                           "#!/bin/sh\nexport CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1 DISABLE_AUTOUPDATER=1 "
                           "DISABLE_TELEMETRY=1 DISABLE_ERROR_REPORTING=1\nexec '" +
                               fs::canonical(bin / "claude").string() + "' \"$@\"\n",
                           0755);
  }
  std::string tool(const char* name) { return path(".local/bin/" + std::string(name)).string(); }
};

TEST_F(RealAgentTest, DiscoveryFindsBoth) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  auto claude = AgentConfig::findClaude();
  ASSERT_TRUE(claude.has_value());
  EXPECT_EQ(claude->path, tool("claude"));
  EXPECT_TRUE(claude->version.size() > 0 && std::isdigit(static_cast<unsigned char>(claude->version[0])))
      << claude->version;
  auto codex = AgentConfig::findCodex();
  ASSERT_TRUE(codex.has_value());
  EXPECT_EQ(codex->path, tool("codex"));
  EXPECT_TRUE(std::isdigit(static_cast<unsigned char>(codex->version[0]))) << codex->version;
}

TEST_F(RealAgentTest, ClaudeHelpNamesTheBackgroundFlag) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  auto help = AgentProcess::runBlocking(tool("claude"), {"--help"}, std::nullopt, 30, true);
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.output.find("--bg"), std::string::npos);
}

TEST_F(RealAgentTest, ClaudeRegistration) {
  EXPECT_FALSE(testing::runTask(AgentConfig::isSetUp(AgentKind::claude, tool("claude")), std::chrono::seconds(60)));
  testing::runTask(AgentConfig::setUp(AgentKind::claude, tool("claude"), testing::standInSiteURL(), "tok-1"),
                   std::chrono::seconds(60));
  EXPECT_TRUE(testing::runTask(AgentConfig::isSetUp(AgentKind::claude, tool("claude")), std::chrono::seconds(60)));
  // A second registration finds the first one there and counts as done.
  testing::runTask(AgentConfig::setUp(AgentKind::claude, tool("claude"), testing::standInSiteURL(), "tok-2"),
                   std::chrono::seconds(60));
  // It went into the throw-away home's user configuration.
  json config = json::parse(read(path(".claude.json")));
  EXPECT_EQ(config["mcpServers"]["veltrane"]["url"], AgentConfig::endpointURL(testing::standInSiteURL()));
  EXPECT_EQ(config["mcpServers"]["veltrane"]["headers"]["Authorization"], "Bearer tok-1");
}

TEST_F(RealAgentTest, CodexReadsTheAppendedSectionAndTheOverrides) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  testing::writeTextFile(path(".codex/config.toml"), "model = \"gpt-5\" # mine\n[profiles.quick]\nmodel = 'o3'", 0644);
  EXPECT_FALSE(testing::runTask(AgentConfig::isSetUp(AgentKind::codex, tool("codex"))));
  testing::runTask(AgentConfig::setUp(AgentKind::codex, tool("codex"), testing::standInSiteURL(), "tok-1"));
  EXPECT_TRUE(testing::runTask(AgentConfig::isSetUp(AgentKind::codex, tool("codex"))));

  auto listed = AgentProcess::runBlocking(tool("codex"), {"mcp", "list", "--json"}, std::nullopt, 30, true);
  ASSERT_EQ(listed.status, 0) << listed.output;
  json servers = json::parse(listed.output.substr(listed.output.find('[')), nullptr, false);
  ASSERT_TRUE(servers.is_array()) << listed.output;
  ASSERT_EQ(servers.size(), 1u) << listed.output;
  EXPECT_EQ(servers[0]["name"], "veltrane");
  EXPECT_EQ(servers[0]["transport"]["url"], AgentConfig::endpointURL(testing::standInSiteURL()));
  EXPECT_EQ(servers[0]["transport"]["http_headers"]["Authorization"], "Bearer tok-1");

  // With the command-line overrides the header comes from the worker's
  // variable only. Codex merges a table given on its command line into the
  // table of the file, so an empty table would leave the registration's own
  // token in place, sent whenever the variable is missing.
  std::vector<std::string> arguments = AgentConfig::codexOverrides(testing::standInSiteURL());
  for (const char* word : {"mcp", "get", "veltrane", "--json"}) arguments.push_back(word);
  auto overridden = AgentProcess::runBlocking(tool("codex"), arguments, std::nullopt, 30, true);
  ASSERT_EQ(overridden.status, 0) << overridden.output;
  json server = json::parse(overridden.output.substr(overridden.output.find('{')), nullptr, false);
  ASSERT_TRUE(server.is_object()) << overridden.output;
  json transport = server["transport"];
  EXPECT_EQ(transport["url"], AgentConfig::endpointURL(testing::standInSiteURL()));
  EXPECT_EQ(transport["env_http_headers"], (json{{"Authorization", "VELTRANE_WORKER_AUTH"}}));
  EXPECT_EQ(transport["http_headers"].dump().find("tok-1"), std::string::npos) << transport.dump();
}

// What a real Codex run sends to the tool endpoint: the worker's header
// when the variable is set, and never the registration's token.
TEST_F(RealAgentTest, CodexSendsOnlyTheWorkersHeader) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  AgentConfig::writeCodexSection(path(".codex/config.toml"), testing::standInSiteURL(), "connect-token");
  // A model provider on the stand-in too, so the run stays on this machine.
  std::vector<std::string> arguments = {
      "exec", "--skip-git-repo-check", "-c",
      "model_providers.standin={name=\"standin\",base_url=\"" + testing::standIn().url() +
          "/v1\",wire_api=\"responses\",request_max_retries=0,stream_max_retries=0}",
      "-c", "model_provider=\"standin\""};
  auto overrides = AgentConfig::codexOverrides(testing::standInSiteURL());
  arguments.insert(arguments.end(), overrides.begin(), overrides.end());
  arguments.push_back("hello");

  struct Case {
    const char* name;
    std::string variable;  // the line that sets it, or nothing
    std::string expected;  // the Authorization header of the tool endpoint's requests
  } cases[] = {
      {"variable set", "export VELTRANE_WORKER_AUTH='Bearer worker-key'", "Bearer worker-key"},
      {"variable missing", "unset VELTRANE_WORKER_AUTH", ""},
  };
  for (const auto& c : cases) {
    testing::standIn().reset();
    testing::standIn().on("POST", "/mcp", [](const testing::TestRequest&) {
      return testing::TestResponse::text(401, "");
    });
    // Whatever Codex would fetch from elsewhere (update checks, its own
    // services) goes to a closed local port instead; the stand-in is reached directly.
    std::string offline =
        "export HTTPS_PROXY=http://127.0.0.1:9 HTTP_PROXY=http://127.0.0.1:9 ALL_PROXY=http://127.0.0.1:9 "
        "NO_PROXY=127.0.0.1,localhost\n";
    std::string codex = script("run-codex", offline + c.variable + "\nexec " + tool("codex") + " \"$@\"");
    auto run = AgentProcess::runBlocking(codex, arguments, home.path().string(), 60, true);
    auto requests = testing::standIn().requestsTo("/mcp");
    ASSERT_FALSE(requests.empty()) << c.name << ": " << run.output;
    for (const auto& request : requests) EXPECT_EQ(request.header("authorization"), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace veltrane
