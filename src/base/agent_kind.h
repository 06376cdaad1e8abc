#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// The local agent tools; the key of every per-agent table.
enum class AgentKind { claude, codex };

inline constexpr std::array<AgentKind, 2> kAllAgentKinds = {AgentKind::claude, AgentKind::codex};

inline std::string_view toString(AgentKind kind) { return kind == AgentKind::claude ? "claude" : "codex"; }

inline std::optional<AgentKind> agentKindFromString(std::string_view raw) {
  if (raw == "claude") return AgentKind::claude;
  if (raw == "codex") return AgentKind::codex;
  return std::nullopt;
}

}  // namespace veltrane
