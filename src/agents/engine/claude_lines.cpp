/*
 * Turns each stream-json output line into a trimmed nlohmann::json object. A line that starts with
 * '{' is copied into a reused padded buffer and parsed by simdjson's DOM parser. `take` then
 * copies across only the chosen members, `valueOf` converts whole subtrees, and `block` trims each
 * content block by its type. The Parser sits behind a unique_ptr so simdjson stays out of the
 * header. Its buffer and parser are shared by every read of one ClaudeLines, so each read
 * overwrites what the previous one parsed.
 */
#include "agents/engine/claude_lines.h"

#include <simdjson.h>

#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

namespace veltrane {

using nlohmann::json;
using namespace simdjson;

// A reused, padded copy of each line: no allocation per line once the
// buffer has grown.
struct ClaudeLines::Parser {
  dom::parser parser;
  std::string buffer;
};

namespace {

// Converts a simdjson element recursively into json, keeping every member; it is used for whole
// values such as a tool's "input" or a result's "content". Signed and unsigned 64-bit integers
// stay apart, and a type the switch does not list becomes null.
json valueOf(dom::element element) {
  switch (element.type()) {
    case dom::element_type::OBJECT: {
      json out = json::object();
      // A key repeated in one object is assigned twice, so its last value wins.
      for (auto [key, value] : dom::object(element)) out[std::string(key)] = valueOf(value);
      return out;
    }
    case dom::element_type::ARRAY: {
      json out = json::array();
      for (auto value : dom::array(element)) out.push_back(valueOf(value));
      return out;
    }
    case dom::element_type::STRING: return std::string(std::string_view(element));
    case dom::element_type::INT64: return std::int64_t(element);
    case dom::element_type::UINT64: return std::uint64_t(element);
    case dom::element_type::DOUBLE: return double(element);
    case dom::element_type::BOOL: return bool(element);
    case dom::element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

// Copies the members named into `out`, those that are there.
template <size_t N>
void take(dom::object from, const char* const (&keys)[N], json& out) {
  // A member that is absent is skipped, so `out` gains no key for it; a member present as JSON
  // null is copied as null.
  for (const char* key : keys) {
    dom::element value;
    if (from[key].get(value) == SUCCESS) out[key] = valueOf(value);
  }
}

// A content block with what the engine reads of its type.
json block(dom::element element) {
  dom::object from;
  // A block that is not an object is copied whole rather than dropped.
  if (element.get_object().get(from) != SUCCESS) return valueOf(element);
  json out = json::object();
  std::string_view type;
  // An object without a string "type" still yields an empty object, so the array keeps one entry
  // per block.
  if (from["type"].get_string().get(type) != SUCCESS) return out;
  out["type"] = std::string(type);
  // Other types, such as "text", keep only {"type": ...}.
  if (type == "tool_use") {
    static const char* const keys[] = {"id", "name", "input"};
    take(from, keys, out);
  } else if (type == "thinking") {
    static const char* const keys[] = {"thinking"};
    take(from, keys, out);
  } else if (type == "tool_result") {
    static const char* const keys[] = {"tool_use_id", "is_error", "content"};
    take(from, keys, out);
  }
  return out;
}

}  // namespace

ClaudeLines::ClaudeLines() : parser_(std::make_unique<Parser>()) {}
ClaudeLines::~ClaudeLines() = default;

std::optional<json> ClaudeLines::read(std::string_view line) {
  // This first-byte test rejects blank lines and any output that is not a bare object, leading
  // whitespace included, before any parsing.
  if (line.empty() || line.front() != '{') return std::nullopt;
  auto& buffer = parser_->buffer;
  // simdjson needs SIMDJSON_PADDING readable bytes past the input. The buffer only grows: after a
  // 100-byte line it holds 100 + SIMDJSON_PADDING bytes, and a later 50-byte line reuses it
  // untouched.
  if (buffer.size() < line.size() + SIMDJSON_PADDING) buffer.resize(line.size() + SIMDJSON_PADDING);
  std::memcpy(buffer.data(), line.data(), line.size());
  dom::element root;
  // Passing false tells simdjson the buffer is already padded, so it parses in place without its
  // own copy. Bytes past line.size() may still hold an older, longer line, but only the given
  // length is parsed.
  if (parser_->parser.parse(buffer.data(), line.size(), false).get(root) != SUCCESS) return std::nullopt;
  dom::object object;
  // Valid JSON that is not an object, such as a bare array, also yields nothing.
  if (root.get_object().get(object) != SUCCESS) return std::nullopt;

  json out = json::object();
  static const char* const top[] = {"type", "subtype", "is_error"};
  take(object, top, out);
  // Only a sub-agent's line names its parent; null is the same as none.
  std::string_view parent;
  // Only a string parent is kept; a null or any other type leaves the key out, so readers test
  // only for its presence.
  if (object["parent_tool_use_id"].get_string().get(parent) == SUCCESS) out["parent_tool_use_id"] = std::string(parent);

  dom::object event;
  if (object["event"].get_object().get(event) == SUCCESS) {
    json e = json::object();
    static const char* const keys[] = {"type", "index"};
    take(event, keys, e);
    dom::object part;
    // Only the message's id is kept from a message-level event.
    if (event["message"].get_object().get(part) == SUCCESS) {
      json m = json::object();
      static const char* const id[] = {"id"};
      take(part, id, m);
      e["message"] = std::move(m);
    }
    // Of the deltas only thinking is read: the text and tool-input deltas
    // that make up most lines keep no more than their event type.
    std::string_view deltaType;
    // `part` is reused here for the delta object; only a thinking delta is copied.
    if (event["delta"].get_object().get(part) == SUCCESS && part["type"].get_string().get(deltaType) == SUCCESS &&
        deltaType == "thinking_delta") {
      json d = json::object();
      static const char* const delta[] = {"type", "thinking"};
      take(part, delta, d);
      e["delta"] = std::move(d);
    }
    out["event"] = std::move(e);
  }

  dom::object message;
  if (object["message"].get_object().get(message) == SUCCESS) {
    json m = json::object();
    static const char* const id[] = {"id"};
    take(message, id, m);
    dom::array content;
    if (message["content"].get_array().get(content) == SUCCESS) {
      json blocks = json::array();
      // Blocks are pushed in order, so a block's position matches the index that
      // content_block_start events give.
      for (dom::element element : content) blocks.push_back(block(element));
      m["content"] = std::move(blocks);
    }
    out["message"] = std::move(m);
  }
  return out;
}

}  // namespace veltrane
