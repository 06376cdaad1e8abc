#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/agent_kind.h"

namespace veltrane {

// One model of an agent tool: the identifier handed to the agent, the name
// shown, and the thinking efforts it accepts in the order they are offered.
struct AgentModelChoice {
  std::string id;
  std::string title;
  std::vector<std::string> efforts;
  bool operator==(const AgentModelChoice&) const = default;
};

namespace AgentConfig {

// The agent's own default model and effort, from its settings.
struct CurrentChoice {
  std::optional<std::string> model;
  std::optional<std::string> effort;
  bool operator==(const CurrentChoice&) const = default;
};

// Claude's fixed table; Codex's from its model cache (~/.codex/models_cache.json),
// read again only when the file's modification time changes.
std::vector<AgentModelChoice> models(AgentKind kind);

// Claude: "model" and "effortLevel" of ~/.claude/settings.json. Codex: the
// top-level "model" and "model_reasoning_effort" of ~/.codex/config.toml.
CurrentChoice currentChoice(AgentKind kind);

// The value of `key` at the top level of a TOML text (before the first
// table), or nothing.
std::optional<std::string> topLevelValue(const std::string& key, const std::string& toml);

// The model with exactly this identifier; for Claude also the first model
// whose identifier occurs in the lower-cased one ("claude-opus-4" finds Opus).
std::optional<AgentModelChoice> modelChoice(AgentKind kind, const std::string& model);

// The efforts to offer for `model`, else for the agent's own default model.
std::vector<std::string> efforts(AgentKind kind, const std::optional<std::string>& model);

// "Opus · Extra high", "Default model", ...
std::string shortLabel(AgentKind kind, const std::optional<std::string>& model,
                       const std::optional<std::string>& effort);
// "Opus with extra high thinking", "The default model", ...
std::string longTitle(AgentKind kind, const std::optional<std::string>& model,
                      const std::optional<std::string>& effort);

// "xhigh" -> "Extra high", "medium" -> "Medium".
std::string effortTitle(const std::string& effort);

}  // namespace AgentConfig
}  // namespace veltrane
