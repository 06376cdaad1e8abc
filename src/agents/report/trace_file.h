#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/report/trace_events.h"
#include "base/agent_kind.h"
#include "runtime/date.h"
#include "runtime/task.h"

namespace veltrane {

// One followed agent session log: where it is, how far it has been read,
// and the trace steps gathered from it since the worker's last posted
// message. The uploader owns it on the main thread and hands it to `read`,
// which tails it on a background thread; the two never touch it at once.
class TraceFile {
 public:
  using OpenTool = trace::OpenTool;

  // The steps that led to one posted message.
  struct Post {
    std::string messageId;
    std::vector<nlohmann::json> events;
    int64_t durationMs = 0;
  };

  static constexpr size_t kEventsKept = 400;
  static constexpr size_t kChunkBytes = 1 << 20;
  static constexpr size_t kLongestLine = 16 << 20;

  TraceFile(AgentKind kind, Date began, std::string folder);

  // Reads every file, one after another, in one background job; gives the
  // posts each one yielded, in the same order.
  static Task<std::vector<std::vector<Post>>> read(std::vector<std::shared_ptr<TraceFile>> files);

  // Reads what was appended since the last read, complete lines only, and
  // gives the posts found. Blocking; for the background job (and tests).
  std::vector<Post> readNew();

  // Line readers, one per log dialect; `at` is the line's time.
  void readClaudeLine(const nlohmann::json& line, Date at);
  void readCodexLine(const nlohmann::json& line, Date at);

  const AgentKind kind;
  const Date began;
  const std::string folder;
  std::optional<std::string> sessionId;
  std::optional<Date> until;
  std::optional<Date> quietSince;
  Date lastRead{};  // the distant past
  bool finished = false;
  std::optional<std::string> path;
  uint64_t position = 0;
  std::vector<nlohmann::json> events;
  std::vector<Post> found;
  std::map<std::string, OpenTool> openTools;
  Date pieceBegan;
  // The worker's own key, hidden in every step taken from the log.
  trace::Secrets secrets;

 private:
  void handleLine(std::string_view line);
  void readCodexItem(const nlohmann::json& item, Date startedAt, Date completedAt);
  void toolStarted(const std::string& callId, const std::string& name, const nlohmann::json& args, Date at);
  void toolEnded(const std::string& callId, bool failed, const nlohmann::json& result, Date at);
  void addThought(const std::string& text, const std::string& id, Date at);
  void append(nlohmann::json event);
};

// A log line's "timestamp" read with the shared event time format.
std::optional<Date> eventDate(const nlohmann::json& value);
// Milliseconds since 1970 as a date; nothing for what is not a number.
std::optional<Date> dateFromMilliseconds(const nlohmann::json& value);

// The session's log under ~/.claude/projects: first in the folder named
// after the working folder, else in the first project folder that has it.
std::optional<std::string> findClaudeLog(const std::string& sessionId, const std::string& folder);
// The first file below ~/.codex/sessions whose path ends in "-<id>.jsonl".
std::optional<std::string> findCodexLog(const std::string& sessionId);
// The project folder name Claude uses for a working folder.
std::string claudeProjectFolderName(std::string_view folder);

}  // namespace veltrane
