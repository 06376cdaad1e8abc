#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace veltrane {

// Reads the output lines of `claude -p --output-format stream-json` with
// simdjson into JSON objects that hold only the members the engine reads:
// "type", "subtype", "is_error", "parent_tool_use_id" when it is a text; of
// "event" its "type", "index", the "message" id and a thinking delta; of
// "message" its "id" and its "content" blocks, each with the members its
// block type needs (a block of another type keeps only its "type", so the
// blocks keep their places). Text, usage and everything else are passed
// over without being copied. One reader per stream, main thread only.
class ClaudeLines {
 public:
  ClaudeLines();
  ~ClaudeLines();
  ClaudeLines(const ClaudeLines&) = delete;
  ClaudeLines& operator=(const ClaudeLines&) = delete;

  // Nothing for a line that is not a JSON object.
  std::optional<nlohmann::json> read(std::string_view line);

 private:
  struct Parser;
  std::unique_ptr<Parser> parser_;
};

}  // namespace veltrane
