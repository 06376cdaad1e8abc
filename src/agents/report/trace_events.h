#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "runtime/date.h"

namespace veltrane::trace {

// The three kinds of trace event (tool start, tool end, thought) that the
// live reporter and the session-log readers send, and the rules that fill
// them: display names, redacted arguments, cut texts, posted message ids.
// Pure functions, safe on any thread. A tool result that is absent is a
// JSON null here.

// Every builder below also hides these texts (the key of the worker being
// reported), the token after any "Bearer" and the credential of any
// "Authorization:" header inside strings it copies (`hideSecrets`).
using Secrets = std::vector<std::string>;

inline constexpr std::string_view kToolPrefix = "mcp__veltrane__";
inline constexpr int kDeepestShownLevel = 2;
inline constexpr size_t kArrayElementsKept = 8;
inline constexpr size_t kObjectKeysKept = 16;
inline constexpr size_t kStringLimit = 300;
inline constexpr size_t kPreviewLimit = 400;
inline constexpr size_t kThoughtLimit = 4000;

// A tool call that has started and not yet ended.
struct OpenTool {
  std::string name;
  std::optional<std::string> operation;
  Date startedAt;
};

std::string displayName(std::string_view rawName);

// The keys whose values never leave this computer: api key, authorization,
// cookie, credential, password, secret, token, anywhere in the key, any case.
bool isSecretKey(std::string_view key);

// Whether `operation` of the server tool `name` posts a message.
bool isPostingTool(std::string_view name);
bool isPostingOperation(std::string_view name, std::string_view operation);

nlohmann::json redact(const nlohmann::json& value, int depth, const Secrets& secrets = {});
nlohmann::json toolArgs(const std::string& name, const nlohmann::json& args, const Secrets& secrets = {});
std::string resultText(const nlohmann::json& result);
bool isValidMessageId(std::string_view id);
std::optional<std::string> messageId(const nlohmann::json& result);
std::optional<std::string> postedMessageId(std::string_view name, const std::optional<std::string>& operation,
                                           const nlohmann::json& result);

// Whole milliseconds from `from` to `to`; 0 unless 0 < ms < 10^15.
int64_t durationMs(Date from, Date to);

struct ToolStart {
  nlohmann::json event;
  OpenTool open;  // to be kept by the caller under the call id
};
ToolStart toolStartEvent(const std::string& callId, std::string_view rawName, const nlohmann::json& args, Date at,
                         const Secrets& secrets = {});
nlohmann::json toolEndEvent(const std::string& callId, const OpenTool& open, bool failed, const nlohmann::json& result,
                            Date finishedAt, const Secrets& secrets = {});
// `text` is already trimmed and not empty.
nlohmann::json reasoningEvent(std::string_view text, const std::string& id, Date at, const Secrets& secrets = {});

// The call ids of the events that belong to a still open tool are kept when
// a posted message cuts the steps; this tells whether `event` is one of them.
template <class OpenTools>
bool belongsToOpenTool(const nlohmann::json& event, const OpenTools& openTools) {
  auto it = event.find("callId");
  return it != event.end() && it->is_string() && openTools.count(it->template get<std::string>()) > 0;
}

}  // namespace veltrane::trace
