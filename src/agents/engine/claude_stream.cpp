#include "agents/engine/claude_stream.h"

#include "agents/engine/claude_lines.h"
#include "agents/engine/pipe_send.h"
#include "agents/state/agent_records.h"

namespace veltrane {

using nlohmann::json;

std::shared_ptr<ClaudeStream> ClaudeStream::make(std::shared_ptr<AgentPipe> pipe, Saved saved) {
  return std::shared_ptr<ClaudeStream>(new ClaudeStream(std::move(pipe), std::move(saved)));
}

ClaudeStream::ClaudeStream(std::shared_ptr<AgentPipe> pipe, Saved s)
    : saved(std::move(s)), lastUsed(std::chrono::system_clock::now()), pipe_(std::move(pipe)) {}

ClaudeStream::~ClaudeStream() { pipe_->setOnLine(nullptr); }

bool ClaudeStream::isAlive() const { return AgentPipe::processIsOurs(pipe_->saved()); }

Task<bool> ClaudeStream::send(std::string text) {
  lastUsed = std::chrono::system_clock::now();
  json line = {{"type", "user"}, {"message", {{"role", "user"}, {"content", std::move(text)}}}};
  auto sending = sendLine(pipe_, std::move(line));
  co_return co_await sending;
}

void ClaudeStream::attach() {
  std::weak_ptr<ClaudeStream> weak = weak_from_this();
  // Lines are read with simdjson into only what the engine reads.
  pipe_->setOnLine([weak, lines = std::make_shared<ClaudeLines>()](std::string_view line) {
    auto self = weak.lock();
    if (!self) return;
    if (auto object = lines->read(line)) self->handle(*object);
  });
  pipe_->startWatching();
}

void ClaudeStream::handle(const json& object) {
  auto type = object.find("type");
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
    auto handler = onMessage;  // it may drop this stream
    handler(object);
  }
}

void to_json(json& j, const ClaudeStream::Saved& saved) {
  j = json::object();
  j["pipe"] = saved.pipe;
  j["sessionId"] = saved.sessionId;
  j["signature"] = saved.signature;
}

void from_json(const json& j, ClaudeStream::Saved& saved) {
  if (!j.is_object()) throw UnreadableRecord("a claude stream is not an object");
  for (const char* key : {"pipe", "sessionId", "signature"})
    if (!j.contains(key)) throw UnreadableRecord(std::string("a claude stream lacks ") + key);
  if (!j.at("sessionId").is_string() || !j.at("signature").is_string())
    throw UnreadableRecord("a claude stream has a field of the wrong type");
  saved = {j.at("pipe").get<AgentPipe::Saved>(), j.at("sessionId").get<std::string>(),
           j.at("signature").get<std::string>()};
}

}  // namespace veltrane
