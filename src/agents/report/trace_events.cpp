/*
 * Builds the JSON trace events for tool starts, tool ends and thoughts, and the rules they rely
 * on: stripping the tool prefix, redacting arguments, extracting result text and finding the id of
 * a message a tool posted. Every string copied into an event passes through safeString, which
 * makes it valid UTF-8, hides the given secrets and then cuts it. toolStartEvent hands back an
 * OpenTool, which the caller stores and later passes to toolEndEvent for the name and start time.
 * No function keeps state; the only shared data is the constant posting table.
 */
#include "agents/report/trace_events.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "agents/report/event_time.h"
#include "agents/report/trace_text.h"

namespace veltrane::trace {
namespace {

using nlohmann::json;

// Posting operations per server tool. The second slot is empty for a tool with a single such
// operation, and isPostingOperation rejects an empty operation, so that padding never matches.
struct PostingTool {
  std::string_view name;
  std::array<std::string_view, 2> operations;
};
constexpr std::array<PostingTool, 2> kPostingTools = {{
    {"veltrane_channel", {"post", ""}},
    {"veltrane_ticket", {"comment", "work_update"}},
}};

std::string safeString(std::string_view text, size_t limit, const Secrets& secrets) {
  // Hidden before the cut, so a key cut in half is still hidden whole.
  return cutCharacters(hideSecrets(validUTF8(text), secrets), limit);
}

}  // namespace

// Strips the prefix once if present: "mcp__veltrane__veltrane_ticket" becomes "veltrane_ticket".
// Any other name is returned unchanged.
std::string displayName(std::string_view rawName) {
  if (rawName.substr(0, kToolPrefix.size()) == kToolPrefix) rawName.remove_prefix(kToolPrefix.size());
  return std::string(rawName);
}

// Lowercases ASCII letters only and looks for each word as a substring, so "X-Api-Key" counts as
// secret, and so does "max_tokens".
bool isSecretKey(std::string_view key) {
  std::string lower(key);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  for (std::string_view word : {"apikey", "api_key", "api-key", "authorization", "cookie", "credential", "password",
                                "secret", "token"})
    if (lower.find(word) != std::string::npos) return true;
  return false;
}

bool isPostingTool(std::string_view name) {
  return std::any_of(kPostingTools.begin(), kPostingTools.end(), [&](const auto& t) { return t.name == name; });
}

bool isPostingOperation(std::string_view name, std::string_view operation) {
  if (operation.empty()) return false;
  for (const auto& tool : kPostingTools)
    if (tool.name == name)
      return std::find(tool.operations.begin(), tool.operations.end(), operation) != tool.operations.end();
  return false;
}

// depth is 0 for the top value. A container nested three levels below it becomes "...", while
// strings at any depth are kept, cut to 300 characters. Numbers, booleans and null pass through
// unchanged.
json redact(const json& value, int depth, const Secrets& secrets) {
  if (value.is_string()) return safeString(value.get_ref<const std::string&>(), kStringLimit, secrets);
  if (value.is_array()) {
    if (depth > kDeepestShownLevel) return "...";
    json out = json::array();
    // Only the first 8 elements are kept; the rest are dropped without any marker.
    size_t kept = std::min(value.size(), kArrayElementsKept);
    for (size_t i = 0; i < kept; ++i) out.push_back(redact(value[i], depth + 1, secrets));
    return out;
  }
  if (value.is_object()) {
    if (depth > kDeepestShownLevel) return "...";
    // The object's own order is ascending by key already.
    json out = json::object();
    size_t kept = 0;
    // Keeps the first 16 keys. A secret key still takes one of those places, and its value is
    // replaced whatever its type, even a nested object.
    for (auto it = value.begin(); it != value.end() && kept < kObjectKeysKept; ++it, ++kept) {
      std::string key = validUTF8(it.key());
      out[key] = isSecretKey(key) ? json("[hidden]") : redact(it.value(), depth + 1, secrets);
    }
    return out;
  }
  return value;
}

json toolArgs(const std::string& name, const json& args, const Secrets& secrets) {
  // For a posting tool with a string operation, the operation is lifted out beside the redacted
  // rest: {"operation":"post","text":"hi"} gives {"operation":"post","arguments":{"text":"hi"}}.
  // Any other argument object is redacted as it stands.
  if (isPostingTool(name) && args.is_object() && !args.empty()) {
    auto op = args.find("operation");
    if (op != args.end() && op->is_string()) {
      json rest = args;
      rest.erase("operation");
      return json{{"operation", validUTF8(op->get_ref<const std::string&>())},
                  {"arguments", redact(rest, 0, secrets)}};
    }
  }
  return redact(args, 0, secrets);
}

// A string is its own text. An array of objects yields its string "text" fields joined by
// newlines, skipping elements that lack one. An object is read through its "content". Anything
// else, or an array holding a non-object, gives "". For example,
// [{"text":"a"},{"type":"image"},{"text":"b"}] gives "a\nb".
std::string resultText(const json& result) {
  if (result.is_string()) return result.get<std::string>();
  if (result.is_array()) {
    if (!std::all_of(result.begin(), result.end(), [](const json& e) { return e.is_object(); })) return "";
    std::string out;
    bool first = true;
    for (const auto& element : result) {
      auto text = element.find("text");
      if (text == element.end() || !text->is_string()) continue;
      if (!first) out += '\n';
      out += text->get_ref<const std::string&>();
      first = false;
    }
    return out;
  }
  if (result.is_object()) {
    auto content = result.find("content");
    return content == result.end() ? std::string() : resultText(*content);
  }
  return "";
}

bool isValidMessageId(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
  });
}

// A string is parsed as JSON without exceptions and searched only if it is an object or array. An
// array is searched through each element's "text", in order. An object with ok false or isError
// true has no id. Otherwise a string messageId decides at once, valid or not; failing that,
// structuredContent and then content are searched. For
// {"content":[{"text":"{\"messageId\":\"m-1\"}"}]} the result is "m-1".
std::optional<std::string> messageId(const json& result) {
  if (result.is_string()) {
    json parsed = json::parse(result.get_ref<const std::string&>(), nullptr, false);
    if (parsed.is_discarded() || !(parsed.is_object() || parsed.is_array())) return std::nullopt;
    return messageId(parsed);
  }
  if (result.is_array()) {
    if (!std::all_of(result.begin(), result.end(), [](const json& e) { return e.is_object(); })) return std::nullopt;
    for (const auto& element : result) {
      auto text = element.find("text");
      if (text == element.end()) continue;
      if (auto id = messageId(*text)) return id;
    }
    return std::nullopt;
  }
  if (result.is_object()) {
    auto ok = result.find("ok");
    if (ok != result.end() && ok->is_boolean() && !ok->get<bool>()) return std::nullopt;
    auto isError = result.find("isError");
    if (isError != result.end() && isError->is_boolean() && isError->get<bool>()) return std::nullopt;
    auto id = result.find("messageId");
    if (id != result.end() && id->is_string()) {
      const auto& text = id->get_ref<const std::string&>();
      return isValidMessageId(text) ? std::optional<std::string>(text) : std::nullopt;
    }
    for (const char* key : {"structuredContent", "content"}) {
      auto inner = result.find(key);
      if (inner == result.end()) continue;
      if (auto found = messageId(*inner)) return found;
    }
  }
  return std::nullopt;
}

std::optional<std::string> postedMessageId(std::string_view name, const std::optional<std::string>& operation,
                                           const json& result) {
  // Only a call whose recorded operation posts for that tool can yield an id, so a read-only call
  // that happens to return a messageId is ignored.
  if (!operation || !isPostingOperation(name, *operation)) return std::nullopt;
  return messageId(result);
}

// Goes through double milliseconds, so a negative span, zero and NaN all fail the same test and
// give 0; 1.9 ms truncates to 1.
int64_t durationMs(Date from, Date to) {
  double ms = std::chrono::duration<double, std::milli>(to - from).count();
  if (!(ms > 0 && ms < 1e15)) return 0;
  return static_cast<int64_t>(std::trunc(ms));
}

ToolStart toolStartEvent(const std::string& callId, std::string_view rawName, const json& args, Date at,
                         const Secrets& secrets) {
  ToolStart start;
  // The display name serves both the event and the posting check in toolArgs, so the prefix is
  // already gone when that table is consulted.
  start.open.name = validUTF8(displayName(rawName));
  if (args.is_object()) {
    auto op = args.find("operation");
    // The operation is stored as given, without UTF-8 repair, because it is only compared against
    // the posting table later.
    if (op != args.end() && op->is_string()) start.open.operation = op->get<std::string>();
  }
  start.open.startedAt = at;
  start.event = json{{"type", "tool-start"},
                     {"source", "veltrane-agent-tool-event"},
                     {"callId", validUTF8(callId)},
                     {"name", start.open.name},
                     {"args", toolArgs(start.open.name, args.is_object() ? args : json::object(), secrets)},
                     {"startedAt", eventTimeFormatter().format(at)}};
  return start;
}

json toolEndEvent(const std::string& callId, const OpenTool& open, bool failed, const json& result, Date finishedAt,
                  const Secrets& secrets) {
  json event{{"type", "tool-end"},
             {"source", "veltrane-agent-tool-event"},
             {"callId", validUTF8(callId)},
             {"name", open.name},
             {"finishedAt", eventTimeFormatter().format(finishedAt)},
             {"durationMs", durationMs(open.startedAt, finishedAt)},
             {"success", !failed},
             {"resultSummary", failed ? "Tool execution failed" : "Tool execution completed"}};
  // The cut comes before the trim.
  std::string preview = trimmedText(safeString(resultText(result), kPreviewLimit, secrets));
  // The preview key is left out when the result has no text or only whitespace.
  if (!preview.empty()) event["outputPreview"] = preview;
  return event;
}

json reasoningEvent(std::string_view text, const std::string& id, Date at, const Secrets& secrets) {
  return json{{"type", "thought"},
              {"source", "veltrane-agent-reasoning-event"},
              {"id", validUTF8(id)},
              {"message", safeString(text, kThoughtLimit, secrets)},
              {"at", eventTimeFormatter().format(at)}};
}

}  // namespace veltrane::trace
