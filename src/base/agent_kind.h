#pragma once

#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// The local agent tools; the key of every per-agent table. A new kind gets
// its row in `traitsOf` and its place in `kAllAgentKinds`; code that behaves differently per kind branches with
// a `switch` that names every kind and has no default, so -Wswitch lists each
// place a new kind must be taught.
enum class AgentKind { claude, codex };

inline constexpr std::array<AgentKind, 2> kAllAgentKinds = {AgentKind::claude, AgentKind::codex};

// What is fixed about a kind.
struct AgentKindTraits {
  std::string_view id;           // in agents.json, tool calls and keyring items: "claude"
  std::string_view name;         // what a person calls the agent: "Claude"
  std::string_view product;      // the tool's product name: "Claude Code"
  std::string_view productPage;  // the tool's page on the web
};

constexpr AgentKindTraits traitsOf(AgentKind kind) {
  switch (kind) {
    case AgentKind::claude: return {"claude", "Claude", "Claude Code", "https://www.anthropic.com/claude-code"};
    case AgentKind::codex: return {"codex", "Codex", "Codex", "https://openai.com/codex/"};
  }
  std::abort();  // not one of the kinds: a value cast from outside the enumeration
}

inline std::string_view toString(AgentKind kind) { return traitsOf(kind).id; }
inline std::string agentName(AgentKind kind) { return std::string(traitsOf(kind).name); }
inline std::string productName(AgentKind kind) { return std::string(traitsOf(kind).product); }
inline std::string productPage(AgentKind kind) { return std::string(traitsOf(kind).productPage); }

inline std::optional<AgentKind> agentKindFromString(std::string_view raw) {
  for (AgentKind kind : kAllAgentKinds)
    if (raw == traitsOf(kind).id) return kind;
  return std::nullopt;
}

}  // namespace veltrane
