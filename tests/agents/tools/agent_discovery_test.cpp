/*
 * Tests how AgentConfig finds the claude and codex tools: numeric version order, choosing among
 * candidate paths, lookup through a login shell, and the order candidates are gathered in.
 * Candidates are small shell scripts in the test's home, and the fake claude logs each run to
 * runs.log so a test can count probes and see which path ran. The small `quick` limits keep a
 * hanging candidate short.
 */
#include "agents/tools/local/agent_discovery.h"

#include <gtest/gtest.h>

#include <chrono>

#include "agents/tools/rules/agent_text.h"
#include "tools_fixture.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class DiscoveryTest : public testing::ToolsTest {
 protected:
  // A fake `claude`: its help mentions the background flag when `marker`,
  // its version output is `version`, and each run is noted in runs.log.
  std::string claude(const std::string& relative, const std::string& version, bool marker = true) {
    // The first script line logs $0 and the arguments, so a run through a symlink is recorded
    // under the link's path; only --help and --version get an answer.
    return script(relative, "echo \"$0 $*\" >> " + path("runs.log").string() +
                                "\ncase \"$1\" in\n--help) echo 'Usage: claude [options]'; " +
                                (marker ? "echo '  --bg  run in the background'" : "echo '  --print'") +
                                ";;\n--version) echo '" + version + "';;\nesac");
  }
  AgentConfig::DiscoveryLimits quick{0.5, 0.5, 5.0};
};

// Parts are compared as numbers: 2.0.10 beats 2.0.9, the leading zero in 010 changes nothing, any
// version beats the empty string, and a trailing letter puts 2.0.9a above 2.0.9.
TEST(AgentTextTest, NumericComparisonAndVersionWords) {
  struct Case {
    const char* a;
    const char* b;
    int order;
  } cases[] = {
      {"2.0.10", "2.0.9", 1}, {"2.0.9", "2.0.10", -1}, {"2.1.0", "2.1.0", 0}, {"1.0", "", 1},
      {"", "", 0},            {"2.0.010", "2.0.9", 1}, {"2.0.9a", "2.0.9", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(AgentText::compareNumeric(c.a, c.b), c.order) << c.a << " vs " << c.b;
  EXPECT_TRUE(AgentText::startsWithNumeric("\u0663.1"));  // an Arabic-Indic digit is a number too
  EXPECT_FALSE(AgentText::startsWithNumeric("v1.0"));
}

// chooseClaude drops any candidate whose help lacks the --bg marker, whatever its version, then
// picks the highest leading number from the --version output, keeping the earlier path on a tie.
// Output with no number still counts, as an empty version, but loses to any numbered candidate.
TEST_F(DiscoveryTest, ClaudeTable) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::pair<std::string, bool>>> tools;  // path, version, marker
    std::optional<FoundAgent> expected;
  };
  std::string a = path("a/claude").string(), b = path("b/claude").string();
  std::vector<Case> cases = {
      {"newer last", {{a, {"2.0.9 (Claude Code)", true}}, {b, {"2.0.10 (Claude Code)", true}}}, FoundAgent{b, "2.0.10"}},
      {"newer first", {{a, {"2.0.10", true}}, {b, {"2.0.9", true}}}, FoundAgent{a, "2.0.10"}},
      {"tie keeps the first", {{a, {"2.1.0", true}}, {b, {"2.1.0", true}}}, FoundAgent{a, "2.1.0"}},
      {"no marker, only one", {{a, {"9.9.9", false}}}, std::nullopt},
      {"no marker loses whatever its version", {{a, {"9.9.9", false}}, {b, {"1.0.0", true}}}, FoundAgent{b, "1.0.0"}},
      {"no version still found", {{a, {"Claude Code", true}}}, FoundAgent{a, ""}},
      {"no version loses", {{a, {"Claude Code", true}}, {b, {"0.0.1", true}}}, FoundAgent{b, "0.0.1"}},
  };
  for (const auto& c : cases) {
    // A missing path leads every case and must be skipped without ending the search.
    std::vector<std::string> candidates{path("missing/claude").string()};
    for (const auto& [file, tool] : c.tools) {
      claude(fs::relative(file, home.path()).string(), tool.first, tool.second);
      candidates.push_back(file);
    }
    EXPECT_EQ(AgentConfig::chooseClaude(candidates, quick), c.expected) << c.name;
  }
}

// The link and its target are one file listed twice: the first path, the link, is kept, and the
// file is probed only once, as the two log lines show.
TEST_F(DiscoveryTest, ALinkedClaudeRunsOnceUnderTheLinksPath) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  std::string real = claude("app-data/2.0.1/claude", "2.0.1");
  fs::create_directories(path(".local/bin"));
  fs::create_symlink(real, path(".local/bin/claude"));
  auto found = AgentConfig::chooseClaude({path(".local/bin/claude").string(), real}, quick);
  EXPECT_EQ(found, (FoundAgent{path(".local/bin/claude").string(), "2.0.1"}));
  // One --help and one --version, both through the link.
  std::string link = path(".local/bin/claude").string();
  EXPECT_EQ(read(path("runs.log")), link + " --help\n" + link + " --version\n");
}

// Both slow scripts sleep 30 seconds; finishing both searches inside ten shows each was cut at its
// limit and the next candidate was still tried.
TEST_F(DiscoveryTest, AHangingCandidateIsCutAtItsLimitAndTheSearchGoesOn) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  std::string slow = script("slow/claude", "exec sleep 30");
  std::string good = claude("good/claude", "2.0.0");
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(AgentConfig::chooseClaude({slow, good}, quick), (FoundAgent{good, "2.0.0"}));
  std::string slowCodex = script("slow/codex", "exec sleep 30");
  std::string codex = script("good/codex", "echo 'codex-cli 0.171.0'");
  EXPECT_EQ(AgentConfig::chooseCodex({slowCodex, codex}, quick), (FoundAgent{codex, "0.171.0"}));
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
}

// chooseCodex takes the first candidate that prints a numeric word, not the highest: 0.140.0 wins
// over the later 0.150.0. The non-executable file and output with no number are passed over.
TEST_F(DiscoveryTest, CodexTakesTheFirstThatPrintsAVersion) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  std::string silent = script("one/codex", "echo codex");
  std::string second = script("two/codex", "echo 'codex 0.140.0'");
  std::string third = script("three/codex", "echo 'codex 0.150.0'");
  testing::writeTextFile(path("plain/codex"), "#!/bin/sh\necho 1.0\n", 0644);  // not executable
  EXPECT_EQ(AgentConfig::chooseCodex({path("plain/codex").string(), silent, second, third}, quick),
            (FoundAgent{second, "0.140.0"}));
  EXPECT_EQ(AgentConfig::chooseCodex({silent}, quick), std::nullopt);
}

// The login shell reads the test's .profile: greeting text printed before the path is ignored, a
// shell function is no path, and a failing profile gives nothing.
TEST_F(DiscoveryTest, LoginShellLookup) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  struct Case {
    const char* name;
    std::string profile;
    std::optional<std::string> expected;
  } cases[] = {
      {"found after chatter", "echo 'Welcome back'\nPATH=\"$HOME/shellbin:$PATH\"",
       path("shellbin/claude").string()},
      {"a function is no path", "claude() { echo hi; }", std::nullopt},
      {"a failing profile", "exit 3", std::nullopt},
  };
  script("shellbin/claude", "exit 0");
  for (const auto& c : cases) {
    testing::writeTextFile(path(".profile"), c.profile + "\n");
    EXPECT_EQ(AgentConfig::shellLookup("claude", quick), c.expected) << c.name;
  }
}

// The login-shell result sits among the fixed places, followed by the npm prefix's bin and
// /usr/bin; ~/.local/bin leads the claude list but comes after the shell result for codex.
TEST_F(DiscoveryTest, CandidateOrderAddsTheLinuxPlacesAfterTheLoginShell) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  testing::writeTextFile(path(".profile"), "PATH=\"$HOME/shellbin:$PATH\"\n");
  // The ;-comment line is skipped, and ~/.npm-global/ becomes $HOME/.npm-global/bin without a
  // doubled slash.
  testing::writeTextFile(path(".npmrc"), "; npm settings\nprefix = ~/.npm-global/\n");
  script("shellbin/claude", "exit 0");
  script("shellbin/codex", "exit 0");
  std::string h = home.path().string();
  EXPECT_EQ(AgentConfig::claudeCandidates(quick),
            (std::vector<std::string>{h + "/.local/bin/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude",
                                      h + "/shellbin/claude",
                                      h + "/.npm-global/bin/claude", "/usr/bin/claude"}));
  EXPECT_EQ(AgentConfig::codexCandidates(quick),
            (std::vector<std::string>{"/opt/homebrew/bin/codex", "/usr/local/bin/codex", h + "/shellbin/codex", h + "/.local/bin/codex",
                                      h + "/.npm-global/bin/codex", "/usr/bin/codex"}));
  fs::remove(path(".npmrc"));
  EXPECT_EQ(AgentConfig::npmGlobalBin(), std::nullopt);
}

TEST_F(DiscoveryTest, FindsTheToolsInTheHome) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  claude(".local/bin/claude", "2.1.3 (Claude Code)");
  script(".local/bin/codex", "echo 'codex-cli 0.171.0'");
  EXPECT_EQ(AgentConfig::findClaude(quick), (FoundAgent{path(".local/bin/claude").string(), "2.1.3"}));
  EXPECT_EQ(AgentConfig::findCodex(quick), (FoundAgent{path(".local/bin/codex").string(), "0.171.0"}));
}

}  // namespace
}  // namespace veltrane
