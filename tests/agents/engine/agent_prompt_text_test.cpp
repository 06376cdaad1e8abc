// What the agents are told about the computer they run on: Linux words, and
// the name of this program as people see it here.
#include <gtest/gtest.h>

#include <regex>

#include "agents/engine/agent_launch.h"
#include "agents/engine/codex_server.h"

namespace veltrane {
namespace {

TEST(AgentPromptText, TellsTheAgentAboutThisComputerInLinuxWords) {
  struct Case {
    const char* what;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"Claude's system prompt", AgentLaunch::claudeSystemPrompt()},
      {"Codex's instructions", AgentLaunch::codexDeveloperInstructions()},
      {"the answer to a request Codex makes of us",
       CodexServer::answerFor("tool/requestUserInput")["error"]["message"].get<std::string>()},
  };
  const std::regex macWords(R"(\bMac\b|macOS|Keychain|Finder)");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_FALSE(std::regex_search(c.text, macWords)) << c.text;
  }
  // Where the person sets what the agent may do, named as it is on this computer.
  const std::string& codex = AgentLaunch::codexDeveloperInstructions();
  EXPECT_NE(codex.find("What you may do on this computer is set by the person in Veltrane for Linux"),
            std::string::npos);
  EXPECT_NE(cases[2].text.find("Veltrane for Linux does not answer tool/requestUserInput."), std::string::npos);
}

}  // namespace
}  // namespace veltrane
