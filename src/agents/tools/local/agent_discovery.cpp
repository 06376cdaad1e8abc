/*
 * Finds the installed claude and codex executables in two steps: build an ordered list of
 * candidate paths with no repeats, then run candidates to pick one. The list holds the fixed
 * places, the login shell's `command -v` answer, ~/.local/bin, the bin folder of npm's prefix from
 * ~/.npmrc, /usr/local/bin and /usr/bin. chooseClaude and chooseCodex keep only regular files this
 * process may execute, and run them with "--help" or "--version" through
 * AgentProcess::runBlocking, so a search blocks for as long as those commands take, up to the
 * limits' seconds each.
 */
#include "agents/tools/local/agent_discovery.h"

#include <unistd.h>

#include <filesystem>
#include <set>

#include "agents/tools/local/agent_process.h"
#include "agents/tools/rules/agent_text.h"
#include "runtime/files.h"

namespace veltrane::AgentConfig {
namespace {

namespace fs = std::filesystem;

// access with X_OK asks whether this process may run the file; a folder, a missing path or a
// broken link gives false, and the filesystem error is dropped through ec.
bool isExecutableFile(const std::string& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec) && access(path.c_str(), X_OK) == 0;
}

// The fixed places, the login shell's answer, then the Linux install places.
// Later repeats of a path are left out: they could only run the same file again.
std::vector<std::string> candidates(const std::string& name, const std::vector<std::string>& fixed,
                                    const DiscoveryLimits& limits) {
  std::string home = AgentProcess::homeFolder();
  std::vector<std::string> all = fixed;
  // The shell's answer comes after the fixed places, so a fixed place that the shell also reports
  // keeps its earlier position.
  if (auto found = shellLookup(name, limits)) all.push_back(*found);
  all.push_back(home + "/.local/bin/" + name);
  if (auto npm = npmGlobalBin()) all.push_back(*npm + "/" + name);
  all.push_back("/usr/local/bin/" + name);
  all.push_back("/usr/bin/" + name);
  std::vector<std::string> out;
  std::set<std::string> seen;
  // Only the first occurrence of each path is kept: for claude, home + "/.local/bin/claude" is
  // both a fixed place and the later Linux place, and it stays first.
  for (auto& path : all)
    if (seen.insert(path).second) out.push_back(path);
  return out;
}

}  // namespace

std::vector<std::string> claudeCandidates(const DiscoveryLimits& limits) {
  return candidates("claude",
                    {AgentProcess::homeFolder() + "/.local/bin/claude", "/opt/homebrew/bin/claude",
                     "/usr/local/bin/claude"},
                    limits);
}

std::vector<std::string> codexCandidates(const DiscoveryLimits& limits) {
  return candidates("codex", {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"}, limits);
}

// Candidates are keyed by their canonical target, or by the raw path when resolving fails, so two
// links to one file are run only once.
std::optional<FoundAgent> chooseClaude(const std::vector<std::string>& candidates, const DiscoveryLimits& limits) {
  std::optional<FoundAgent> chosen;
  std::set<std::string> met;
  for (const auto& path : candidates) {
    if (!isExecutableFile(path)) continue;
    std::error_code ec;
    auto target = fs::canonical(path, ec);
    if (!met.insert(ec ? path : target.string()).second) continue;
    auto help = AgentProcess::runBlocking(path, {"--help"}, std::nullopt, limits.helpSeconds, true);
    // Only an executable whose help output mentions "--bg" is counted; any other is skipped before
    // its version is asked.
    if (help.output.find("--bg") == std::string::npos) continue;
    std::string version = versionOf(path, limits);
    // Only a strictly greater version replaces the choice, so on equal versions the earlier
    // candidate stays; the first accepted candidate is chosen even when its version is empty.
    if (!chosen || AgentText::compareNumeric(version, chosen->version) > 0) chosen = FoundAgent{path, version};
  }
  return chosen;
}

std::optional<FoundAgent> chooseCodex(const std::vector<std::string>& candidates, const DiscoveryLimits& limits) {
  // No check for repeated targets is needed here: the loop returns at the first executable that
  // prints a version word.
  for (const auto& path : candidates) {
    if (!isExecutableFile(path)) continue;
    std::string version = versionOf(path, limits);
    if (!version.empty()) return FoundAgent{path, version};
  }
  return std::nullopt;
}

std::optional<FoundAgent> findClaude(const DiscoveryLimits& limits) {
  return chooseClaude(claudeCandidates(limits), limits);
}

std::optional<FoundAgent> findCodex(const DiscoveryLimits& limits) {
  return chooseCodex(codexCandidates(limits), limits);
}

std::optional<std::string> shellLookup(const std::string& name, const DiscoveryLimits& limits) {
  auto result =
      AgentProcess::runBlocking(AgentProcess::loginShell(), {"-lc", "command -v " + name}, std::nullopt,
                                limits.shellSeconds, true);
  if (result.status != 0) return std::nullopt;
  auto lines = AgentText::lines(result.output);
  // A profile may print text first; only the last line is the answer.
  if (lines.empty() || !lines.back().starts_with("/")) return std::nullopt;
  return lines.back();
}

std::string versionOf(const std::string& path, const DiscoveryLimits& limits) {
  auto result = AgentProcess::runBlocking(path, {"--version"}, std::nullopt, limits.versionSeconds, true);
  // Words are tried in order, so the result is the first word of the output that starts with a
  // number, and "" when none does.
  for (auto& word : AgentText::words(result.output))
    if (AgentText::startsWithNumeric(word)) return word;
  return "";
}

// Reads ~/.npmrc line by line, keeps lines of the form "prefix = value" (spaces and tabs around
// the key and value are ignored), and takes the value of the last such line.
std::optional<std::string> npmGlobalBin() {
  std::string home = AgentProcess::homeFolder();
  auto text = readFile(home + "/.npmrc");
  if (!text) return std::nullopt;
  std::optional<std::string> prefix;
  for (auto& raw : AgentText::lines(*text)) {
    auto line = AgentText::trimSpacesAndTabs(raw);
    auto eq = line.find('=');
    if (eq == std::string_view::npos || AgentText::trimSpacesAndTabs(line.substr(0, eq)) != "prefix") continue;
    std::string value(AgentText::trimSpacesAndTabs(line.substr(eq + 1)));
    // Quotes are removed only when the same quote opens and closes the value; a lone quote stays.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    // Example: "prefix = ~/.npm-global/" becomes home + "/.npm-global/", the trailing slash is
    // removed, and the result is home + "/.npm-global/bin".
    if (value.starts_with("~/")) value = home + value.substr(1);
    if (value.starts_with("${HOME}")) value = home + value.substr(7);
    if (value.starts_with("$HOME")) value = home + value.substr(5);
    prefix = value;  // the last setting wins, as npm reads it
  }
  // A prefix that is still relative after the home expansions gives nothing.
  if (!prefix || !prefix->starts_with("/")) return std::nullopt;
  while (prefix->size() > 1 && prefix->back() == '/') prefix->pop_back();
  return *prefix + "/bin";
}

}  // namespace veltrane::AgentConfig
