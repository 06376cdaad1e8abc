#include <gtest/gtest.h>

#include "agents/report/event_time.h"
#include "agents/report/trace_events.h"
#include "agents/report/trace_text.h"
#include "runtime/text_cut.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

Date at(std::string_view text) { return *eventTimeFormatter().parse(text); }

TEST(EventTime, WritesUTCWithThreeDigitsAndParsesItsOwnForm) {
  Date date = at("2025-01-31T08:15:42.250Z");
  EXPECT_EQ(eventTimeFormatter().format(date), "2025-01-31T08:15:42.250Z");
  EXPECT_EQ(eventTimeFormatter().format(date + 999us), "2025-01-31T08:15:42.250Z");  // truncated
  EXPECT_EQ(eventTimeFormatter().format(Date{} - 1ms), "1969-12-31T23:59:59.999Z");
  EXPECT_EQ(eventTimeFormatter().format(at("2024-02-29T23:00:00.5+02:00")), "2024-02-29T21:00:00.500Z");
  EXPECT_EQ(eventTimeFormatter().format(at("2025-09-03T12:34:56.123456Z")), "2025-09-03T12:34:56.123Z");
}

TEST(EventTime, ParsingIsStrict) {
  for (const char* bad : {"2025-01-31T08:15:42Z", "2025-01-31T08:15:42.Z", "2025-01-31 08:15:42.250Z",
                          "2025-01-31T08:15:42.250", "2025-01-31T08:15:42.250z", "2025-02-30T08:15:42.250Z",
                          "2023-02-29T00:00:00.000Z", "2025-13-01T00:00:00.000Z", "2025-01-31T24:00:00.000Z",
                          "2025-01-31T08:15:42.250Z ", " 2025-01-31T08:15:42.250Z", "2025-01-31T08:15:42.250+0200",
                          "2025-01-31T08:15:42.1234567890Z", ""})
    EXPECT_FALSE(eventTimeFormatter().parse(bad)) << bad;
}

TEST(TraceText, CutsByCharactersNeverInsideOne) {
  struct Case {
    std::string text;
    size_t limit;
    std::string expected;
  };
  std::string e301(301, 'e');
  std::string twoByte;
  for (int i = 0; i < 200; ++i) twoByte += "é";
  std::string combining;  // "e" + COMBINING ACUTE: 3 bytes, one character
  for (int i = 0; i < 5; ++i) combining += "e\xCC\x81";
  const Case cases[] = {
      {e301, 300, std::string(300, 'e')},
      {twoByte, 300, twoByte},  // 400 bytes but 200 characters: whole
      {combining, 4, combining.substr(0, 12)},
      {"👍🏽👍🏽", 1, "👍🏽"},                                   // emoji with its skin tone
      {"🇫🇷🇩🇪x", 1, "🇫🇷"},                                     // a flag is two regional indicators
      {"👩‍💻ab", 2, "👩‍💻a"},                                      // a joined sequence
      {"a\xFF" "bcdef", 3, "a\xEF\xBF\xBD" "b"},  // invalid bytes become U+FFFD
      {"\u1100\u1161\u11A8\u1100\u1161", 1, "\u1100\u1161\u11A8"},  // a syllable spelt in jamo
      {"\u0600\u0661\u0662", 1, "\u0600\u0661"},                     // a prepended sign stays with what follows
  };
  for (const auto& c : cases) EXPECT_EQ(cutCharacters(c.text, c.limit), c.expected) << c.text;
}

// Text that arrives in pieces is cut where the whole text would be, wherever
// the pieces begin and end.
TEST(TraceText, AStreamIsCutWhereTheWholeTextIsWhereverThePiecesSplit) {
  const std::string texts[] = {
      "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA\U0001F1EF\U0001F1F5",
      "\u1100\u1161\u11A8\u1100\u1100\u1161\uAC00\u11A8",
      "\U0001F469\u200D\U0001F4BB\U0001F44D\U0001F3FDe\u0301\u0323\r\nx",
      "\u0600\u0661ab\u0600\u0662",
  };
  for (const auto& text : texts) {
    size_t count = text::characterCount(text);
    for (size_t limit = 0; limit <= count; ++limit) {
      std::string expected = cutCharacters(text, limit);
      // Every split into two pieces at a code point boundary, and one piece per code point.
      for (size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) continue;
        CharacterCut cut(limit);
        std::string first = text.substr(0, at), second = text.substr(at);
        size_t taken = cut.take(first);
        std::string kept = first.substr(0, taken);
        if (taken == first.size()) kept += second.substr(0, cut.take(second));
        EXPECT_EQ(kept, expected) << text << " split at " << at << ", limit " << limit;
      }
      CharacterCut cut(limit);
      std::string kept;
      for (size_t at = 0; at < text.size() && !cut.full();) {
        size_t next = at + 1;
        while (next < text.size() && (static_cast<unsigned char>(text[next]) & 0xC0) == 0x80) ++next;
        std::string piece = text.substr(at, next - at);
        kept += piece.substr(0, cut.take(piece));
        at = next;
      }
      EXPECT_EQ(kept, expected) << text << " by code points, limit " << limit;
    }
  }
}

TEST(TraceText, TrimsUnicodeBlanksAndHidesKeysAndBearerTokens) {
  EXPECT_EQ(trimmedText(" \n\t\u00A0hello world\u2003\r\n"), "hello world");
  EXPECT_EQ(trimmedText(" \n "), "");
  const std::vector<std::string> key{"vk_live_SECRET123"};
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {"curl -H 'Authorization: Bearer abc.DEF-123_x=' https://x", "curl -H 'Authorization: Bearer [hidden]' https://x"},
      {"export VELTRANE_WORKER_AUTH=\"bearer   tok/en+1\"", "export VELTRANE_WORKER_AUTH=\"bearer   [hidden]\""},
      {"key vk_live_SECRET123 and again vk_live_SECRET123", "key [hidden] and again [hidden]"},
      {"Bearer vk_live_SECRET123", "Bearer [hidden]"},
      {"unbearer token stays; Bearer", "unbearer token stays; Bearer"},
      {"a: Bearer t1, b: BEARER\tt2; bear and Bearer ", "a: Bearer [hidden], b: BEARER\t[hidden]; bear and Bearer "},
      {"Bearer x", "Bearer [hidden]"},
      {std::string("Bearer \0tail", 12), std::string("Bearer \0tail", 12)},  // a NUL is no token byte
  };
  for (const auto& c : cases) EXPECT_EQ(hideSecrets(c.text, key), c.expected);
}

TEST(TraceEvents, RedactionHidesSecretKeysAndBoundsSize) {
  json args = {{"apiKey", {{"nested", 1}}},
               {"Authorization", "Bearer x"},
               {"note", "tokenize"},
               {"SESSION_COOKIE", 5},
               {"db_password", nullptr},
               {"list", json::array({1, 2, 3, 4, 5, 6, 7, 8, 9, 10})},
               {"a", {{"b", {{"c", {{"d", 1}}}, {"s", "kept"}, {"arr", json::array({1})}}}}},
               {"long", std::string(301, 'x')}};
  json out = trace::redact(args, 0);
  EXPECT_EQ(out["apiKey"], "[hidden]");
  EXPECT_EQ(out["Authorization"], "[hidden]");
  EXPECT_EQ(out["SESSION_COOKIE"], "[hidden]");
  EXPECT_EQ(out["db_password"], "[hidden]");
  EXPECT_EQ(out["note"], "tokenize");  // the key decides, not the value
  EXPECT_EQ(out["list"], json::array({1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(out["a"]["b"]["c"], "...");
  EXPECT_EQ(out["a"]["b"]["s"], "kept");
  EXPECT_EQ(out["a"]["b"]["arr"], "...");
  EXPECT_EQ(out["long"], std::string(300, 'x'));

  json wide = json::object();
  for (int i = 0; i < 20; ++i) wide["k" + std::string(1, static_cast<char>('a' + i))] = i;
  json kept = trace::redact(wide, 0);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_TRUE(kept.contains("ka"));
  EXPECT_TRUE(kept.contains("kp"));
  EXPECT_FALSE(kept.contains("kq"));
}

TEST(TraceEvents, TheWorkerKeyNeverLeavesInArgumentsPreviewsOrThoughts) {
  const trace::Secrets secrets{"wk_0123456789abcdef"};
  json args = {{"command", "curl -H \"Authorization: Bearer wk_0123456789abcdef\" " + std::string(290, 'p') +
                               " wk_0123456789abcdef"},
               {"env", {{"X", "prefix wk_0123456789abcdef"}}}};
  auto start = trace::toolStartEvent("c1", "Bash", args, at("2025-01-01T00:00:00.000Z"), secrets);
  std::string dumped = start.event.dump();
  EXPECT_EQ(dumped.find("wk_0123"), std::string::npos) << dumped;
  EXPECT_EQ(start.event["args"]["env"]["X"], "prefix [hidden]");
  EXPECT_NE(start.event["args"]["command"].get<std::string>().find("Bearer [hidden]"), std::string::npos);

  json end = trace::toolEndEvent("c1", start.open, false, "out: Bearer abcdef wk_0123456789abcdef",
                                 at("2025-01-01T00:00:01.000Z"), secrets);
  EXPECT_EQ(end["outputPreview"], "out: Bearer [hidden] [hidden]");
  json thought = trace::reasoningEvent("the key is wk_0123456789abcdef", "reasoning-1", Date{}, secrets);
  EXPECT_EQ(thought["message"], "the key is [hidden]");
}

// A key that begins inside a text's limit and ends beyond it is hidden
// before the text is cut: no first part of it is left at the end.
TEST(TraceEvents, AKeyAcrossATextsLimitLeavesNoPartOfItBehind) {
  const std::string key = "wk_0123456789abcdef";
  const trace::Secrets secrets{key};
  Date start = at("2025-01-01T00:00:00.000Z");
  trace::OpenTool open{"Bash", std::nullopt, start};
  // The key begins a few characters before each limit.
  auto across = [&](size_t limit) { return std::string(limit - 6, 'p') + " " + key + " tail"; };
  struct Case {
    const char* what;
    std::string shown;
  } cases[] = {
      {"an argument", trace::toolStartEvent("c", "Bash", json{{"command", across(trace::kStringLimit)}}, start, secrets)
                          .event["args"]["command"]},
      {"an output preview", trace::toolEndEvent("c", open, false, across(trace::kPreviewLimit), start, secrets)["outputPreview"]},
      {"a thought", trace::reasoningEvent(across(trace::kThoughtLimit), "r", start, secrets)["message"]},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.shown.find("wk_"), std::string::npos) << c.what << ": ..." << c.shown.substr(c.shown.size() - 20);
    EXPECT_TRUE(c.shown.ends_with(" [hidd")) << c.what << ": ..." << c.shown.substr(c.shown.size() - 20);
  }
}

TEST(TraceEvents, PostingToolArgumentsKeepTheOperationApart) {
  json args = {{"operation", "post"}, {"conversationId", "c1"}, {"content", "hi"}};
  auto start = trace::toolStartEvent("call-1", "mcp__veltrane__veltrane_channel", args, at("2025-01-01T00:00:00.000Z"));
  EXPECT_EQ(start.event["name"], "veltrane_channel");
  EXPECT_EQ(start.event["type"], "tool-start");
  EXPECT_EQ(start.event["source"], "veltrane-agent-tool-event");
  EXPECT_EQ(start.event["startedAt"], "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(start.event["args"], (json{{"operation", "post"}, {"arguments", {{"content", "hi"}, {"conversationId", "c1"}}}}));
  EXPECT_EQ(start.open.operation, "post");

  // A reading operation is restructured the same way but never posts.
  json read = {{"operation", "read"}, {"conversationId", "c1"}};
  EXPECT_EQ(trace::toolArgs("veltrane_channel", read), (json{{"operation", "read"}, {"arguments", {{"conversationId", "c1"}}}}));
  json posted = {{"structuredContent", {{"ok", true}, {"messageId", "m1"}}}};
  EXPECT_FALSE(trace::postedMessageId("veltrane_channel", "read", posted));
  EXPECT_EQ(trace::postedMessageId("veltrane_channel", "post", posted), "m1");
  EXPECT_EQ(trace::postedMessageId("veltrane_ticket", "work_update", posted), "m1");
  EXPECT_FALSE(trace::postedMessageId("veltrane_ticket", "post", posted));
  EXPECT_FALSE(trace::postedMessageId("veltrane_ticket", std::nullopt, posted));
  // Other tools, or no operation string: plain redaction.
  EXPECT_EQ(trace::toolArgs("Bash", args)["operation"], "post");
  EXPECT_EQ(trace::toolArgs("veltrane_ticket", json{{"operation", 3}}), (json{{"operation", 3}}));
  EXPECT_EQ(trace::displayName("mcp__other__x"), "mcp__other__x");
}

TEST(TraceEvents, MessageIdIsFoundWhereTheServerPutsIt) {
  std::string sixtyFive(65, 'a');
  struct Case {
    const char* what;
    json result;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"structured", {{"structuredContent", {{"ok", true}, {"messageId", "msg_1-A"}}}}, "msg_1-A"},
      {"text item", {{"content", json::array({{{"type", "text"}, {"text", R"({"messageId":"m2"})"}}})}}, "m2"},
      {"second text item", json::array({{{"text", "not json"}}, {{"text", R"({"messageId":"m3"})"}}}), "m3"},
      {"isError", {{"isError", true}, {"messageId", "m4"}}, std::nullopt},
      {"ok false", {{"ok", false}, {"structuredContent", {{"messageId", "m5"}}}}, std::nullopt},
      {"space", {{"messageId", "has space"}}, std::nullopt},
      {"65 characters", {{"messageId", sixtyFive}}, std::nullopt},
      {"invalid id stops the search", {{"messageId", "bad id"}, {"structuredContent", {{"messageId", "m6"}}}}, std::nullopt},
      {"number is skipped", {{"messageId", 7}, {"content", json::array({{{"text", R"({"messageId":"m7"})"}}})}}, "m7"},
      {"fragment text", "\"m8\"", std::nullopt},
      {"mixed array", json::array({{{"text", R"({"messageId":"m9"})"}}, 1}), std::nullopt},
      {"none", json(), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(trace::messageId(c.result), c.expected) << c.what;
  EXPECT_TRUE(trace::isValidMessageId(std::string(64, 'z')));
}

TEST(TraceEvents, ToolEndPreviewAndDuration) {
  Date start = at("2025-01-01T00:00:00.000Z");
  trace::OpenTool open{"Bash", std::nullopt, start};
  json two = {{"content", json::array({{{"text", "one"}}, {{"type", "image"}}, {{"text", "two"}}})}};
  json end = trace::toolEndEvent("c", open, false, two, start + 1500ms);
  EXPECT_EQ(end["outputPreview"], "one\ntwo");
  EXPECT_EQ(end["durationMs"], 1500);
  EXPECT_EQ(end["success"], true);
  EXPECT_EQ(end["resultSummary"], "Tool execution completed");
  EXPECT_EQ(end["finishedAt"], "2025-01-01T00:00:01.500Z");

  json failed = trace::toolEndEvent("c", open, true, 42, start);
  EXPECT_FALSE(failed.contains("outputPreview"));
  EXPECT_EQ(failed["resultSummary"], "Tool execution failed");
  EXPECT_EQ(failed["durationMs"], 0);
  EXPECT_EQ(trace::toolEndEvent("c", open, false, json(), start - 5s)["durationMs"], 0);  // clock went back

  // Cut to 400 characters first, then trimmed.
  std::string padded = "  " + std::string(398, 'x') + "   tail";
  EXPECT_EQ(trace::toolEndEvent("c", open, false, padded, start)["outputPreview"], std::string(398, 'x'));
  std::string blank(500, ' ');
  EXPECT_FALSE(trace::toolEndEvent("c", open, false, blank, start).contains("outputPreview"));

  json thought = trace::reasoningEvent(std::string(4001, 't'), "reasoning-x", start);
  EXPECT_EQ(thought["message"].get<std::string>().size(), 4000u);
  EXPECT_EQ(thought["at"], "2025-01-01T00:00:00.000Z");
  EXPECT_EQ(thought["source"], "veltrane-agent-reasoning-event");
}

}  // namespace
}  // namespace veltrane
