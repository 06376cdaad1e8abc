#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrane {

// An agent executable that was found: its path as listed among the
// candidates, and the version word of its "--version" output (may be empty
// for Claude, never for Codex).
struct FoundAgent {
  std::string path;
  std::string version;
  bool operator==(const FoundAgent&) const = default;
};

// Finding the installed `claude` and `codex`. Holds no state: every call
// looks at the disk and runs the candidates afresh. Every function blocks
// while it runs commands; never call them on the main thread.
namespace AgentConfig {

// The time limits of the commands a search runs, in seconds.
struct DiscoveryLimits {
  double helpSeconds = 15.0;
  double versionSeconds = 15.0;
  double shellSeconds = 10.0;
};

std::optional<FoundAgent> findClaude(const DiscoveryLimits& limits = {});
std::optional<FoundAgent> findCodex(const DiscoveryLimits& limits = {});

// The candidate paths, in the order they are tried: the fixed places, the
// login shell's answer, then the places where Linux installs put the tools
// (~/.local/bin, npm's global folder, /usr/local/bin, /usr/bin).
std::vector<std::string> claudeCandidates(const DiscoveryLimits& limits = {});
std::vector<std::string> codexCandidates(const DiscoveryLimits& limits = {});

// The choice among given candidates. Claude: executables reached through
// the same file run once, only one whose "--help" mentions "--bg" counts,
// and the greatest version wins (the earlier one on a tie). Codex: the
// first executable that prints a version.
std::optional<FoundAgent> chooseClaude(const std::vector<std::string>& candidates,
                                       const DiscoveryLimits& limits = {});
std::optional<FoundAgent> chooseCodex(const std::vector<std::string>& candidates,
                                      const DiscoveryLimits& limits = {});

// The full path the user's login shell finds for `name`, or nothing (an
// alias or a function gives nothing).
std::optional<std::string> shellLookup(const std::string& name, const DiscoveryLimits& limits = {});

// The first word of the "--version" output that begins with a number, or "".
std::string versionOf(const std::string& path, const DiscoveryLimits& limits = {});

// The folder npm installs global tools into when the user set a prefix of
// their own ("prefix" in ~/.npmrc), or nothing.
std::optional<std::string> npmGlobalBin();

}  // namespace AgentConfig
}  // namespace veltrane
