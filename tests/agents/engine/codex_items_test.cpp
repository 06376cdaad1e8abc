// Pure rules of the Codex side: item descriptions and the key fingerprint.
#include <gtest/gtest.h>

#include "agents/engine/codex_items.h"
#include "agents/engine/codex_server.h"

namespace veltrane {
namespace {

using nlohmann::json;

// The cases pin the name and input codexToolCall builds for each tool item. The command
// ["bash","-lc","ls -la"] becomes "ls -la", and an empty array becomes "". A call on the veltrane
// server is named by its tool alone, and others as server.tool. Arguments that are not an object
// become {}. A changes object gives its first key in sorted order, src/a.cpp. A changes array
// counts only entries that have a path.
TEST(CodexItems, DescribeToolStepsAndNothingElse) {
  struct Case {
    const char* item;
    const char* name;  // nullptr: not a tool step
    const char* input;
  };
  std::vector<Case> cases = {
      {R"({"type":"commandExecution","command":"make test"})", "exec", R"({"command":"make test"})"},
      {R"({"type":"commandExecution","command":["bash","-lc","ls -la"]})", "exec", R"({"command":"ls -la"})"},
      {R"({"type":"commandExecution","command":[]})", "exec", R"({"command":""})"},
      {R"({"type":"mcpToolCall","server":"veltrane","tool":"veltrane_inbox","arguments":{"limit":5}})",
       "veltrane_inbox", R"({"limit":5})"},
      {R"({"type":"mcpToolCall","server":"docs","tool":"search","arguments":"text"})", "docs.search", "{}"},
      {R"({"type":"mcpToolCall","tool":"search"})", ".search", "{}"},
      {R"({"type":"fileChange","changes":{"src/b.cpp":{},"src/a.cpp":{}}})", "edit",
       R"({"path":"src/a.cpp","files":2})"},
      {R"({"type":"fileChange","changes":[{"path":"x.txt"},{"kind":"add"},{"path":"y.txt"}]})", "edit",
       R"({"path":"x.txt","files":2})"},
      {R"({"type":"fileChange"})", "edit", R"({"path":"","files":0})"},
      {R"({"type":"webSearch","query":"simdjson"})", "web_search", R"({"query":"simdjson"})"},
      {R"({"type":"dynamicToolCall","arguments":{"a":1}})", "tool", R"({"a":1})"},
      {R"({"type":"agentMessage","text":"hi"})", nullptr, nullptr},
      {R"({"type":"reasoning"})", nullptr, nullptr},
      {R"({"type":3})", nullptr, nullptr},
      {R"({"command":"make"})", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    // Each item is parsed from its own text, so no case sees another's members.
    auto call = codexToolCall(json::parse(c.item));
    if (!c.name) {
      EXPECT_FALSE(call.has_value()) << c.item;
      continue;
    }
    // ASSERT ends the whole test here, so call is never dereferenced when it is empty.
    ASSERT_TRUE(call.has_value()) << c.item;
    EXPECT_EQ(call->first, c.name) << c.item;
    EXPECT_EQ(call->second, json::parse(c.input)) << c.item;
  }
}

TEST(CodexKeyPrint, IsFnv1aFromItsOwnStartInBase36) {
  EXPECT_EQ(keyPrint(""), "b5y91sr433b7");
  EXPECT_EQ(keyPrint("key-secret-1"), "2j1h3eq5ab9n3");
  // The turns test compares a server's saved keyPrint with keyPrint of a new key to tell that the
  // server was started for another key.
  EXPECT_NE(keyPrint("key-secret-1"), keyPrint("key-secret-2"));
}

}  // namespace
}  // namespace veltrane
