/*
 * ClaudeStream wraps one chat's ProcessPipe. `attach` routes each output line through a
 * ClaudeLines reader into `handle`, which records the index of each content block started in the
 * current message and then calls onMessage; `send` writes one user message line. The turn counters
 * are public fields that `current` and `restoreTurns` copy to and from Saved::Turns, and the
 * to_json/from_json pairs persist them, throwing UnreadableRecord on malformed records.
 * `readBacklog` replays the output file of a process that is gone, from its saved offset, through
 * `judgeLine`, to rebuild whether our line began and how its turn ended.
 */
#include "agents/engine/claude_stream.h"

#include <fcntl.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "agents/engine/claude_lines.h"
#include "agents/engine/pipe_send.h"
#include "agents/state/agent_records.h"
#include "agents/tools/local/agent_folders.h"
#include "runtime/owned_fd.h"

namespace veltrane {

using nlohmann::json;

// `new` is used because the constructor is private and out of std::make_shared's reach; being
// shared is what lets attach take weak_from_this.
std::shared_ptr<ClaudeStream> ClaudeStream::make(std::shared_ptr<ProcessPipe> pipe, Saved saved) {
  return std::shared_ptr<ClaudeStream>(new ClaudeStream(std::move(pipe), std::move(saved)));
}

ClaudeStream::ClaudeStream(std::shared_ptr<ProcessPipe> pipe, Saved s)
    : saved(std::move(s)), lastUsed(std::chrono::steady_clock::now()), pipe_(std::move(pipe)) {}

// The pipe must not keep calling into a destroyed stream, so its line callback is cleared here.
ClaudeStream::~ClaudeStream() { pipe_->setOnLine(nullptr); }

bool ClaudeStream::isAlive() const { return pipe_->isOurs(); }

// Both times are set before the write, so lastSentAt marks the attempt even when the write fails
// and false comes back.
Task<bool> ClaudeStream::send(std::string text) {
  lastUsed = std::chrono::steady_clock::now();
  lastSentAt = lastUsed;
  json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(text)}}}};
  auto sending = sendLine(pipe_, std::move(line));
  co_return co_await sending;
}

void ClaudeStream::attach() {
  // The pipe owns the callback and the stream owns the pipe, so a strong pointer here would form a
  // cycle that keeps both alive.
  std::weak_ptr<ClaudeStream> weak = weak_from_this();
  // Lines are read with simdjson into only what the engine reads.
  pipe_->setOnLine([weak, lines = std::make_shared<ClaudeLines>()](std::string_view line) {
    auto self = weak.lock();
    if (!self) return;
    if (auto object = lines->read(line)) self->handle(*object);
  });
  // Watching starts only once the handler is in place, so no line arrives without one.
  pipe_->startWatching();
}

void ClaudeStream::handle(const json& object) {
  auto type = object.find("type");
  // Indexes are recorded only for stream_event lines, and only while messageId names a message.
  if (type != object.end() && type->is_string() && *type == "stream_event" && messageId) {
    auto event = object.find("event");
    if (event != object.end() && event->is_object()) {
      auto eventType = event->find("type");
      auto index = event->find("index");
      if (eventType != event->end() && *eventType == "content_block_start" && index != event->end() &&
          index->is_number_integer())
        lastIndexes[*messageId] = index->get<long long>();
    }
  }
  if (onMessage) {
    // The copy keeps the callable alive even if the stream, and onMessage with it, is destroyed
    // during the call.
    auto handler = onMessage;  // it may drop this stream
    handler(object);
  }
}

ClaudeStream::Saved ClaudeStream::current() const {
  Saved out = saved;
  out.pipe = pipe_->snapshot();
  Saved::Turns t;
  t.pendingInputs = pendingInputs;
  t.ourTurnOpen = ourTurnOpen;
  t.selfStartNext = selfStartNext;
  t.initSeen = initSeen;
  t.started = started;
  t.steered = steered;
  t.steeredEndFailed = steeredEndFailed;
  t.messageId = messageId;
  // Only the current message's last index is saved; indexes kept for other messages are dropped.
  if (messageId)
    if (auto found = lastIndexes.find(*messageId); found != lastIndexes.end()) t.lastIndex = found->second;
  out.turns = std::move(t);
  return out;
}

void ClaudeStream::restoreTurns(const Saved::Turns& t) {
  pendingInputs = t.pendingInputs;
  ourTurnOpen = t.ourTurnOpen;
  selfStartNext = t.selfStartNext;
  initSeen = t.initSeen;
  started = t.started;
  steered = t.steered;
  steeredEndFailed = t.steeredEndFailed;
  messageId = t.messageId;
  // All indexes are cleared, and only the current message's index is rebuilt from the save.
  lastIndexes.clear();
  if (messageId && t.lastIndex) lastIndexes[*messageId] = *t.lastIndex;
}

void to_json(json& j, const ClaudeStream::Saved::Turns& t) {
  j = json::object();
  j["pendingInputs"] = t.pendingInputs;
  j["ourTurnOpen"] = t.ourTurnOpen;
  j["selfStartNext"] = t.selfStartNext;
  j["initSeen"] = t.initSeen;
  j["started"] = t.started;
  j["steered"] = t.steered;
  if (t.steeredEndFailed) j["steeredEndFailed"] = *t.steeredEndFailed;
  if (t.messageId) j["messageId"] = *t.messageId;
  if (t.lastIndex) j["lastIndex"] = *t.lastIndex;
}

void from_json(const json& j, ClaudeStream::Saved::Turns& t) {
  if (!j.is_object()) throw UnreadableRecord("a claude stream's turns are not an object");
  // pendingInputs is required: a missing key becomes null and fails the integer check. The bound
  // of 1000000 keeps get<int> from overflowing.
  const json& pending = j.contains("pendingInputs") ? j.at("pendingInputs") : json();
  if (!pending.is_number_integer() || pending.get<long long>() < 0 || pending.get<long long>() > 1000000)
    throw UnreadableRecord("a claude stream's pendingInputs is not a count");
  ClaudeStream::Saved::Turns out;
  out.pendingInputs = pending.get<int>();
  for (auto [key, field] : {std::pair{"ourTurnOpen", &out.ourTurnOpen}, std::pair{"selfStartNext", &out.selfStartNext},
                            std::pair{"initSeen", &out.initSeen}, std::pair{"started", &out.started},
                            std::pair{"steered", &out.steered}}) {
    // A flag that is absent keeps its default of false; one that is present but not boolean
    // throws.
    if (!j.contains(key)) continue;
    if (!j.at(key).is_boolean()) throw UnreadableRecord(std::string("a claude stream's ") + key + " is not a flag");
    *field = j.at(key).get<bool>();
  }
  // For the optional fields, null reads the same as absent.
  if (j.contains("steeredEndFailed") && !j.at("steeredEndFailed").is_null()) {
    if (!j.at("steeredEndFailed").is_boolean())
      throw UnreadableRecord("a claude stream's steeredEndFailed is not a flag");
    out.steeredEndFailed = j.at("steeredEndFailed").get<bool>();
  }
  if (j.contains("messageId") && !j.at("messageId").is_null()) {
    if (!j.at("messageId").is_string()) throw UnreadableRecord("a claude stream's messageId is not a text");
    out.messageId = j.at("messageId").get<std::string>();
  }
  if (j.contains("lastIndex") && !j.at("lastIndex").is_null()) {
    if (!j.at("lastIndex").is_number_integer()) throw UnreadableRecord("a claude stream's lastIndex is not a number");
    out.lastIndex = j.at("lastIndex").get<long long>();
  }
  t = std::move(out);
}

void to_json(json& j, const ClaudeStream::Saved& saved) {
  j = json::object();
  j["pipe"] = saved.pipe;
  j["sessionId"] = saved.sessionId;
  j["signature"] = saved.signature;
  // turns and resumed are written only when set, and read back as none and false when absent.
  if (saved.turns) j["turns"] = *saved.turns;
  if (saved.resumed) j["resumed"] = true;
}

void from_json(const json& j, ClaudeStream::Saved& saved) {
  if (!j.is_object()) throw UnreadableRecord("a claude stream is not an object");
  // pipe, sessionId and signature are required; pipe's own contents are checked by
  // ProcessPipe::Saved's from_json.
  for (const char* key : {"pipe", "sessionId", "signature"})
    if (!j.contains(key)) throw UnreadableRecord(std::string("a claude stream lacks ") + key);
  if (!j.at("sessionId").is_string() || !j.at("signature").is_string())
    throw UnreadableRecord("a claude stream has a field of the wrong type");
  std::optional<ClaudeStream::Saved::Turns> turns;
  if (j.contains("turns") && !j.at("turns").is_null()) turns = j.at("turns").get<ClaudeStream::Saved::Turns>();
  bool resumed = false;
  if (j.contains("resumed") && !j.at("resumed").is_null()) {
    if (!j.at("resumed").is_boolean()) throw UnreadableRecord("a claude stream's resumed is not a flag");
    resumed = j.at("resumed").get<bool>();
  }
  // The brace order follows Saved's field order: pipe, sessionId, signature, turns, resumed.
  saved = {j.at("pipe").get<ProcessPipe::Saved>(), j.at("sessionId").get<std::string>(),
           j.at("signature").get<std::string>(), std::move(turns), resumed};
}

namespace {

// One output line of a gone claude, as the stream's turn logic reads it.
void judgeLine(std::string_view line, std::uint64_t at, std::optional<std::uint64_t> receiptsFrom, bool resumed,
               ClaudeStream::Saved::Turns& t, ClaudeStream::Backlog& out) {
  // Only claude's own "system" and "result" lines move a turn.
  if (line.find("\"system\"") == std::string_view::npos && line.find("\"result\"") == std::string_view::npos) return;
  // The parse does not throw: invalid JSON yields a discarded value that fails the object test.
  // The substring filter above only skips parsing; its false matches are parsed and dropped here.
  json object = json::parse(line, nullptr, false);
  if (!object.is_object()) return;
  auto text = [&](const char* key) -> std::string {
    auto found = object.find(key);
    return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
  };
  if (!text("parent_tool_use_id").empty()) return;  // a sub-agent's own output
  std::string type = text("type");
  if (type == "system") {
    std::string subtype = text("subtype");
    // A task notification marks the next init as one of claude's own turns.
    if (subtype == "task_notification") {
      t.selfStartNext = true;
    } else if (subtype == "init") {
      t.initSeen = true;
      // An init that follows a notification, or comes with no line pending, is claude's own turn
      // and closes ours. Otherwise, with pendingInputs at 2, it drops to 1, our turn opens, and
      // linesLeft becomes 1.
      if (t.selfStartNext || t.pendingInputs == 0) {
        t.selfStartNext = false;
        t.ourTurnOpen = false;
      } else {
        t.pendingInputs -= 1;
        t.ourTurnOpen = true;
        // A steering line's own turn: its result ends ours.
        t.steeredEndFailed.reset();
        // An init before receiptsFrom began a turn for an earlier line, not our last one, so it
        // does not count as begun.
        if (!receiptsFrom || at >= *receiptsFrom) {
          out.begun = true;
          out.linesLeft = t.pendingInputs;
        }
      }
    }
    return;
  }
  if (type != "result") return;
  // As for a live claude: a resume that ended before it began a turn could
  // not resume the session, and never had our line.
  if (resumed && !t.initSeen && !t.started && text("subtype") == "error_during_execution") return;
  bool failed = false;
  // is_error true marks a failure outright; without it, any subtype other than "success" fails,
  // and with neither the turn counts as succeeded.
  auto isError = object.find("is_error");
  if (isError != object.end() && isError->is_boolean() && isError->get<bool>())
    failed = true;
  else if (auto subtype = text("subtype"); !subtype.empty())
    failed = subtype != "success";
  bool ours = t.ourTurnOpen;
  // A result with no init seen and a line pending ends our line's turn all the same: pendingInputs
  // 1 becomes 0, and the line counts as begun.
  if (!t.initSeen && t.pendingInputs > 0) {
    t.pendingInputs -= 1;
    ours = true;
    out.begun = true;
  }
  t.ourTurnOpen = false;
  // Only a turn of ours, once our line is begun, sets endedFailed; a later such result overwrites
  // an earlier one.
  if (!ours || !out.begun) return;
  // A steering line claude never began is a message nobody answered.
  out.endedFailed = failed || t.pendingInputs > 0;
}

}  // namespace

ClaudeStream::Backlog ClaudeStream::readBacklog(const Saved& saved, std::optional<std::uint64_t> receiptsFrom,
                                                const std::filesystem::path& logsFolder) {
  Backlog out;
  Saved::Turns t;
  if (saved.turns) {
    t = *saved.turns;
  } else {
    // With no saved counters, a turn is taken as started and ours as open, so the backlog counts
    // as begun from the start.
    t.started = t.initSeen = t.ourTurnOpen = true;
  }
  // Begun already, as far as the saved counters tell.
  if (t.ourTurnOpen || t.pendingInputs == 0) out.begun = true;
  // The path comes from agent-engine.json: only our own files are read.
  if (saved.pipe.output.empty() || !AgentConfig::isInsideFolder(saved.pipe.output, logsFolder.string())) return out;
  // O_NOFOLLOW refuses a symlink as the last path part, and O_NONBLOCK keeps the open from
  // blocking on a FIFO.
  OwnedFd fd(::open(saved.pipe.output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) return out;
  std::uint64_t at = saved.pipe.read;
  // At most kBacklogLimit bytes past the saved offset are read; anything beyond is ignored.
  std::uint64_t end = saved.pipe.read + kBacklogLimit;
  std::string partial;
  // partialAt is the file offset where the current line starts; it is what judgeLine compares with
  // receiptsFrom.
  std::uint64_t partialAt = at;
  bool skipping = false;  // a line longer than the pipe takes is passed over
  std::string chunk(ProcessPipe::kChunkSize, '\0');
  while (at < end) {
    ssize_t n = ::pread(fd.get(), chunk.data(), std::min<std::uint64_t>(chunk.size(), end - at),
                        static_cast<off_t>(at));
    // End of file or a read error ends the scan; a final line with no newline is never judged.
    if (n <= 0) break;
    std::string_view data(chunk.data(), static_cast<size_t>(n));
    size_t from = 0;
    // Each complete line is judged once; a line split across chunks is assembled in `partial`
    // first.
    for (size_t nl; (nl = data.find('\n', from)) != std::string_view::npos; from = nl + 1) {
      if (!skipping) {
        partial.append(data.substr(from, nl - from));
        judgeLine(partial, partialAt, receiptsFrom, saved.resumed, t, out);
      }
      partial.clear();
      skipping = false;
      partialAt = at + nl + 1;
    }
    if (!skipping) partial.append(data.substr(from));
    // Past kMaxPartial bytes a line is dropped and skipped up to its newline, in the same way the
    // pipe treats a line too long for it.
    if (partial.size() > ProcessPipe::kMaxPartial) {
      partial.clear();
      skipping = true;
    }
    at += static_cast<std::uint64_t>(n);
  }
  // Our turn had ended with a steering line not begun, and claude wrote no
  // turn for it before it went: it took the line into the turn it ended,
  // whose end stands, as the live wait for that line's turn decides.
  if (t.steeredEndFailed && !t.ourTurnOpen && !out.endedFailed) out.endedFailed = *t.steeredEndFailed;
  return out;
}

}  // namespace veltrane
