/*
 * Drives one CodexServer line by line through handleLine, with no process behind it, and checks
 * which notices reach the handler and with exactly which members. The handler appends each method
 * and params to got, which is cleared before every line, so each case sees only what its own line
 * produced. All cases run in order against the same client, so a later case also shows that
 * earlier lines left nothing behind. Lines of another thread, quiet methods, unparsable lines and
 * a non-text method hand nothing on; the rest are trimmed to the members the engine reads,
 * dropping summaryIndex, turnId, a turn's items and a command's cwd.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/codex_server.h"
#include "runtime/process_pipe.h"

namespace veltrane {
namespace {

using nlohmann::json;

// Lines of `codex app-server` one after another into one client, and the
// notices it hands on. The deltas reuse the values of the line before, so
// each case must show exactly its own members: none left over from an
// earlier line, none of another thread.
TEST(CodexLinesTest, HandsOnOnlyTheFollowedNoticesWithTheMembersTheEngineReads) {
  CodexServer::Saved saved;
  // Thread th-1 is tied to a saved chat. Its notices are handed on, while the same delta for th-9
  // is dropped.
  saved.chats["th-1"] = "codex|ticket:t1";
  // The pipe is made from an empty Saved and never read; the test feeds lines to handleLine
  // itself.
  auto server = CodexServer::make(std::make_shared<ProcessPipe>(ProcessPipe::Saved{}, "test"), saved);
  std::vector<std::pair<std::string, json>> got;
  server->setOnNotification([&](const std::string& method, const json& params) { got.emplace_back(method, params); });

  struct Case {
    const char* name;
    std::string line;
    // Every notice expected from this one line, in order. An empty list means the line must hand
    // nothing on.
    std::vector<std::pair<std::string, json>> handed;
  };
  const std::string delta = "item/reasoning/summaryTextDelta";
  // The cases without an item id or without a thread follow a line that had both. They pass only
  // if no member of an earlier line is carried over. With a repeated member or method, the first
  // one wins, so the repeated-method case is still handled as a delta and not as turn/completed.
  const Case cases[] = {
      {"a delta",
       R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","turnId":"tu-1","itemId":"rs_1","delta":" the build","summaryIndex":0}})",
       {{delta, {{"threadId", "th-1"}, {"itemId", "rs_1"}, {"delta", " the build"}}}}},
      {"a longer delta, members in another order",
       R"({"params":{"delta":" fails because a header moved","itemId":"rs_1","threadId":"th-1"},"method":"item/reasoning/summaryTextDelta"})",
       {{delta, {{"threadId", "th-1"}, {"itemId", "rs_1"}, {"delta", " fails because a header moved"}}}}},
      {"a delta without an item id", R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","delta":"x"}})",
       {{delta, {{"threadId", "th-1"}, {"delta", "x"}}}}},
      {"a delta that is not a text",
       R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","itemId":"rs_1","delta":7}})",
       {{delta, {{"threadId", "th-1"}, {"itemId", "rs_1"}, {"delta", 7}}}}},
      {"a delta without a thread", R"({"method":"item/reasoning/summaryTextDelta","params":{"itemId":"rs_2","delta":"y"}})",
       {{delta, {{"itemId", "rs_2"}, {"delta", "y"}}}}},
      {"a delta without params", R"({"method":"item/reasoning/summaryTextDelta"})", {{delta, json::object()}}},
      {"a part added",
       R"({"method":"item/reasoning/summaryPartAdded","params":{"threadId":"th-1","itemId":"rs_1","summaryIndex":1}})",
       {{"item/reasoning/summaryPartAdded", {{"threadId", "th-1"}, {"itemId", "rs_1"}}}}},
      {"the first of a repeated member counts",
       R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","delta":"first","delta":"second"}})",
       {{delta, {{"threadId", "th-1"}, {"delta", "first"}}}}},
      {"the first of a repeated method counts",
       R"({"method":"item/reasoning/summaryTextDelta","method":"turn/completed","params":{"threadId":"th-1","delta":"d"}})",
       {{delta, {{"threadId", "th-1"}, {"delta", "d"}}}}},
      {"another thread's delta", R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-9","delta":"z"}})",
       {}},
      {"a quiet notice", R"({"method":"item/agentMessage/delta","params":{"threadId":"th-1","delta":"hi"}})", {}},
      {"a method that is not a text", R"({"method":7,"params":{"threadId":"th-1"}})", {}},
      {"not JSON", R"({"method":"item/reasoning/summaryTextDelta",)", {}},
      {"a turn",
       R"({"method":"turn/completed","params":{"threadId":"th-1","turn":{"id":"tu-1","status":"completed","items":[]}}})",
       {{"turn/completed", {{"threadId", "th-1"}, {"turn", {{"id", "tu-1"}, {"status", "completed"}}}}}}},
      {"an item",
       R"({"method":"item/started","params":{"threadId":"th-1","item":{"type":"commandExecution","id":"c-1","command":"make","cwd":"/x"}}})",
       {{"item/started",
         {{"threadId", "th-1"}, {"item", {{"type", "commandExecution"}, {"id", "c-1"}, {"command", "make"}}}}}}},
      {"an item the engine does not report",
       R"({"method":"item/started","params":{"threadId":"th-1","item":{"type":"agentMessage","id":"m-1"}}})", {}},
      {"a delta after all that", R"({"method":"item/reasoning/summaryTextDelta","params":{"threadId":"th-1","delta":"end"}})",
       {{delta, {{"threadId", "th-1"}, {"delta", "end"}}}}},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message, since every failure inside the loop points at the same
    // line.
    SCOPED_TRACE(c.name);
    // Without this the notices of earlier lines would sit in got and fail every later comparison.
    got.clear();
    server->handleLine(c.line);
    // nlohmann::json objects compare by content, not member order, so the reordered line matches.
    // Any extra member, such as a kept summaryIndex, makes the comparison fail.
    EXPECT_EQ(got, c.handed);
  }
}

}  // namespace
}  // namespace veltrane
