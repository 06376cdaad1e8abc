/*
 * Checks that ClaudeLines::read turns each real-shaped stream-json line into a trimmed object
 * holding only the fields the engine reads. Fields such as cwd, session_id, usage, model and text
 * bodies are dropped. Content blocks stay at their array positions even when only their type
 * survives. Anything that is not exactly one JSON object reads as an empty result.
 */
#include <gtest/gtest.h>

#include "agents/engine/claude_lines.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Real-shaped lines of `claude -p --output-format stream-json` and what the
// engine gets of them.
TEST(ClaudeLinesTest, KeepsWhatTheEngineReadsAndBlocksInTheirPlaces) {
  // Each case pairs a raw line with the exact object read must return. The comparison is full
  // equality, so any extra kept field fails the case.
  struct Case {
    json line;
    json read;
  };
  // The same usage object goes into the assistant, message_start and result lines, so one value
  // shows usage is dropped from every kind of line.
  const json usage = {{"input_tokens", 12}, {"output_tokens", 300}, {"cache_read_input_tokens", 4000}};
  // For example, the assistant case goes in with three blocks and comes out with three. Its
  // 8000-character text block keeps only its type, so the thinking block stays at 0 and tool_use
  // stays at 2. The thinking signature is dropped, while the tool input is kept whole.
  const Case cases[] = {
      {{{"type", "system"}, {"subtype", "init"}, {"cwd", "/home/someone/project"}, {"session_id", "s-1"},
        {"tools", {"Read", "Bash"}}, {"model", "claude-sonnet-4-5"}, {"uuid", "u-1"}},
       {{"type", "system"}, {"subtype", "init"}}},
      {{{"type", "assistant"},
        {"message",
         {{"id", "msg-1"}, {"role", "assistant"}, {"model", "m"}, {"usage", usage},
          {"content",
           {{{"type", "thinking"}, {"thinking", "Looking at the build"}, {"signature", "c2ln"}},
            {{"type", "text"}, {"text", std::string(8000, 'x')}},
            {{"type", "tool_use"}, {"id", "toolu-1"}, {"name", "Bash"},
             {"input", {{"command", "make"}, {"timeout", 60000}}}}}}}},
        {"parent_tool_use_id", nullptr},
        {"session_id", "s-1"}},
       {{"type", "assistant"},
        {"message",
         {{"id", "msg-1"},
          {"content",
           {{{"type", "thinking"}, {"thinking", "Looking at the build"}},
            {{"type", "text"}},
            {{"type", "tool_use"}, {"id", "toolu-1"}, {"name", "Bash"},
             {"input", {{"command", "make"}, {"timeout", 60000}}}}}}}}}},
      {{{"type", "user"},
        {"message",
         {{"role", "user"},
          {"content",
           {{{"type", "tool_result"}, {"tool_use_id", "toolu-1"}, {"is_error", true},
             {"content", {{{"type", "text"}, {"text", "make: *** [all] Error 2"}}}}}}}}},
        {"parent_tool_use_id", "toolu-parent"},
        {"tool_use_result", {{"stdout", "long"}}}},
       {{"type", "user"},
        {"parent_tool_use_id", "toolu-parent"},
        {"message",
         {{"content",
           {{{"type", "tool_result"}, {"tool_use_id", "toolu-1"}, {"is_error", true},
             {"content", {{{"type", "text"}, {"text", "make: *** [all] Error 2"}}}}}}}}}}},
      // A prompt's own echo: its text content is not read.
      {{{"type", "user"}, {"message", {{"role", "user"}, {"content", "Please look at the build"}}}},
       {{"type", "user"}, {"message", json::object()}}},
      {{{"type", "stream_event"},
        {"event", {{"type", "message_start"}, {"message", {{"id", "msg-2"}, {"usage", usage}, {"content", json::array()}}}}},
        {"session_id", "s-1"}},
       {{"type", "stream_event"}, {"event", {{"type", "message_start"}, {"message", {{"id", "msg-2"}}}}}}},
      {{{"type", "stream_event"},
        {"event", {{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "thinking_delta"}, {"thinking", "so the header"}}}}},
        {"parent_tool_use_id", nullptr}},
       {{"type", "stream_event"},
        {"event", {{"type", "content_block_delta"}, {"index", 2}, {"delta", {{"type", "thinking_delta"}, {"thinking", "so the header"}}}}}}},
      {{{"type", "stream_event"},
        {"event", {{"type", "content_block_delta"}, {"index", 1}, {"delta", {{"type", "text_delta"}, {"text", "The build"}}}}},
        {"parent_tool_use_id", nullptr}},
       {{"type", "stream_event"}, {"event", {{"type", "content_block_delta"}, {"index", 1}}}}},
      {{{"type", "stream_event"},
        {"event", {{"type", "content_block_start"}, {"index", 1}, {"content_block", {{"type", "text"}, {"text", ""}}}}}},
       {{"type", "stream_event"}, {"event", {{"type", "content_block_start"}, {"index", 1}}}}},
      {{{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}, {"result", "long answer"},
        {"usage", usage}, {"total_cost_usd", 0.12}},
       {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true}}},
  };
  // One reader takes every case in order, as the engine reads a stream, so any state it keeps
  // between lines carries from case to case.
  ClaudeLines lines;
  for (const Case& c : cases) {
    // dump gives compact text on one line, as each line of the stream arrives.
    std::string text = c.line.dump();
    auto read = lines.read(text);
    // ASSERT stops at the first line that gives no value, since the dereference below needs one;
    // the line's text is printed to show which.
    ASSERT_TRUE(read) << text;
    EXPECT_EQ(*read, c.read) << text;
  }
  // Only JSON objects: a line that is anything else is nothing.
  for (const char* line : {"", "[1,2]", "\"text\"", "{\"type\":\"assistant\"", "not json", "{} trailing"})
    EXPECT_FALSE(lines.read(line)) << line;
}

}  // namespace
}  // namespace veltrane
