#include <gtest/gtest.h>

#include "agents/report/agent_live_reporter.h"
#include "agents/report/event_time.h"
#include "agents/report/trace_text.h"
#include "report_doubles.h"
#include "secret_cases.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::runFor;
using testing::runUntil;
using Place = AgentLiveReporter::Place;

AgentLiveReporter::Timings shortTimings() {
  AgentLiveReporter::Timings t;
  t.coalescing = 150ms;
  t.heartbeat = 400ms;
  t.heartbeatThreshold = 380ms;
  t.finalPauses = {100ms, 200ms, 300ms};
  return t;
}

struct Fixture {
  std::shared_ptr<testing::RecordingSite> site = std::make_shared<testing::RecordingSite>();
  std::shared_ptr<testing::FakeSources> sources = std::make_shared<testing::FakeSources>();
  std::shared_ptr<testing::FakeTools> tools = std::make_shared<testing::FakeTools>();

  std::shared_ptr<AgentLiveReporter> make(const std::string& placeText = "conversation:c1:m1", bool resumed = false,
                                          AgentLiveReporter::Timings timings = shortTimings()) {
    auto place = Place::parse(AgentKind::codex, "w1", placeText);
    EXPECT_TRUE(place);
    AgentLiveReporter::Dependencies deps;
    deps.site = site;
    deps.workspaces = std::make_shared<WorkerWorkspaces>(sources, tools);
    deps.secrets = {"wk_secret_key_1"};
    deps.timings = timings;
    return AgentLiveReporter::make(*place, "run1", resumed, deps);
  }
  size_t count() const { return site->requests.size(); }
  const json& body(size_t i) const { return *site->requests.at(i).json; }
};

json posted(const std::string& id) { return {{"structuredContent", {{"ok", true}, {"messageId", id}}}}; }

TEST(LiveReporterPlace, ParsesOnlyWholePlaces) {
  auto conversation = Place::parse(AgentKind::claude, "w", "conversation:c1:m1");
  ASSERT_TRUE(conversation);
  EXPECT_EQ(conversation->conversationId, "c1");
  EXPECT_EQ(conversation->anchorMessageId, "m1");
  EXPECT_FALSE(conversation->ticketId);
  auto ticket = Place::parse(AgentKind::claude, "w", "ticket:t9");
  ASSERT_TRUE(ticket);
  EXPECT_EQ(ticket->ticketId, "t9");
  for (const char* bad : {"conversation:c1", "conversation:c1:", "conversation::m1", "ticket:", "ticket:t1:x",
                          "ticket", "", "thread:t1", "conversation:c1:m1:x"})
    EXPECT_FALSE(Place::parse(AgentKind::claude, "w", bad)) << bad;
  EXPECT_EQ(AgentLiveReporter::newRunId().size(), 32u);
  EXPECT_EQ(AgentLiveReporter::newRunId().find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST(LiveReporter, FirstReportGoesAtOnceWithTheWorkspaceAndPlace) {
  Fixture f;
  f.sources->tokens[AgentKind::codex] = "listener-token";
  f.tools->result = {{"worker", {{"id", "w1"}}}, {"workspace", {{"id", "ws-7"}}}};
  auto reporter = f.make();
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  const auto& request = f.site->requests[0];
  EXPECT_EQ(request.method, "PUT");
  EXPECT_EQ(request.path, "/api/connected-agents/w1/live");
  EXPECT_EQ(request.workspaceId, "ws-7");
  EXPECT_EQ(*request.json, (json{{"runId", "run1"}, {"ended", false}, {"events", json::array()},
                                 {"conversationId", "c1"}, {"anchorMessageId", "m1"}}));
  EXPECT_EQ(f.tools->calls.at(0).tool, "veltrane_me");
  EXPECT_EQ(f.tools->calls.at(0).token, "listener-token");

  // A resumed run says nothing of its steps until it has a new one; a
  // worker the server does not confirm gets no workspace.
  Fixture g;
  g.sources->tokens[AgentKind::codex] = "t";
  g.tools->result = {{"worker", {{"id", "someone-else"}}}, {"workspace", {{"id", "ws-7"}}}};
  auto resumed = g.make("ticket:t5", true);
  resumed->start();
  ASSERT_TRUE(runUntil([&] { return g.count() == 1; }, 2s));
  EXPECT_EQ(*g.site->requests[0].json, (json{{"runId", "run1"}, {"ended", false}, {"ticketId", "t5"}}));
  EXPECT_FALSE(g.site->requests[0].workspaceId);
  resumed->toolStarted("a", "Bash", {{"command", "ls"}});
  ASSERT_TRUE(runUntil([&] { return g.count() == 2; }, 2s));
  EXPECT_EQ(g.body(1)["events"].size(), 1u);
  EXPECT_FALSE(resumed->resumed());
  EXPECT_EQ(g.tools->calls.size(), 2u);  // nothing cached on a mismatch
}

TEST(LiveReporter, StepsAreGatheredAndOneReportIsInFlight) {
  Fixture f;
  auto reporter = f.make();
  // The window runs from when the first report was sent, which is no
  // earlier than this; its arrival at the site may come later on a busy machine.
  auto started = std::chrono::steady_clock::now();
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  // Steps that come while the first report is out are gathered into the
  // next, which waits out the coalescing window from the first.
  reporter->toolStarted("a", "Read", {{"file", "x"}});
  reporter->toolStarted("a", "Read", {{"file", "again"}});  // a repeated start is ignored
  reporter->toolEnded("zzz", false, "unknown call");         // adds nothing
  reporter->thought("r1", "thinking");
  ASSERT_TRUE(runUntil([&] { return f.count() == 2; }, 2s));
  EXPECT_GE(f.site->requests[1].at - started, 150ms);
  EXPECT_EQ(f.body(1)["events"].size(), 2u);
  runFor(250ms);
  EXPECT_EQ(f.count(), 2u);  // nothing new, nothing sent

  // A slow site: the next report waits for the one in flight, however long
  // the coalescing window has been over.
  f.site->holding = true;
  reporter->toolEnded("a", false, "done");
  ASSERT_TRUE(runUntil([&] { return f.count() == 3; }, 2s));
  reporter->thought("r2", "more");
  runFor(300ms);
  EXPECT_EQ(f.count(), 3u);
  auto answered = std::chrono::steady_clock::now();
  f.site->release();
  ASSERT_TRUE(runUntil([&] { return f.count() == 4; }, 2s));
  EXPECT_GE(f.site->requests[3].at, answered);
  EXPECT_EQ(f.body(3)["events"].size(), 4u);
}

TEST(LiveReporter, ASuccessfulPostCutsTheStepsAndReportsAtOnce) {
  AgentLiveReporter::Timings slow = shortTimings();
  slow.coalescing = 10s;  // only a cut may report before this
  Fixture f;
  auto reporter = f.make("conversation:c1:m1", false, slow);
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  reporter->toolStarted("long", "Bash", {{"command", "make"}});
  reporter->thought("r1", "I will post");
  reporter->toolStarted("p", "mcp__veltrane__veltrane_ticket", {{"operation", "comment"}, {"body", "x"}});
  reporter->toolEnded("p", true, posted("m1"));  // failed: only dirty
  reporter->toolStarted("p2", "mcp__veltrane__veltrane_ticket", {{"operation", "comment"}});
  reporter->toolEnded("p2", false, "no id here");  // no id: only dirty
  EXPECT_EQ(reporter->events().size(), 6u);
  runFor(100ms);
  EXPECT_EQ(f.count(), 1u);

  reporter->toolStarted("p3", "mcp__veltrane__veltrane_ticket", {{"operation", "comment"}});
  reporter->toolEnded("p3", false, posted("m2"));
  ASSERT_EQ(reporter->events().size(), 1u);
  EXPECT_EQ(reporter->events()[0]["callId"], "long");
  EXPECT_EQ(reporter->events()[0]["type"], "tool-start");
  EXPECT_TRUE(reporter->thoughtTexts().empty());
  ASSERT_TRUE(runUntil([&] { return f.count() == 2; }, 1s));
  EXPECT_EQ(f.body(1)["events"].size(), 1u);
}

TEST(LiveReporter, ThoughtsAreUpdatedInPlace) {
  Fixture f;
  auto reporter = f.make();
  reporter->thoughtDelta("r1", "   ");
  EXPECT_TRUE(reporter->events().empty());
  reporter->thoughtDelta("r1", "Hello ");
  ASSERT_EQ(reporter->events().size(), 1u);
  std::string firstAt = reporter->events()[0]["at"];
  // Until the clock has moved on, a later step could not show a new time.
  ASSERT_TRUE(runUntil([&] { return eventTimeFormatter().format(std::chrono::system_clock::now()) != firstAt; }, 2s));
  reporter->toolStarted("a", "Read", json::object());
  reporter->thoughtDelta("r1", "world\n");
  ASSERT_EQ(reporter->events().size(), 2u);
  const json& thought = reporter->events()[0];
  EXPECT_EQ(thought["id"], "reasoning-r1");
  EXPECT_EQ(thought["message"], "Helloworld");  // the stored text was trimmed
  EXPECT_EQ(thought["at"], firstAt);
  reporter->thought("r1", "  Final words ");
  EXPECT_EQ(reporter->events()[0]["message"], "Final words");
  reporter->thought("r1", "Other words");  // a whole text of the same length
  EXPECT_EQ(reporter->events()[0]["message"], "Other words");
  EXPECT_EQ(reporter->thoughtTexts().at("r1"), "Other words");
}

// Streamed pieces keep the blanks between them: the thought shown is the
// whole stream trimmed at its ends, whatever blanks came alone.
TEST(LiveReporter, StreamedPiecesKeepTheBlanksBetweenThem) {
  struct Case {
    std::vector<std::string> pieces;
    std::string text;
  };
  const Case cases[] = {
      {{"  ", "\n", "Hello ", "world", "\n\n", "Then ", " tests  \n"}, "Hello world\n\nThen  tests"},
      {{"a", " ", "\t", "c"}, "a \tc"},
      {{"\u00A0lead", "\u2003", "x\u00A0"}, "lead\u2003x"},
      {{" ", "\n\n"}, ""},
  };
  for (const Case& c : cases) {
    Fixture f;
    auto reporter = f.make();
    for (const auto& piece : c.pieces) reporter->thoughtStreamed("r1", piece);
    std::string all;
    for (const auto& piece : c.pieces) all += piece;
    if (c.text.empty()) {
      EXPECT_TRUE(reporter->events().empty()) << all;
      continue;
    }
    EXPECT_EQ(reporter->thoughtTexts().at("r1"), c.text) << all;
    ASSERT_EQ(reporter->events().size(), 1u) << all;
    EXPECT_EQ(reporter->events()[0]["message"], c.text) << all;
    // A whole text replaces the stream, and later pieces follow it.
    reporter->thought("r1", " Whole ");
    reporter->thoughtStreamed("r1", " and more");
    EXPECT_EQ(reporter->events()[0]["message"], "Whole and more");
  }
}

TEST(LiveReporter, HeartbeatReportsAQuietRun) {
  Fixture f;
  auto reporter = f.make();
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 3; }, 3s));
  EXPECT_GE(f.site->requests[2].at - f.site->requests[1].at, 380ms);

  // Nobody holds the reporter any more: its heartbeat ends.
  reporter.reset();
  size_t before = f.count();
  runFor(1000ms);
  EXPECT_EQ(f.count(), before);
}

TEST(LiveReporter, FinishSendsAtMostThreeFinalReports) {
  Fixture f;
  f.site->answer = [](const testing::RecordedRequest&) { return SiteReply{503, ""}; };
  auto reporter = f.make();
  reporter->toolStarted("a", "Read", json::object());
  reporter->finish();
  reporter->finish();
  reporter->toolStarted("b", "Read", json::object());
  reporter->thought("r", "ignored");
  EXPECT_EQ(reporter->events().size(), 1u);
  reporter.reset();  // the final report keeps it alive
  ASSERT_TRUE(runUntil([&] { return f.count() == 3; }, 3s));
  runFor(600ms);
  ASSERT_EQ(f.count(), 3u);
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(f.body(i), (json{{"runId", "run1"}, {"ended", true}, {"conversationId", "c1"}, {"anchorMessageId", "m1"}}));
  EXPECT_GE(f.site->requests[1].at - f.site->requests[0].at, 100ms);
  EXPECT_GE(f.site->requests[2].at - f.site->requests[1].at, 200ms);

  // A final report the site takes is sent once.
  Fixture g;
  auto other = g.make();
  other->finish();
  runFor(400ms);
  EXPECT_EQ(g.count(), 1u);
}

// Nothing holds a reporter but its owner: when the owner lets go, a report
// in flight is its last, and no later step or follow-up goes out.
TEST(LiveReporter, AReporterItsOwnerLetsGoStopsReporting) {
  Fixture f;
  auto reporter = f.make();
  f.site->holding = true;
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  reporter->toolStarted("a", "Read", json::object());  // dirty while the report is in flight
  std::weak_ptr<AgentLiveReporter> weak = reporter;
  reporter.reset();
  EXPECT_TRUE(weak.expired());
  f.site->release();
  runFor(500ms);
  EXPECT_EQ(f.count(), 1u);
}

// A report the page never answers is given up after its limit: the steps
// after it still go out, and so does the final report.
TEST(LiveReporter, AReportThePageNeverAnswersDoesNotStopTheNextOnes) {
  Fixture f;
  AgentLiveReporter::Timings timings = shortTimings();
  timings.request = 200ms;
  timings.heartbeat = 60s;
  auto reporter = f.make("conversation:c1:m1", false, timings);
  f.site->holding = true;  // no request settles
  reporter->start();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  reporter->toolStarted("a", "Read", json::object());
  ASSERT_TRUE(runUntil([&] { return f.count() == 2; }, 5s));
  EXPECT_EQ(f.body(1)["events"].size(), 1u);
  reporter->finish();
  ASSERT_TRUE(runUntil([&] { return f.count() == 3; }, 5s));
  EXPECT_EQ(f.body(2)["ended"], true);
  f.site->release();
  runFor(50ms);
}

// At quit the final report's retries end where they are, instead of going
// out one after another at once.
TEST(LiveReporter, QuitEndsTheFinalReportsRetries) {
  Fixture f;
  f.site->answer = [](const testing::RecordedRequest&) { return SiteReply{503, ""}; };
  AgentLiveReporter::Timings timings = shortTimings();
  timings.finalPauses = {30s, 30s, 30s};
  auto reporter = f.make("conversation:c1:m1", false, timings);
  reporter->finish();
  std::weak_ptr<AgentLiveReporter> weak = reporter;
  reporter.reset();
  ASSERT_TRUE(runUntil([&] { return f.count() == 1; }, 2s));
  EXPECT_FALSE(weak.expired());  // the final report holds it
  EXPECT_EQ(endAllTasks(5s), 0u);
  EXPECT_TRUE(weak.expired());
  runFor(100ms);
  EXPECT_EQ(f.count(), 1u);
}

// While a thought streams in, no report may carry any part of a secret: a
// piece that may still grow into one is held back until it is whole or
// ruled out.
TEST(LiveReporter, NoPartOfASecretShowsWhileAThoughtStreams) {
  for (const auto& c : testing::secretCases()) {
    for (size_t size : {1u, 2u, 3u, 5u}) {
      Fixture f;
      AgentLiveReporter::Timings quick = shortTimings();
      quick.coalescing = 0ms;
      auto place = Place::parse(AgentKind::codex, "w1", "conversation:c1:m1");
      AgentLiveReporter::Dependencies deps;
      deps.site = f.site;
      deps.secrets = {testing::kWorkerKey};
      deps.timings = quick;
      auto reporter = AgentLiveReporter::make(*place, "run1", false, deps);
      reporter->start();
      for (const auto& piece : testing::piecesOf(c.text, size)) {
        reporter->thoughtDelta("r1", piece);
        for (const auto& event : reporter->events())
          ASSERT_FALSE(testing::showsPartOf(event["message"], c.secret))
              << c.text << " in pieces of " << size << ": " << event["message"];
        // Reports go out between the pieces.
        for (int turns = 0; turns < 50 && g_main_context_iteration(nullptr, FALSE); ++turns) {
        }
      }
      ASSERT_EQ(reporter->events().size(), 1u) << c.text;
      EXPECT_EQ(reporter->events()[0]["message"], c.shown) << c.text << " in pieces of " << size;
      ASSERT_TRUE(runUntil([&] { return f.count() >= 2; }, 2s));
      for (const auto& request : f.site->requests)
        EXPECT_FALSE(testing::showsPartOf(request.json->dump(), c.secret)) << request.json->dump();
    }
  }
}

// A piece that ends with "Bearer " is stored trimmed and the token is glued
// on: it is still hidden, in a header or alone.
TEST(LiveReporter, ATokenGluedOnAfterATrimmedBearerIsHidden) {
  Fixture f;
  auto reporter = f.make();
  reporter->thoughtDelta("r1", "calling with Authorization: Bearer ");
  reporter->thoughtDelta("r1", "abc.def-ghi and then ");
  reporter->thoughtDelta("r1", "with Bearer ");
  reporter->thoughtDelta("r1", "jkl.mno-pqr12 done");
  std::string message = reporter->events().at(0)["message"];
  EXPECT_EQ(message.find("abc.def-ghi"), std::string::npos) << message;
  EXPECT_EQ(message.find("jkl.mno-pqr12"), std::string::npos) << message;
  EXPECT_EQ(message, "calling with Authorization: [hidden] and thenwith Bearer[hidden] done");
}

TEST(LiveReporter, AStreamedThoughtIsCutAt4000Characters) {
  Fixture f;
  auto reporter = f.make();
  std::string text;
  for (int i = 0; i < 3000; ++i) text += "ab é";
  for (const auto& piece : testing::piecesOf(text, 3)) reporter->thoughtDelta("r1", piece);
  EXPECT_TRUE(reporter->events().at(0)["message"] == cutCharacters(text, trace::kThoughtLimit));
  EXPECT_TRUE(reporter->thoughtTexts().at("r1") == text);
}

// Codex ends a reasoning item with its whole summary, a MiB or more: the
// reporter hides and cuts it a slice at a time, and only as far as the cut
// reaches. A secret across a slice's end is hidden all the same.
TEST(LiveReporter, AWholeThoughtOfAnySizeIsHiddenAndCutLikeAShortOne) {
  std::string suffix;
  while (suffix.size() < (1u << 20)) suffix += " and the build goes on";
  for (const auto& c : testing::secretCases()) {
    // Four-byte characters, so that a slice ends inside the first 4000
    // characters; then each position of the secret in turn at that end.
    for (size_t shift = 0; shift < c.text.size(); shift += 3) {
      size_t bytes = AgentLiveReporter::kThoughtSlice - shift;  // the secret's text starts there
      std::string prefix;
      while (prefix.size() + 4 < bytes) prefix += "\U0001F600";
      prefix += std::string(bytes - 1 - prefix.size(), 'x') + " ";
      Fixture f;
      auto place = Place::parse(AgentKind::codex, "w1", "conversation:c1:m1");
      AgentLiveReporter::Dependencies deps;
      deps.site = f.site;
      deps.secrets = {testing::kWorkerKey};
      auto reporter = AgentLiveReporter::make(*place, "run1", false, deps);
      reporter->thought("r1", prefix + c.text + suffix);
      ASSERT_EQ(reporter->events().size(), 1u);
      std::string message = reporter->events()[0]["message"];
      EXPECT_EQ(message, cutCharacters(prefix + c.shown + suffix, trace::kThoughtLimit)) << c.text << " at " << shift;
      EXPECT_TRUE(c.secret.empty() || !testing::showsPartOf(message, c.secret)) << c.text << " at " << shift;
    }
  }
}

TEST(LiveReporter, KeepsTheNewest400Steps) {
  Fixture f;
  auto reporter = f.make();
  for (int i = 0; i < 401; ++i) reporter->toolStarted("call" + std::to_string(i), "Read", json::object());
  ASSERT_EQ(reporter->events().size(), 400u);
  EXPECT_EQ(reporter->events().front()["callId"], "call1");
  EXPECT_EQ(reporter->events().back()["callId"], "call400");
}

}  // namespace
}  // namespace veltrane
