/*
 * Tests the trace uploader, which reads an agent's session log for each recorded run, finds the
 * turns that post a message through the ticket tool, and PUTs each such message's trace to the
 * site once. It keeps the open runs and the ids already sent in a saved file that a later process
 * loads. A fixture builds the uploader over a temporary home, with fake sources and tools, a
 * recording site and shortened timings, and appends log lines the way the agent writes them. Each
 * test calls make, then record or load, turns the main loop with runUntil or runFor, and calls
 * waitForSaves before it reads the saved file.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "agents/report/agent_trace_uploader.h"
#include "agents/report/event_time.h"
#include "report_doubles.h"
#include "secret_cases.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/late_file.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::runFor;
using testing::runUntil;
namespace fs = std::filesystem;

// An hour ago: runs that began a week ago or more count as over.
const Date kBegan =
    std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()) - std::chrono::hours(1);

// One Claude turn that posts `messageId`, as the agent writes it.
std::string postingTurn(const std::string& messageId, int second) {
  // Timestamps are offsets from the run's start: postingTurn("m1", 10) stamps the call at 10 s and
  // its result at 11 s, which gives the 11000 ms duration checked in the first test.
  auto time = [&](int s) { return eventTimeFormatter().format(kBegan + std::chrono::seconds(s)); };
  // The call's id, "t-" plus the message id, is repeated as tool_use_id in the result below, which
  // pairs the call with its answer.
  json use{{"type", "tool_use"}, {"id", "t-" + messageId}, {"name", "mcp__veltrane__veltrane_ticket"},
           {"input", {{"operation", "comment"}, {"ticketId", "t1"}, {"body", "done"}}}};
  // The result's text is itself a JSON string holding messageId, and that id is what the trace
  // path /messages/<id>/trace is built from.
  json result{{"type", "tool_result"}, {"tool_use_id", "t-" + messageId},
              {"content", json::array({{{"type", "text"}, {"text", json{{"messageId", messageId}}.dump()}}})}};
  // Two lines, assistant then user, each ended by a newline, so several turns can be concatenated
  // into one log.
  return json{{"type", "assistant"}, {"uuid", "a-" + messageId}, {"timestamp", time(second)},
              {"message", {{"content", json::array({use})}}}}
             .dump() +
         "\n" +
         json{{"type", "user"}, {"uuid", "u"}, {"timestamp", time(second + 1)},
              {"message", {{"content", json::array({result})}}}}
             .dump() +
         "\n";
}

// Each test makes its own fixture, so the home folder, the saved file and the recorded requests
// never carry over between tests.
struct UploaderFixture {
  testing::TempHome home;
  std::shared_ptr<testing::RecordingSite> site = std::make_shared<testing::RecordingSite>();
  std::shared_ptr<testing::FakeSources> sources = std::make_shared<testing::FakeSources>();
  std::shared_ptr<testing::FakeTools> tools = std::make_shared<testing::FakeTools>();
  bool pageReady = true;
  // The log is named after the session id s1 that the sources report for claude|ticket:t1; the run
  // is not read until that id is known.
  fs::path log = home.path() / ".claude/projects/-home-ann-app/s1.jsonl";
  AgentTraceUploader::Timings timings;

  UploaderFixture() {
    // readEvery is a duration, while the other timings are plain seconds; all are cut down so that
    // retries and rereads fit in a few seconds.
    timings.readEvery = 20ms;
    timings.readAfterEnd = 0.1;
    timings.readWaitingEvery = 0.5;
    timings.notNowDelay = 0.1;
    timings.firstRetry = 0.1;
    // Sources are keyed by kind and thread key joined with a bar; a test ends a session by
    // switching its phase to finished.
    sources->phases["claude|ticket:t1"] = TracedSessionPhase::running;
    sources->sessionIds["claude|ticket:t1"] = "s1";
    sources->tokens[AgentKind::claude] = "listener";
    // The worker key is a secret: the last test checks that it never reaches an uploaded trace.
    sources->keys[AgentKind::claude] = "wk_private_key";
    // The tools reply confirms worker w1 and gives workspace ws1, which each upload request then
    // carries.
    tools->result = {{"worker", {{"id", "w1"}}}, {"workspace", {{"id", "ws1"}}}};
    testing::captureLog();
  }
  std::shared_ptr<AgentTraceUploader> make() {
    AgentTraceUploader::Dependencies deps;
    deps.sources = sources;
    deps.site = site;
    deps.tools = tools;
    // The lambda reads the field on each call, so a test can flip pageReady while the uploader
    // runs.
    deps.pageReady = [this] { return pageReady; };
    deps.timings = timings;
    return AgentTraceUploader::make(deps);
  }
  fs::path file() const { return AgentTraceUploader::defaultFile(); }
  // An earlier run's file, in the folder that run made.
  void writeSaved(const std::string& text) const {
    // Folder 0700 and file 0600, written atomically, as an earlier process would have left them.
    makeFolders(file().parent_path(), 0700);
    writeFileAtomically(file(), text, 0600);
  }
  void write(const std::string& text) {
    fs::create_directories(log.parent_path());
    // Appending in binary mode makes later writes extend the same log, as the agent does between
    // reads.
    std::ofstream(log, std::ios::binary | std::ios::app) << text;
  }
  std::vector<std::string> tracePaths() const {
    std::vector<std::string> paths;
    for (const auto& r : site->requests) paths.push_back(r.path);
    return paths;
  }
  // Parses the file as it is on disk; callers wait for saves first, or they may read an older
  // file.
  json saved() const { return json::parse(*readFile(file())); }
};

// The match is on a whole captured log line, so the wording has to agree exactly.
bool logged(const std::string& line) {
  const auto lines = testing::capturedLog();
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(TraceUploader, UploadsEachPostOnceAcrossARestart) {
  UploaderFixture f;
  f.write(postingTurn("m1", 10) + postingTurn("m2", 20));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 2; }, 5s));
  EXPECT_EQ(f.tracePaths(), (std::vector<std::string>{"/api/connected-agents/w1/messages/m1/trace",
                                                      "/api/connected-agents/w1/messages/m2/trace"}));
  const auto& first = f.site->requests[0];
  EXPECT_EQ(first.method, "PUT");
  EXPECT_EQ(first.workspaceId, "ws1");
  EXPECT_EQ(first.json->size(), 2u);
  // Worked: run start at 0 s, m1's result at 11 s, so 11000 ms.
  EXPECT_EQ((*first.json)["durationMs"], 11000);  // from the run's start to the posting call's end
  ASSERT_EQ((*first.json)["events"].size(), 2u);
  EXPECT_EQ((*first.json)["events"][0]["args"]["operation"], "comment");
  // m2's result comes at 21 s and m1's at 11 s, so its 10000 ms count from the previous post's
  // end, not from the run's start.
  EXPECT_EQ((*f.site->requests[1].json)["durationMs"], 10000);
  EXPECT_EQ(f.tools->calls.size(), 1u);  // the workspace is asked once

  uploader->waitForSaves();
  json saved = f.saved();
  EXPECT_EQ(saved["sent"], (json{"m1", "m2"}));
  ASSERT_EQ(saved["runs"].size(), 1u);
  EXPECT_EQ(saved["runs"][0]["kind"], "claude");
  EXPECT_EQ(saved["runs"][0]["threadKey"], "ticket:t1");
  EXPECT_EQ(saved["runs"][0]["workerId"], "w1");
  EXPECT_EQ(saved["runs"][0]["folder"], "/home/ann/app");
  EXPECT_DOUBLE_EQ(saved["runs"][0]["began"].get<double>(), toReferenceSeconds(kBegan));
  EXPECT_FALSE(saved["runs"][0].contains("until"));
  EXPECT_EQ(saved["runs"][0]["id"].get<std::string>().size(), 36u);
  struct stat info {};
  ASSERT_EQ(stat(f.file().c_str(), &info), 0);
  // Only the permission bits are compared; the file type bits are masked off.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The uploader was the first to make AgentLogs: the agents' logs in it are
  // the person's alone.
  ASSERT_EQ(stat((f.file().parent_path() / "AgentLogs").c_str(), &info), 0);
  EXPECT_TRUE(S_ISDIR(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0700u);

  // A new process: the log is read again from its start, and only what
  // was not sent goes out.
  uploader.reset();
  // The log gains m3 while no uploader runs; load then reads the saved file, so m1 and m2 count as
  // sent.
  f.write(postingTurn("m3", 30));
  uploader = f.make();
  uploader->load();
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 3; }, 5s));
  // Waiting past the third request checks that nothing already sent goes out again.
  runFor(200ms);
  ASSERT_EQ(f.site->requests.size(), 3u);
  EXPECT_EQ(f.site->requests[2].path, "/api/connected-agents/w1/messages/m3/trace");

  // The session ends: the run is read one last time and forgotten, and the
  // loop stops by itself.
  f.sources->phases["claude|ticket:t1"] = TracedSessionPhase::finished;
  // A finished session is read a last time and dropped, and with no runs left the loop ends.
  ASSERT_TRUE(runUntil([&] { return uploader->runs().empty() && !uploader->isLooping(); }, 5s));
  uploader->waitForSaves();
  EXPECT_EQ(f.saved()["runs"], json::array());
  EXPECT_EQ(f.saved()["sent"], (json{"m1", "m2", "m3"}));
}

TEST(TraceUploader, WaitsForASessionIdAndKeepsAFinishedRunUntilItsUploadsLeave) {
  UploaderFixture f;
  f.sources->sessionIds.clear();
  f.write(postingTurn("m1", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  runFor(200ms);
  EXPECT_TRUE(f.site->requests.empty());  // no session id yet: no log to read
  f.sources->sessionIds["claude|ticket:t1"] = "s1";
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 1; }, 5s));

  // The session ends while its last trace cannot go out: the run stays.
  f.pageReady = false;
  f.write(postingTurn("m2", 30));
  f.sources->phases["claude|ticket:t1"] = TracedSessionPhase::finished;
  ASSERT_TRUE(runUntil([&] { return uploader->uploads().size() == 1; }, 5s));
  runFor(300ms);
  EXPECT_EQ(uploader->runs().size(), 1u);
  f.pageReady = true;
  ASSERT_TRUE(runUntil([&] { return uploader->runs().empty() && !uploader->isLooping(); }, 5s));
  EXPECT_EQ(f.site->requests.size(), 2u);
  // A later session starts the loop again.
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan + 1h);
  EXPECT_TRUE(uploader->isLooping());
}

TEST(TraceUploader, ANewSessionOfTheChatClosesItsOpenRuns) {
  UploaderFixture f;
  f.sources->listening = false;  // nothing is read to the end here
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  uploader->record(AgentKind::codex, "ticket:t1", "w2", "/home/ann/app", kBegan);
  // A new claude session of the same thread closes the earlier claude run with until equal to its
  // start; the codex run of that thread stays open.
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan + 60s);
  ASSERT_EQ(uploader->runs().size(), 3u);
  EXPECT_EQ(uploader->runs()[0].until, kBegan + 60s);
  EXPECT_FALSE(uploader->runs()[1].until);
  EXPECT_FALSE(uploader->runs()[2].until);
  uploader->waitForSaves();
  // Saved times are double seconds, so they are compared with a tolerance.
  EXPECT_NEAR(f.saved()["runs"][0]["until"].get<double>(), toReferenceSeconds(kBegan + 60s), 1e-6);
}

TEST(TraceUploader, RetriesAfter15_45_135ThenGivesUp) {
  UploaderFixture f;
  f.site->answer = [](const testing::RecordedRequest&) { return SiteReply{500, "oops"}; };
  f.write(postingTurn("m1", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  // Four requests: the first try and three retries, with pauses tripling from firstRetry, after
  // which m1 is given up.
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 4; }, 5s));
  runFor(500ms);
  ASSERT_EQ(f.site->requests.size(), 4u);
  // Shortened to 0.1 s, 0.3 s and 0.9 s here.
  const double expected[] = {0.1, 0.3, 0.9};
  for (size_t i = 0; i < 3; ++i) {
    double gap = std::chrono::duration<double>(f.site->requests[i + 1].at - f.site->requests[i].at).count();
    EXPECT_GE(gap, expected[i]) << i;
  }
  EXPECT_TRUE(logged("Veltrane could not save a worker's thinking on message m1: status 500"));
  EXPECT_TRUE(uploader->uploads().empty());
  // A message given up on is still listed as sent, so it is not tried again.
  EXPECT_EQ(uploader->sentOrder(), (std::vector<std::string>{"m1"}));
}

TEST(TraceUploader, NotNowNeverUsesUpATryUntilTheSiteStaysAway) {
  UploaderFixture f;
  f.timings.waitForSiteAtMost = 1.0;
  f.pageReady = false;
  // Every request fails with notSignedIn; while the page is not ready nothing is even sent.
  f.site->answer = [](const testing::RecordedRequest&) -> SiteReply {
    throw SiteRequestError(SiteFailure::notSignedIn);
  };
  f.write(postingTurn("m1", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return !uploader->uploads().empty(); }, 5s));
  runFor(200ms);
  EXPECT_TRUE(f.site->requests.empty());  // the page is not loaded: nothing goes out

  f.pageReady = true;
  // Repeated not-now answers leave tries at 0; only after waitForSiteAtMost (1 s here) does the
  // upload fail for good.
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() >= 5; }, 5s));
  ASSERT_EQ(uploader->uploads().size(), 1u);
  EXPECT_EQ(uploader->uploads()[0].tries, 0);
  ASSERT_TRUE(runUntil([&] { return uploader->uploads().empty(); }, 5s));
  EXPECT_TRUE(logged("Veltrane could not save a worker's thinking on message m1: the site stayed away"));
  EXPECT_EQ(uploader->sentOrder(), (std::vector<std::string>{"m1"}));
}

TEST(TraceUploader, AnUnansweredUploadFailsAndIsTriedAgain) {
  UploaderFixture f;
  // The site answers after 600 ms but the uploader waits 200 ms, so one try is used up while the
  // single request is still out.
  f.timings.answerWithin = 0.2;
  f.site->delay = 600ms;
  f.write(postingTurn("m1", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return !uploader->uploads().empty() && uploader->uploads()[0].tries == 1; }, 5s));
  EXPECT_EQ(f.site->requests.size(), 1u);
  // The late answer still counts: the message is sent.
  ASSERT_TRUE(runUntil([&] { return uploader->sentOrder().size() == 1; }, 5s));
  EXPECT_TRUE(uploader->uploads().empty());
}

TEST(TraceUploader, SentListKeepsTheNewest2000) {
  UploaderFixture f;
  json sent = json::array();
  for (int i = 0; i < 2000; ++i) sent.push_back("old" + std::to_string(i));
  f.writeSaved(json{{"runs", json::array()}, {"sent", sent}}.dump());
  // old5 is already in the saved list, so only new is uploaded; adding it drops old0, the oldest,
  // keeping 2000.
  f.write(postingTurn("old5", 5) + postingTurn("new", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return uploader->sentOrder().size() == 2000 && uploader->sentOrder().back() == "new"; }, 5s));
  EXPECT_EQ(f.tracePaths(), (std::vector<std::string>{"/api/connected-agents/w1/messages/new/trace"}));
  EXPECT_EQ(uploader->sentOrder().front(), "old1");
  uploader->waitForSaves();
  json saved = f.saved()["sent"];
  ASSERT_EQ(saved.size(), 2000u);
  EXPECT_EQ(saved.front(), "old1");
  EXPECT_EQ(saved.back(), "new");
}

TEST(TraceUploader, AnUnreadableFileIsKeptAsideNotWrittenOver) {
  // Four bad files: cut-off JSON, a run of an unknown kind, a non-string sent id, and no runs
  // list.
  const std::string broken[] = {"{\"runs\": [", R"({"runs":[{"id":"r","kind":"gemini","threadKey":"t","workerId":"w","folder":"/","began":1}],"sent":[]})",
                                R"({"runs":[],"sent":[1]})", R"({"sent":[]})"};
  for (const auto& text : broken) {
    UploaderFixture f;
    f.writeSaved(text);
    f.sources->listening = false;
    auto uploader = f.make();
    uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
    uploader->waitForSaves();
    std::vector<fs::path> aside;
    // A file set aside keeps its text under a name starting with agent-traces.unreadable-.
    for (const auto& entry : fs::directory_iterator(f.file().parent_path()))
      if (entry.path().filename().string().starts_with("agent-traces.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u) << text;
    EXPECT_EQ(*readFile(aside[0]), text);
    EXPECT_TRUE(logged("Veltrane could not read " + f.file().string() + " and kept it as " + aside[0].string()));
    // A new file replaces the bad one, holding just the run recorded here.
    EXPECT_EQ(f.saved()["runs"].size(), 1u);
  }
}

// The uploader's tasks hold it only between their waits: when its owner
// lets go, the upload in flight is the last, and the chain of answer,
// next upload and next read ends.
TEST(TraceUploader, AnUploaderItsOwnerLetsGoStopsUploading) {
  UploaderFixture f;
  // With the site holding, m1's upload stays in flight, so m2's waits behind it.
  f.site->holding = true;
  f.write(postingTurn("m1", 10) + postingTurn("m2", 20));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 1; }, 5s));
  std::weak_ptr<AgentTraceUploader> weak = uploader;
  uploader.reset();
  EXPECT_TRUE(weak.expired());
  f.site->release();
  runFor(300ms);
  EXPECT_EQ(f.site->requests.size(), 1u);
}

// Made in a turn of the main loop, the uploader touches no disk there: the
// application's folder and the logs folder are made on its queue, private.
TEST(TraceUploader, ItsFoldersAreMadeOnItsQueue) {
  UploaderFixture f;
  fs::path folder = f.file().parent_path();
  std::shared_ptr<AgentTraceUploader> uploader;
  // Making and loading inside a turn of the main loop checks that the folders are still made with
  // mode 0700.
  postToMain([&] {
    uploader = f.make();
    uploader->load();
  });
  ASSERT_TRUE(runUntil([&] { return uploader && uploader->isLoaded(); }, 10s));
  for (const auto& made : {folder, folder / "AgentLogs"}) {
    struct stat st {};
    ASSERT_EQ(stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
}

// agent-traces.json is read on the uploader's queue: a file that cannot be
// read yet holds nothing on the main loop.
TEST(TraceUploader, TheFileIsReadOffTheMainLoop) {
  UploaderFixture f;
  // The saved run r0 began a minute before the run recorded below and has no until, so it is open.
  json saved{{"runs", json::array({{{"id", "r0"}, {"kind", "claude"}, {"threadKey", "ticket:t1"}, {"workerId", "w1"},
                                    {"folder", "/home/ann/app"}, {"began", toReferenceSeconds(kBegan - 60s)}}})},
             {"sent", json::array({"m0"})}};
  f.sources->listening = false;
  auto uploader = f.make();
  testing::LateFile late(f.file(), saved.dump(), uploader->queueForTests());
  ASSERT_TRUE(late.made());
  uploader->load();
  late.started();
  // A session recorded meanwhile closes the file's open run of its chat.
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  EXPECT_FALSE(uploader->isLoaded());
  ASSERT_TRUE(runUntil([&] { return uploader->isLoaded(); }, 10s));
  EXPECT_TRUE(late.turned());
  ASSERT_EQ(uploader->runs().size(), 2u);
  EXPECT_EQ(uploader->runs()[0].id, "r0");
  EXPECT_EQ(uploader->runs()[0].until, kBegan);
  EXPECT_EQ(uploader->sentOrder(), (std::vector<std::string>{"m0"}));
  uploader->waitForSaves();
  EXPECT_EQ(f.saved()["runs"].size(), 2u);
}

// Something in place of agent-traces.json that reading could hang on or
// never finish (a FIFO nobody writes, /dev/zero, a file far too large) is
// not read: it is set aside with a log line saying why, and the uploader
// goes on with a new file.
TEST(TraceUploader, WhatCannotBeReadSafelyIsSetAside) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    const char* why;
  };
  const Case cases[] = {
      {"fifo", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, "it is not a regular file"},
      {"zero", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, "it is not a regular file"},
      {"oversize",
       [](const fs::path& f) {
         writeFileAtomically(f, "{}", 0600);
         // Far above the read limit, so the file is set aside without being read.
         fs::resize_file(f, 64u << 20);  // sparse: costs no disk
       },
       "it is larger than"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UploaderFixture f;
    fs::create_directories(f.file().parent_path());
    c.make(f.file());
    f.sources->listening = false;
    auto uploader = f.make();
    uploader->load();
    uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
    ASSERT_TRUE(runUntil([&] { return uploader->isLoaded(); }, 10s));
    std::vector<fs::path> aside;
    for (const auto& entry : fs::directory_iterator(f.file().parent_path()))
      if (entry.path().filename().string().starts_with("agent-traces.unreadable-")) aside.push_back(entry.path());
    ASSERT_EQ(aside.size(), 1u);
    // Only the oversize case names the limit in its reason.
    EXPECT_TRUE(logged("Veltrane could not read " + f.file().string() + " (" + c.why +
                       (c.name == std::string("oversize") ? " 16 MiB" : "") + ") and kept it as " +
                       aside[0].string()));
    uploader->waitForSaves();
    EXPECT_EQ(f.saved()["runs"].size(), 1u);
  }
}

TEST(TraceUploader, SecretsInThoughtsAreHiddenInTheUploadedTrace) {
  UploaderFixture f;
  f.sources->keys[AgentKind::claude] = testing::kWorkerKey;
  const auto& cases = testing::secretCases();
  std::string log;
  for (size_t i = 0; i < cases.size(); ++i) {
    // Each secret case gets its own thinking block one second apart; the post at 100 s then
    // carries all of them in one trace.
    json block{{"type", "thinking"}, {"thinking", cases[i].text}};
    log += json{{"type", "assistant"}, {"uuid", "t" + std::to_string(i)},
                {"timestamp", eventTimeFormatter().format(kBegan + std::chrono::seconds(i + 1))},
                {"message", {{"content", json::array({block})}}}}
               .dump() +
           "\n";
  }
  f.write(log + postingTurn("m1", 100));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 1; }, 5s));
  std::vector<std::string> thoughts;
  for (const auto& event : (*f.site->requests[0].json)["events"])
    if (event["type"] == "thought") thoughts.push_back(event["message"]);
  ASSERT_EQ(thoughts.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(thoughts[i], cases[i].shown);
    EXPECT_FALSE(testing::showsPartOf(thoughts[i], cases[i].secret)) << thoughts[i];
  }
}

TEST(TraceUploader, TheWorkerKeyNeverReachesAnUploadedTrace) {
  UploaderFixture f;
  json use{{"type", "tool_use"}, {"id", "b1"}, {"name", "Bash"},
           {"input", {{"command", "curl -H 'Authorization: Bearer wk_private_key' -d x"}}}};
  json result{{"type", "tool_result"}, {"tool_use_id", "b1"}, {"content", "sent with wk_private_key"}};
  f.write(json{{"type", "assistant"}, {"uuid", "a"}, {"timestamp", eventTimeFormatter().format(kBegan + 1s)},
               {"message", {{"content", json::array({use})}}}}
              .dump() +
          "\n" +
          json{{"type", "user"}, {"uuid", "u"}, {"timestamp", eventTimeFormatter().format(kBegan + 2s)},
               {"message", {{"content", json::array({result})}}}}
              .dump() +
          "\n" + postingTurn("m1", 10));
  auto uploader = f.make();
  uploader->record(AgentKind::claude, "ticket:t1", "w1", "/home/ann/app", kBegan);
  ASSERT_TRUE(runUntil([&] { return f.site->requests.size() == 1; }, 5s));
  std::string body = f.site->requests[0].json->dump();
  EXPECT_EQ(body.find("wk_private_key"), std::string::npos) << body;
  EXPECT_NE(body.find("Bearer [hidden]"), std::string::npos);
  EXPECT_NE(body.find("sent with [hidden]"), std::string::npos);
}

}  // namespace
}  // namespace veltrane
