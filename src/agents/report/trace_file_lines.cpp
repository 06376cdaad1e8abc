// The two session-log dialects, turned into trace steps and cut into one
// post per message the agent posted.
#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "agents/report/trace_file.h"
#include "agents/report/trace_text.h"
#include "runtime/files.h"

namespace veltrane {
namespace {

using nlohmann::json;

// The string at key, or nothing if the key is absent or holds another type.
std::optional<std::string> stringAt(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A pointer into object, valid only while object lives; null when the key is absent.
const json* valueAt(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A copy of the value, or JSON null when the key is absent, matching the rule that an absent
// result is null.
json valueOrNull(const json& object, const char* key) {
  const json* v = valueAt(object, key);
  return v ? *v : json();
}

}  // namespace

std::optional<Date> dateFromMilliseconds(const json& value) {
  if (!value.is_number()) return std::nullopt;
  double ms = value.get<double>();
  // Non-finite values and anything beyond 10^15 ms are rejected before multiplying, so the
  // microsecond count cannot overflow; 1700000000000.25 ms becomes 1700000000000250 µs.
  if (!std::isfinite(ms) || std::abs(ms) > 1e15) return std::nullopt;
  // Whole microseconds, so that 250 ms between two such times stays 250.
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(std::llround(ms * 1000))));
}

void TraceFile::append(json event) {
  events.push_back(std::move(event));
  // Keeps only the newest 400 steps; adding a 401st drops the oldest.
  if (events.size() > kEventsKept) events.erase(events.begin(), events.end() - kEventsKept);
}

void TraceFile::addThought(const std::string& text, const std::string& id, Date at) {
  std::string trimmed = trimmedText(text);
  // Whitespace-only thoughts add no event, and reasoningEvent receives the trimmed text it
  // requires.
  if (trimmed.empty()) return;
  append(trace::reasoningEvent(trimmed, id, at, secrets));
}

void TraceFile::toolStarted(const std::string& callId, const std::string& name, const json& args, Date at) {
  auto start = trace::toolStartEvent(callId, name, args, at, secrets);
  // A repeated call id replaces the earlier open entry.
  openTools[callId] = start.open;
  append(std::move(start.event));
}

void TraceFile::toolEnded(const std::string& callId, bool failed, const json& result, Date at) {
  auto open = openTools.find(callId);
  // An end without a recorded start is ignored, for example one whose start line came before
  // began.
  if (open == openTools.end()) return;
  OpenTool tool = open->second;
  // The tool is removed before the split below, so its own start and end events go into the post
  // rather than into the carried-over steps.
  openTools.erase(open);
  append(trace::toolEndEvent(callId, tool, failed, result, at, secrets));
  // A failed call never cuts a post, even a posting one.
  if (failed) return;
  auto messageId = trace::postedMessageId(tool.name, tool.operation, result);
  if (!messageId) return;
  Post post;
  post.messageId = *messageId;
  std::vector<json> next;
  // Steps of tools that are still open carry over to the next piece; everything else, in order,
  // forms this post.
  for (auto& event : events) {
    if (trace::belongsToOpenTool(event, openTools))
      next.push_back(std::move(event));
    else
      post.events.push_back(std::move(event));
  }
  // The post spans from the previous cut (or the session start) to this tool's end, which becomes
  // the next piece's start.
  post.durationMs = trace::durationMs(pieceBegan, at);
  found.push_back(std::move(post));
  events = std::move(next);
  pieceBegan = at;
}

void TraceFile::readClaudeLine(const json& line, Date at) {
  // Sidechain lines are skipped entirely.
  if (const json* side = valueAt(line, "isSidechain"); side && side->is_boolean() && side->get<bool>()) return;
  const json* message = valueAt(line, "message");
  if (!message || !message->is_object()) return;
  // The content must be an array of objects only; a single block of another type drops the whole
  // line.
  const json* content = valueAt(*message, "content");
  if (!content || !content->is_array() ||
      !std::all_of(content->begin(), content->end(), [](const json& b) { return b.is_object(); }))
    return;
  auto type = stringAt(line, "type");
  if (!type) return;
  if (*type == "assistant") {
    // Without a uuid a random one is used, and the block index keeps several thoughts of one line
    // apart, as in reasoning-<uuid>-0.
    std::string uuid = stringAt(line, "uuid").value_or(randomUUID());
    for (size_t index = 0; index < content->size(); ++index) {
      const json& block = (*content)[index];
      auto blockType = stringAt(block, "type");
      if (blockType == "thinking") {
        addThought(stringAt(block, "thinking").value_or(""), "reasoning-" + uuid + "-" + std::to_string(index), at);
      } else if (blockType == "tool_use") {
        auto id = stringAt(block, "id");
        auto name = stringAt(block, "name");
        if (!id || !name) continue;
        const json* input = valueAt(block, "input");
        // A missing or non-object input starts the tool with empty arguments.
        toolStarted(*id, *name, input && input->is_object() ? *input : json::object(), at);
      }
    }
  } else if (*type == "user") {
    for (const json& block : *content) {
      if (stringAt(block, "type") != "tool_result") continue;
      auto id = stringAt(block, "tool_use_id");
      if (!id) continue;
      const json* isError = valueAt(block, "is_error");
      bool failed = isError && isError->is_boolean() && isError->get<bool>();
      // is_error counts only when it is a true boolean; a missing content becomes a null result.
      toolEnded(*id, failed, valueOrNull(block, "content"), at);
    }
  }
}

void TraceFile::readCodexLine(const json& line, Date at) {
  const json* payload = valueAt(line, "payload");
  if (!payload || !payload->is_object() || stringAt(*payload, "type") != "item_completed") return;
  const json* item = valueAt(*payload, "item");
  if (!item || !item->is_object()) return;
  // The item's own millisecond times are preferred; a missing or unusable one falls back to the
  // line's timestamp.
  auto startedAt = dateFromMilliseconds(valueOrNull(*payload, "started_at_ms")).value_or(at);
  auto completedAt = dateFromMilliseconds(valueOrNull(*payload, "completed_at_ms")).value_or(at);
  readCodexItem(*item, startedAt, completedAt);
}

void TraceFile::readCodexItem(const json& item, Date startedAt, Date completedAt) {
  // Each completed item gives a start and an end at once; without an id, a random call id pairs
  // the two.
  std::string callId = stringAt(item, "id").value_or(randomUUID());
  auto status = stringAt(item, "status");
  auto type = stringAt(item, "type");
  if (item.empty() || !type) return;
  bool statusFailed = status == "failed";
  std::string name;
  json args;
  bool failed = statusFailed;
  json result;
  if (*type == "Reasoning") {
    std::string text;
    // Summary parts are joined by a blank line, and only when every part is a string; otherwise
    // the text stays empty and addThought drops it.
    const json* summary = valueAt(item, "summary_text");
    if (summary && summary->is_array() &&
        std::all_of(summary->begin(), summary->end(), [](const json& s) { return s.is_string(); })) {
      for (size_t i = 0; i < summary->size(); ++i) {
        if (i) text += "\n\n";
        text += (*summary)[i].get_ref<const std::string&>();
      }
    }
    addThought(text, "reasoning-" + callId, startedAt);
    return;
  } else if (*type == "CommandExecution") {
    name = "exec";
    std::string command;
    const json* parts = valueAt(item, "command");
    // Only the last element of the command array is shown: ["sh","-c","ls"] gives "ls".
    if (parts && parts->is_array() && !parts->empty() &&
        std::all_of(parts->begin(), parts->end(), [](const json& s) { return s.is_string(); }))
      command = parts->back().get<std::string>();
    args = json{{"command", command}};
    // A non-zero integer exit code fails the command even when its status is not "failed".
    if (!statusFailed) {
      const json* exit = valueAt(item, "exit_code");
      failed = exit && exit->is_number_integer() && exit->get<int64_t>() != 0;
    }
    result = valueOrNull(item, "aggregated_output");
  } else if (*type == "McpToolCall") {
    std::string tool = stringAt(item, "tool").value_or("tool");
    auto server = stringAt(item, "server");
    // Tools of the veltrane server keep their bare name, so the posting table matches them. Others
    // become server.tool, such as fs.read, or ".tool" when there is no server.
    name = server == "veltrane" ? tool : server.value_or("") + "." + tool;
    const json* arguments = valueAt(item, "arguments");
    args = arguments && arguments->is_object() ? *arguments : json::object();
    const json* error = valueAt(item, "error");
    const json* outcome = valueAt(item, "result");
    bool errorWithMessage = error && error->is_object() && error->contains("message");
    const json* isError = outcome && outcome->is_object() ? valueAt(*outcome, "isError") : nullptr;
    // An outcome marked isError fails the call too. The result is the outcome object, otherwise
    // the error message.
    failed = statusFailed || errorWithMessage || (isError && isError->is_boolean() && isError->get<bool>());
    if (outcome && outcome->is_object())
      result = *outcome;
    else if (errorWithMessage)
      result = (*error)["message"];
  } else if (*type == "FileChange") {
    name = "edit";
    const json* changes = valueAt(item, "changes");
    // The path shown is the first changed path in key order, with the number of changed files
    // beside it.
    bool any = changes && changes->is_object() && !changes->empty();
    args = json{{"path", any ? changes->begin().key() : std::string()},
                {"files", changes && changes->is_object() ? changes->size() : 0}};
    result = valueOrNull(item, "stderr");
  } else if (*type == "Extension" && stringAt(item, "kind") == "web.search") {
    name = "web_search";
    args = json{{"query", stringAt(item, "query").value_or("")}};
  } else {
    // Any other item type adds no step.
    return;
  }
  toolStarted(callId, name, args, startedAt);
  toolEnded(callId, failed, result, completedAt);
}

}  // namespace veltrane
