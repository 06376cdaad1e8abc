/*
 * Tests how TraceFile follows an agent's JSONL session log and cuts it into posts. Each successful
 * posting tool call closes a post that holds the steps gathered since the last cut. The helpers
 * build Claude assistant and user lines, or Codex item_completed lines, and append writes them to
 * the fixture's log. readNew then takes only complete new lines, moves position forward, and keeps
 * steps that are still open in events. Other tests cover chunk boundaries, overlong lines, the
 * run's time window, finding session logs and read over several files in order.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "agents/report/event_time.h"
#include "agents/report/trace_file.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Dereferences the parse result without a check, so every literal passed here must be a valid
// event time.
Date at(std::string_view text) { return *eventTimeFormatter().parse(text); }
// The run's start for every TraceFile here: lines stamped earlier fall outside the window, and
// post durations count from it.
const Date kBegan = at("2025-03-01T10:00:00.000Z");

// Builds one Claude log line; sidechain marks a line that the cutting test expects to be left out
// of the piece.
std::string assistantLine(const std::string& uuid, const std::string& time, json blocks, bool sidechain = false) {
  return json{{"type", "assistant"}, {"isSidechain", sidechain}, {"uuid", uuid}, {"timestamp", time},
              {"message", {{"role", "assistant"}, {"content", std::move(blocks)}}}}
             .dump();
}
// Carries tool results, which are matched to their calls by tool_use_id; the fixed uuid is never
// checked.
std::string userLine(const std::string& time, json blocks) {
  return json{{"type", "user"}, {"isSidechain", false}, {"uuid", "u"}, {"timestamp", time},
              {"message", {{"role", "user"}, {"content", std::move(blocks)}}}}
      .dump();
}
json toolUse(const std::string& id, const std::string& name, json input) {
  return {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(input)}};
}
json toolResult(const std::string& id, json content, bool error = false) {
  return {{"type", "tool_result"}, {"tool_use_id", id}, {"content", std::move(content)}, {"is_error", error}};
}
// Mimics a posting tool's result: a text block whose text is itself JSON holding ok and messageId,
// and that messageId becomes the post's.
json postedContent(const std::string& id) {
  return json::array({{{"type", "text"}, {"text", json{{"ok", true}, {"messageId", id}}.dump()}}});
}
// Wraps an item in an item_completed event_msg. The optional millisecond times become the step's
// start and end; without them the line's own timestamp is used.
std::string codexLine(const std::string& time, json item, std::optional<double> startMs = std::nullopt,
                      std::optional<double> endMs = std::nullopt) {
  json payload{{"type", "item_completed"}, {"item", std::move(item)}};
  if (startMs) payload["started_at_ms"] = *startMs;
  if (endMs) payload["completed_at_ms"] = *endMs;
  return json{{"timestamp", time}, {"type", "event_msg"}, {"payload", std::move(payload)}}.dump();
}

// Appends rather than overwrites, so repeated calls grow the file the way a live log grows between
// reads.
void append(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::app) << text;
}

// Sets path directly, which skips the session-log lookup, so readNew reads log.jsonl inside the
// temporary home.
struct LogFixture {
  testing::TempHome home;
  fs::path path = home.path() / "log.jsonl";
  std::shared_ptr<TraceFile> file;
  explicit LogFixture(AgentKind kind = AgentKind::claude) {
    file = std::make_shared<TraceFile>(kind, kBegan, "/home/ann/app");
    file->sessionId = "s1";
    file->path = path.string();
  }
};

// The steps of a Claude turn that posts once: a thought, the posting call
// and its result.
std::string claudePostingTurn(const std::string& messageId, const std::string& uuid = "a1") {
  // Two newline-terminated lines: the call at one second after kBegan and its result at 3.5
  // seconds. The call id is derived from uuid, so two turns in one file need different uuids.
  return assistantLine(uuid, "2025-03-01T10:00:01.000Z",
                       json::array({{{"type", "thinking"}, {"thinking", " Let me reply. "}},
                                    toolUse("t-" + uuid, "mcp__veltrane__veltrane_channel",
                                            {{"operation", "post"}, {"conversationId", "c1"}, {"content", "hi"}})})) +
         "\n" + userLine("2025-03-01T10:00:03.500Z", json::array({toolResult("t-" + uuid, postedContent(messageId))})) +
         "\n";
}

// durationMs 3500 is the result time minus kBegan; the tool-end's 2500 is the result time minus
// the call line's time (3.5 s minus 1.0 s). The thought id is built from the line's uuid and the
// block index, and its text is trimmed. After the cut, pieceBegan moves to the result time and
// position reaches end of file.
TEST(TraceFileClaude, APostingCallCutsOnePost) {
  LogFixture f;
  append(f.path, claudePostingTurn("m1"));
  auto posts = f.file->readNew();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].messageId, "m1");
  EXPECT_EQ(posts[0].durationMs, 3500);
  ASSERT_EQ(posts[0].events.size(), 3u);
  EXPECT_EQ(posts[0].events[0]["type"], "thought");
  EXPECT_EQ(posts[0].events[0]["id"], "reasoning-a1-0");
  EXPECT_EQ(posts[0].events[0]["message"], "Let me reply.");
  EXPECT_EQ(posts[0].events[1]["name"], "veltrane_channel");
  EXPECT_EQ(posts[0].events[1]["args"]["operation"], "post");
  EXPECT_EQ(posts[0].events[2]["type"], "tool-end");
  EXPECT_EQ(posts[0].events[2]["durationMs"], 2500);
  EXPECT_TRUE(f.file->events.empty());
  EXPECT_TRUE(f.file->found.empty());
  EXPECT_EQ(f.file->pieceBegan, at("2025-03-01T10:00:03.500Z"));
  EXPECT_EQ(f.file->position, fs::file_size(f.path));
}

// The first four lines give no post. A failed posting call stays as an ordinary start and end, the
// sidechain call is dropped, and a plain-string content adds nothing, which leaves two events.
TEST(TraceFileClaude, FailedPostsSidechainsAndRunningToolsStayInThePiece) {
  LogFixture f;
  std::string t1 = "2025-03-01T10:00:01.000Z", t2 = "2025-03-01T10:00:02.000Z";
  append(f.path, assistantLine("a", t1, json::array({toolUse("p", "mcp__veltrane__veltrane_ticket", {{"operation", "comment"}})})) + "\n");
  append(f.path, userLine(t2, json::array({toolResult("p", postedContent("m1"), true)})) + "\n");
  append(f.path, assistantLine("s", t2, json::array({toolUse("side", "Bash", json::object())}), true) + "\n");
  append(f.path, json{{"type", "assistant"}, {"uuid", "x"}, {"timestamp", t2}, {"message", {{"content", "plain text"}}}}.dump() + "\n");
  EXPECT_TRUE(f.file->readNew().empty());
  EXPECT_EQ(f.file->events.size(), 2u);  // start and failed end

  // Two tools run; the posting one ends: the other's start opens the next piece.
  append(f.path, assistantLine("b", t2, json::array({{{"type", "text"}, {"text", "x"}},
                                                     {{"type", "thinking"}, {"thinking", "one"}},
                                                     toolUse("long", "Bash", {{"command", "make"}}),
                                                     {{"type", "thinking"}, {"thinking", "two"}},
                                                     toolUse("p2", "mcp__veltrane__veltrane_ticket", {{"operation", "work_update"}})})) +
                     "\n");
  append(f.path, userLine("2025-03-01T10:00:04.000Z", json::array({toolResult("p2", postedContent("m2"))})) + "\n");
  auto posts = f.file->readNew();
  ASSERT_EQ(posts.size(), 1u);
  std::vector<std::string> kinds;
  // Thoughts carry id rather than callId, hence the fallback. The text block adds nothing, thought
  // ids use block indices 1 and 3, and the unfinished long call is held back.
  for (const auto& e : posts[0].events) kinds.push_back(e["type"].get<std::string>() + ":" + e.value("callId", e.value("id", "")));
  EXPECT_EQ(kinds, (std::vector<std::string>{"tool-start:p", "tool-end:p", "thought:reasoning-b-1",
                                             "thought:reasoning-b-3", "tool-start:p2", "tool-end:p2"}));
  // Only the call that has not ended is left over, to open the next piece.
  ASSERT_EQ(f.file->events.size(), 1u);
  EXPECT_EQ(f.file->events[0]["callId"], "long");
  // 4000 is the result time minus kBegan, because no earlier cut had moved pieceBegan.
  EXPECT_EQ(posts[0].durationMs, 4000);  // from the run's start
}

TEST(TraceFileTailing, AnUnfinishedLastLineIsReadOnceWhenComplete) {
  LogFixture f;
  std::string turn = claudePostingTurn("m1");
  // Cutting 20 bytes before the end lands inside the second line, so the first line is complete
  // and the second is not.
  size_t cut = turn.size() - 20;
  append(f.path, turn.substr(0, cut));
  EXPECT_TRUE(f.file->readNew().empty());
  uint64_t firstLineEnd = turn.find('\n') + 1;
  // position stops after the last complete line, so the partial line is read again in full on a
  // later call.
  EXPECT_EQ(f.file->position, firstLineEnd);
  EXPECT_TRUE(f.file->readNew().empty());  // still unfinished
  append(f.path, turn.substr(cut));
  auto posts = f.file->readNew();
  ASSERT_EQ(posts.size(), 1u);
  // All three events arrive, so the first line's steps were kept in events across the reads.
  EXPECT_EQ(posts[0].events.size(), 3u);
  EXPECT_TRUE(f.file->readNew().empty());
}

TEST(TraceFileTailing, LinesAcrossChunksAndOverlongLines) {
  LogFixture f;
  // A line that is not a step fills the first chunk nearly; the turn's
  // first line then straddles the 1 MiB boundary.
  std::string filler = "{\"type\":\"progress\",\"pad\":\"" + std::string(TraceFile::kChunkBytes - 200, 'x') + "\"}\n";
  append(f.path, filler + claudePostingTurn("m1", "first"));
  // Longer than 16 MiB: dropped whole, and the next line is handled.
  std::string huge = "{\"type\":\"user\",\"tool_result\":\"" + std::string(TraceFile::kLongestLine, 'y') + "\"}\n";
  append(f.path, huge + claudePostingTurn("m2", "second"));
  auto posts = f.file->readNew();
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].messageId, "m1");
  EXPECT_EQ(posts[0].events.size(), 3u);
  EXPECT_EQ(posts[1].messageId, "m2");
  EXPECT_EQ(f.file->position, fs::file_size(f.path));
}

TEST(TraceFileTailing, OnlyLinesInsideTheRunsWindowWithStrictTimesCount) {
  LogFixture f;
  // Ends the window an hour after kBegan. A time equal to until is outside the window, and so is
  // any time before kBegan.
  f.file->until = at("2025-03-01T11:00:00.000Z");
  auto start = [](const std::string& id, const std::string& time) {
    return assistantLine(id, time, json::array({toolUse(id, "Bash", json::object())})) + "\n";
  };
  append(f.path, start("before", "2025-03-01T09:59:59.999Z"));
  append(f.path, start("first", "2025-03-01T10:00:00.000Z"));
  // This timestamp has no milliseconds, so it fails the strict format and the step is dropped.
  append(f.path, start("nofraction", "2025-03-01T10:30:00Z"));
  append(f.path, start("last", "2025-03-01T10:59:59.999Z"));
  append(f.path, start("until", "2025-03-01T11:00:00.000Z"));
  // These lines contain the word but are not valid JSON objects. Each is skipped, and the read
  // goes on.
  append(f.path, "not json but \"assistant\"\n[\"assistant\"]\n{\"assistant\": broken\n");
  f.file->readNew();
  std::vector<std::string> ids;
  for (const auto& e : f.file->events) ids.push_back(e["callId"]);
  // Only times inside the window with the full format count, so two of the five starts remain.
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "last"}));
}

TEST(TraceFileTailing, NoSessionOrNoLogReadsNothingAndReadRunsFilesInOrder) {
  testing::TempHome home;
  // With no sessionId, readNew returns nothing and path stays unset; an unknown id finds no log
  // either.
  auto none = std::make_shared<TraceFile>(AgentKind::codex, kBegan, "/home/ann/x");
  EXPECT_TRUE(none->readNew().empty());
  EXPECT_FALSE(none->path);
  none->sessionId = "missing";
  EXPECT_TRUE(none->readNew().empty());
  EXPECT_FALSE(none->path);

  auto one = std::make_shared<TraceFile>(AgentKind::claude, kBegan, "/home/ann/a");
  one->sessionId = "sa";
  auto two = std::make_shared<TraceFile>(AgentKind::claude, kBegan, "/home/ann/b");
  two->sessionId = "sb";
  // The folder name comes from the working directory with each "/" turned into "-", as
  // claudeProjectFolderName shows below.
  append(home.path() / ".claude/projects/-home-ann-a/sa.jsonl", claudePostingTurn("ma"));
  append(home.path() / ".claude/projects/-home-ann-b/sb.jsonl", claudePostingTurn("mb1") + claudePostingTurn("mb2", "z"));
  // read returns one result per file, in the order given, including an empty one for a file that
  // has no log.
  auto results = testing::runTask(TraceFile::read({one, none, two}));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].size(), 1u);
  EXPECT_TRUE(results[1].empty());
  ASSERT_EQ(results[2].size(), 2u);
  EXPECT_EQ(results[2][1].messageId, "mb2");
  EXPECT_TRUE(testing::runTask(TraceFile::read({})).empty());
}

TEST(SessionLogs, ClaudeLogByFolderKeyThenByScan) {
  testing::TempHome home;
  // Underscores and dots become "-" just as slashes do.
  EXPECT_EQ(claudeProjectFolderName("/home/ana/my_app.web"), "-home-ana-my-app-web");
  EXPECT_EQ(claudeProjectFolderName("/home/Ünï\xCC\x81/é"), "-home--n---");  // one "-" per character
  fs::path projects = home.path() / ".claude/projects";
  // With no project folders, nothing is found. A log in another folder is found by scanning, and
  // the keyed folder wins once it exists.
  EXPECT_FALSE(findClaudeLog("s1", "/home/ana/my_app.web"));
  append(projects / "-elsewhere/s1.jsonl", "");
  EXPECT_EQ(findClaudeLog("s1", "/home/ana/my_app.web"), (projects / "-elsewhere/s1.jsonl").string());
  append(projects / "-home-ana-my-app-web/s1.jsonl", "");
  EXPECT_EQ(findClaudeLog("s1", "/home/ana/my_app.web"), (projects / "-home-ana-my-app-web/s1.jsonl").string());
  // A session id holding path parts finds nothing, even though the file it points at exists.
  EXPECT_FALSE(findClaudeLog("../-elsewhere/s1", "/home/ann/x"));
}

TEST(SessionLogs, CodexLogAtAnyDepthByItsIdEnding) {
  testing::TempHome home;
  fs::path sessions = home.path() / ".codex/sessions";
  std::string id = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
  EXPECT_FALSE(findCodexLog(id));
  // A match needs the name to end in "-", the id and ".jsonl"; both files here miss one of those
  // parts.
  append(sessions / "2025/03/01" / ("rollout-2025-03-01T10-00-00" + id + ".jsonl"), "");  // no "-" before the id
  append(sessions / "2025/03/01" / ("rollout-2025-03-01T10-00-00-" + id + ".jsonl.bak"), "");
  EXPECT_FALSE(findCodexLog(id));
  fs::path real = sessions / "2025/03/02" / ("rollout-2025-03-02T09-00-00-" + id + ".jsonl");
  append(real, "");
  EXPECT_EQ(findCodexLog(id), real.string());
}

TEST(TraceFileCodex, ItemsBecomeSteps) {
  LogFixture f(AgentKind::codex);
  std::string t = "2025-03-01T10:00:05.000Z";
  // The item times give every step a 250 ms duration, measured between started_at_ms and
  // completed_at_ms.
  double startMs = 1740823201000.0;  // 2025-03-01T10:00:01Z
  struct Case {
    json item;
    std::string name;
    bool success;
  };
  const Case cases[] = {
      {{{"id", "e1"}, {"type", "CommandExecution"}, {"command", {"bash", "-lc", "ls"}}, {"status", "completed"}, {"exit_code", 1}}, "exec", false},
      {{{"id", "e2"}, {"type", "CommandExecution"}, {"command", {"ls"}}, {"status", "completed"}}, "exec", true},
      {{{"id", "e3"}, {"type", "CommandExecution"}, {"status", "failed"}, {"exit_code", 0}}, "exec", false},
      {{{"id", "g1"}, {"type", "McpToolCall"}, {"server", "github"}, {"tool", "create_issue"}, {"status", "completed"}}, "github.create_issue", true},
      {{{"id", "g2"}, {"type", "McpToolCall"}, {"tool", "create_issue"}, {"error", {{"message", "nope"}}}}, ".create_issue", false},
      {{{"id", "g3"}, {"type", "McpToolCall"}, {"server", "x"}, {"result", {{"isError", true}}}}, "x.tool", false},
      {{{"id", "f1"}, {"type", "FileChange"}, {"changes", {{"b.txt", {}}, {"a.txt", {}}}}, {"status", "completed"}}, "edit", true},
      {{{"id", "w1"}, {"type", "Extension"}, {"kind", "web.search"}, {"query", "weather"}}, "web_search", true},
  };
  std::string text;
  for (const auto& c : cases) text += codexLine(t, c.item, startMs, startMs + 250) + "\n";
  // An Extension of an unknown kind yields no event, and a Reasoning item yields one thought event
  // and no end event, which gives 16 + 1 + 2 events.
  text += codexLine(t, {{"id", "x"}, {"type", "Extension"}, {"kind", "other"}}) + "\n";
  text += codexLine(t, {{"id", "r1"}, {"type", "Reasoning"}, {"summary_text", {"First.", "Second."}}}, startMs) + "\n";
  text += codexLine(t, {{"id", "nt"}, {"type", "FileChange"}, {"changes", 3}}) + "\n";  // no times: the line's
  append(f.path, text);
  f.file->readNew();
  const auto& events = f.file->events;
  ASSERT_EQ(events.size(), 2 * std::size(cases) + 1 + 2);
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(events[2 * i]["name"], cases[i].name) << i;
    EXPECT_EQ(events[2 * i + 1]["success"], cases[i].success) << i;
    EXPECT_EQ(events[2 * i + 1]["durationMs"], 250) << i;
  }
  // The bash -lc wrapper is stripped from the command, and a missing command becomes an empty
  // string.
  EXPECT_EQ(events[0]["args"], (json{{"command", "ls"}}));
  EXPECT_EQ(events[4]["args"], (json{{"command", ""}}));
  EXPECT_EQ(events[9]["outputPreview"], "nope");
  // path is "a.txt", the first change key in the object's order, and files counts the changes.
  EXPECT_EQ(events[12]["args"], (json{{"path", "a.txt"}, {"files", 2}}));
  EXPECT_EQ(events[14]["args"], (json{{"query", "weather"}}));
  EXPECT_EQ(events[16]["id"], "reasoning-r1");
  // Summary parts are joined with a blank line, and "at" comes from started_at_ms.
  EXPECT_EQ(events[16]["message"], "First.\n\nSecond.");
  EXPECT_EQ(events[16]["at"], "2025-03-01T10:00:01.000Z");
  // changes is not an object here, so path is empty and files is 0. Without item times, the start
  // and end share the line's timestamp, so the duration is 0.
  EXPECT_EQ(events[17]["args"], (json{{"path", ""}, {"files", 0}}));
  EXPECT_EQ(events[18]["durationMs"], 0);
}

TEST(TraceFileCodex, AVeltranePostCutsLikeClaudes) {
  LogFixture f(AgentKind::codex);
  // A call to server "veltrane" is treated as a posting call; its result content gives the
  // messageId.
  json call{{"id", "call_1"}, {"type", "McpToolCall"}, {"server", "veltrane"}, {"tool", "veltrane_channel"},
            {"arguments", {{"operation", "post"}, {"content", "hi"}}}, {"status", "completed"},
            {"result", {{"content", postedContent("m9")}}}};
  append(f.path, codexLine("2025-03-01T10:00:02.000Z", call, 1740823201000.0, 1740823202000.0) + "\n");
  auto posts = f.file->readNew();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].messageId, "m9");
  // 2000 is completed_at_ms, two seconds after kBegan, minus kBegan; the event name drops the
  // server prefix.
  EXPECT_EQ(posts[0].durationMs, 2000);
  EXPECT_EQ(posts[0].events[0]["name"], "veltrane_channel");
}

}  // namespace
}  // namespace veltrane
