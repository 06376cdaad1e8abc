#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace veltrane {

// A Codex item as the tool step the live reporter shows: its name and input,
// or nothing for items that are not tool steps (messages, reasoning).
std::optional<std::pair<std::string, nlohmann::json>> codexToolCall(const nlohmann::json& item);

}  // namespace veltrane
