#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>

#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

// Adds nothing to WakeTest; it only gives these tests their own suite name.
class ListenLoopTest : public WakeTest {};

TEST_F(ListenLoopTest, FirstCheckOnlyRecordsWhatIsThereThenAnAnnouncedItemWakes) {
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  site.addInboxItem(messageItem("0002", "c1", "m2"));
  AgentsState seeded;
  // A connection seeded with ready false makes the first check only record what the inbox holds;
  // the test then waits for ready to turn true.
  seeded.connections[AgentKind::claude] = connection(/*ready=*/false);
  seed(seeded);
  listenNow();

  ASSERT_TRUE(runUntil([&] { return model->store().state.connections[AgentKind::claude].ready; }));
  EXPECT_EQ(model->store().state.connections[AgentKind::claude].seen, (std::vector<std::string>{"0001", "0002"}));
  EXPECT_EQ(model->store().state.connections[AgentKind::claude].lastSeenId, "0002");
  // Neither item already in the inbox at that first check starts a turn: they are only recorded as
  // seen, and lastSeenId is the newer one, "0002".
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::listening);

  // The stream announces the new item long before the loop's own wait ends.
  site.addInboxItem(messageItem("0003", "c1", "m3", "ann", "human", std::nullopt, "Fix the build"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty(); }));
  const TurnRequest& request = engine->requests[0];
  // The chat key is the agent kind, a bar, then "conversation:", the conversation id and the id of
  // the thread's first message: "claude|conversation:c1:m3".
  EXPECT_EQ(request.chatKey, "claude|conversation:c1:m3");
  EXPECT_EQ(request.folder, connection().folder);
  EXPECT_FALSE(request.continuing);
  EXPECT_NE(request.prompt.find("m3"), std::string::npos);
  EXPECT_EQ(request.identity.key, kWorkerKey);
  EXPECT_EQ(request.identity.workerId, "w-1");

  // The inbox was paged with the listener token, "after" the last seen id.
  auto calls = site.toolCalls("veltrane_inbox");
  // Every inbox call uses the listener token, and at least one asks only for items after "0002",
  // the last id the first check recorded.
  EXPECT_TRUE(std::all_of(calls.begin(), calls.end(), [](const auto& c) { return c.token == kListener; }));
  EXPECT_TRUE(std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c.arguments.value("after", "") == "0002"; }));

  // Waits until no chat is still starting, so the session's start has ended before the saved state
  // is read.
  ASSERT_TRUE(runUntil([&] { return model->wake().startingChats.empty(); }));
  AgentsState saved = savedState();
  ASSERT_TRUE(saved.chats.contains("claude|conversation:c1:m3"));
  EXPECT_EQ(saved.chats["claude|conversation:c1:m3"].sessionId, "session-1");
  ASSERT_EQ(saved.sessions.size(), 1u);
  EXPECT_EQ(saved.sessions[0].phase, WakeSession::Phase::running);
  EXPECT_EQ(saved.sessions[0].engine, true);
  EXPECT_EQ(saved.sessions[0].place, "#general");
  EXPECT_TRUE(saved.waiting.empty());
  // A new session posts one notice: the agent's name in the title, the place and the message's
  // text in the body.
  ASSERT_EQ(notices->posted.size(), 1u);
  EXPECT_EQ(notices->posted[0].title, "Claude started a new session");
  EXPECT_EQ(notices->posted[0].body, "In #general: Fix the build");

  // The turn's end closes the session; a reply in the thread continues it.
  engine->endTurn("claude|conversation:c1:m3", false);
  // Checked right after endTurn with no wait: ending the turn marks the session finished at once.
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::finished);
  // m4's parent is m3, so it belongs to m3's thread: the second request keeps that chat key and
  // continues "session-1", the session id saved for the chat.
  site.addInboxItem(messageItem("0004", "c1", "m4", "ann", "human", std::string("m3"), "And the tests"));
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 2; }));
  EXPECT_EQ(engine->requests[1].chatKey, "claude|conversation:c1:m3");
  EXPECT_EQ(engine->requests[1].continuing, "session-1");
  EXPECT_NE(engine->requests[1].prompt.find("m4"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return model->wake().startingChats.empty(); }));
  EXPECT_EQ(notices->posted.size(), 1u) << "a continued chat posts no notification";
}

TEST_F(ListenLoopTest, RefusedTokenStopsTheLoopAndTheStream) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  site.refuseToken(kListener);
  listenNow();
  // A refused listener token moves the row to needsReconnect.
  ASSERT_TRUE(runUntil([&] { return model->store().rows[AgentKind::claude].status == AgentsModel::ListenStatus::needsReconnect; }));
  // Waits until the stream was tried at least once, so the counts taken next include it and any
  // later stream request would show as growth.
  ASSERT_TRUE(runUntil([&] { return !standIn().requestsTo("/api/inbox/stream").empty(); }));
  size_t calls = site.toolCalls().size();
  size_t streams = standIn().requestsTo("/api/inbox/stream").size();
  runFor(1s);  // several loop waits and stream back-offs
  EXPECT_EQ(site.toolCalls().size(), calls);
  EXPECT_EQ(standIn().requestsTo("/api/inbox/stream").size(), streams);
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::needsReconnect);
}

TEST_F(ListenLoopTest, FailuresBackOffAndOneGoodCheckListensAgain) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  // Three failures with status 500, then answers again.
  site.failEndpoint(500, 3);
  listenNow();
  ASSERT_TRUE(runUntil([&] { return model->store().rows[AgentKind::claude].status == AgentsModel::ListenStatus::cannotReach; }));
  // 80, 160 and 320 ms of back-off (the base doubled per failure), then a good check.
  ASSERT_TRUE(runUntil([&] { return model->store().rows[AgentKind::claude].status == AgentsModel::ListenStatus::listening; }, 30s));
  // At least four /mcp requests: the three that failed and the good check. inboxCalls counts one,
  // so the failed attempts do not add to it.
  EXPECT_EQ(inboxCalls(), 1u);
  auto requests = standIn().requestsTo("/mcp");
  ASSERT_GE(requests.size(), 4u);
}

TEST_F(ListenLoopTest, EachFailureDoublesTheWait) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  site.setStreamStatus(404);  // no stream, so no kick shortens a wait
  std::mutex mutex;
  std::vector<std::chrono::steady_clock::time_point> times;
  standIn().on("POST", "/mcp", [&](const TestRequest&) {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    return TestResponse::json(500, "{}");
  });
  makeModel([](AgentsModel::Dependencies& d) {
    // A 60 s listen wait means the only short gaps between attempts are back-offs. Each attempt
    // gets a 500, so the failures keep adding up.
    d.timings.listening.listenWait = 60s;
    // The wait after n failures is the base doubled n times: with 40 ms that is 80 ms after one
    // failure and 640 ms after four, far below the 5 s cap.
    d.timings.listening.backOffBase = 40ms;  // 80, 160, 320, 640 ms after 1, 2, 3, 4 failures
    d.timings.listening.backOffCap = 5s;
  });
  listenNow();
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard lock(mutex);
    return times.size() >= 5;
  }, 10s));
  std::lock_guard lock(mutex);
  // Only lower bounds, since scheduling can make a wait longer but not shorter.
  EXPECT_GE(times[1] - times[0], 80ms);
  EXPECT_GE(times[2] - times[1], 160ms);
  EXPECT_GE(times[3] - times[2], 320ms);
  EXPECT_GE(times[4] - times[3], 640ms);
}

TEST_F(ListenLoopTest, ACheckFollowsAtMostTwoHundredPages) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  site.setStreamStatus(404);
  std::atomic<int> pages{0};
  // Every page leads to a new one.
  standIn().on("POST", "/mcp", [&](const TestRequest&) {
    int n = ++pages;
    json result = {{"events", json::array()}, {"nextCursor", "cursor-" + std::to_string(n)}};
    return TestResponse::json(200, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", result}}}}.dump());
  });
  makeModel([](AgentsModel::Dependencies& d) { d.timings.listening.listenWait = 60s; });
  listenNow();
  ASSERT_TRUE(runUntil([&] { return pages >= 200 && model->store().state.connections[AgentKind::claude].ready; }, 20s));
  // Leaves room for a 201st page to show if the limit did not hold. The 60 s wait keeps a second
  // check from starting.
  runFor(200ms);
  EXPECT_EQ(pages, 200);
  // Cut short at 200 pages, the check still ends with the connection listening.
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::listening);
}

TEST_F(ListenLoopTest, TheLastSeenIdNeverMovesBack) {
  // The full check at start lists only an item older than the last one seen.
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  // Seeded ahead of everything in the inbox: the only item, "0001", is older than the remembered
  // "0500".
  seeded.connections[AgentKind::claude].lastSeenId = "0500";
  seeded.connections[AgentKind::claude].seen = {"0001"};
  seed(seeded);
  listenNow();
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 2; }));
  // The second inbox call comes after the full check. It still asks after "0500", not after
  // "0001", the newest id that check listed.
  EXPECT_EQ(site.toolCalls("veltrane_inbox")[1].arguments.value("after", ""), "0500");
  EXPECT_EQ(model->store().state.connections[AgentKind::claude].lastSeenId, "0500");
  EXPECT_EQ(savedState().connections[AgentKind::claude].lastSeenId, "0500");
}

TEST_F(ListenLoopTest, AWorkingSessionKeyIsNotAskedAboutOnEveryWake) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  listenNow();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 1 && model->wake().startingChats.empty(); }));
  site.addInboxItem(messageItem("0002", "c1", "m2"));
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 2 && model->wake().startingChats.empty(); }));
  EXPECT_EQ(engine->requests[1].identity.key, kWorkerKey);
  auto checks = site.toolCalls("veltrane_me");
  // Across two wakes, veltrane_me is asked about the worker key only once; the key is then reused.
  EXPECT_EQ(std::count_if(checks.begin(), checks.end(), [](const auto& c) { return c.token == kWorkerKey; }), 1);
}

// Every state that is saved could be the last one before a kill: in none
// may the message be seen yet neither waiting nor starting or started
// (lost), or starting or started yet still waiting (woken again by the next
// launch).
TEST_F(ListenLoopTest, NoSavedStepLosesOrDoublesTheMessage) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  listenNow();
  std::set<std::string> faults;
  // Runs on every store change, so each state that could be saved is judged. The set reports each
  // kind of fault once, however often it happens.
  auto watching = model->store().addChangeListener([&] {
    const AgentsState& st = model->store().state;
    const auto& seen = st.connections.at(AgentKind::claude).seen;
    bool isSeen = std::find(seen.begin(), seen.end(), "0001") != seen.end();
    bool waiting = std::any_of(st.waiting.begin(), st.waiting.end(), [](const WakeItem& w) { return w.item.id == "0001"; });
    // Started means a session of the message's thread that carries 0001 and is running or
    // starting; a finished session does not count.
    bool started = std::any_of(st.sessions.begin(), st.sessions.end(), [](const WakeSession& s) {
      bool carries = std::any_of(s.items.begin(), s.items.end(), [](const WakeItem& w) { return w.item.id == "0001"; });
      return s.threadKey == "conversation:c1:m1" && carries &&
             (s.phase == WakeSession::Phase::running || s.phase == WakeSession::Phase::starting);
    });
    if (isSeen && !waiting && !started) faults.insert("seen, but neither waiting nor started");
    if (waiting && started) faults.insert("started, and still waiting");
  });
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 1 && model->wake().startingChats.empty(); }));
  EXPECT_TRUE(model->store().state.waiting.empty());
  // The faults are reported only after the wake has fully ended, so every step in between was
  // watched.
  for (const auto& fault : faults) ADD_FAILURE() << fault;
}

TEST_F(ListenLoopTest, PausedMakesNoToolCalls) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  // Paused: the loop stays quiet yet the row still reads listening.
  seeded.paused = true;
  seed(seeded);
  listenNow();
  runFor(700ms);
  EXPECT_TRUE(site.toolCalls().empty());
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::listening);
}

TEST_F(ListenLoopTest, TwoMessagesOfOneThreadStartOneSessionNamingBoth) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  // Unlike the first test, the connection is not seeded with ready false, so items already in the
  // inbox at the first check wake.
  seed(seeded);
  // Both arrive before the first check after start.
  site.addInboxItem(messageItem("0010", "c1", "m10", "ann", "human", std::nullopt, "First part"));
  site.addInboxItem(messageItem("0011", "c1", "m11", "ann", "human", std::string("m10"), "Second part"));
  listenNow();
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && model->wake().startingChats.empty(); }));
  // Leaves time for a second request, which must never come: m11 replies to m10, so both go to
  // m10's thread and one prompt.
  runFor(300ms);
  ASSERT_EQ(engine->requests.size(), 1u);
  EXPECT_EQ(engine->requests[0].chatKey, "claude|conversation:c1:m10");
  EXPECT_NE(engine->requests[0].prompt.find("m10"), std::string::npos);
  EXPECT_NE(engine->requests[0].prompt.find("m11"), std::string::npos);
}

TEST_F(ListenLoopTest, AMessageForARunningTurnIsSteeredIntoIt) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  listenNow();
  site.addInboxItem(messageItem("0020", "c1", "m20"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && model->wake().startingChats.empty(); }));
  // A reply arriving while m20's turn runs is steered into that chat, not started as a second
  // request.
  site.addInboxItem(messageItem("0021", "c1", "m21", "ann", "human", std::string("m20"), "One more thing"));
  ASSERT_TRUE(runUntil([&] { return !engine->steered.empty(); }));
  EXPECT_EQ(engine->steered[0].first, "claude|conversation:c1:m20");
  EXPECT_NE(engine->steered[0].second.find("m21"), std::string::npos);
  ASSERT_TRUE(runUntil([&] { return model->wake().startingWakes.empty(); }));
  EXPECT_EQ(engine->requests.size(), 1u);
  // Once the steer is taken, the message is left in no waiting list.
  EXPECT_TRUE(model->store().state.waiting.empty());
}

TEST_F(ListenLoopTest, ARefusedSteerStartsTheMessageOnceTheThreadIsFree) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  listenNow();
  site.addInboxItem(messageItem("0030", "c1", "m30"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && model->wake().startingChats.empty(); }));
  // From here the engine refuses steers.
  engine->steerAnswer = false;
  site.addInboxItem(messageItem("0031", "c1", "m31", "ann", "human", std::string("m30")));
  ASSERT_TRUE(runUntil([&] { return !engine->steered.empty() && model->wake().startingWakes.empty(); }));
  // The refused message stays waiting. The end of the running turn then starts it as a second
  // request that continues "session-1".
  ASSERT_EQ(model->store().state.waiting.size(), 1u) << "a refused steer never loses the message";
  engine->endTurn("claude|conversation:c1:m30", false);
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 2; }));
  EXPECT_EQ(engine->requests[1].continuing, "session-1");
}

TEST_F(ListenLoopTest, FullChecksAreEveryThirtiethAndDropHeldItemsNoLongerThere) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  // "gone" is held but is in no inbox page, so a full check drops it.
  seeded.connections[AgentKind::claude].lastSeenId = "0000";
  WakeItem gone;
  gone.kind = AgentKind::claude;
  gone.item.id = "gone";
  gone.threadKey = "ticket:t9";
  seeded.held.push_back(gone);
  seed(seeded);
  // A 5 ms listen wait runs more than thirty checks quickly.
  makeModel([](AgentsModel::Dependencies& d) { d.timings.listening.listenWait = 5ms; });
  listenNow();
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 32; }));
  auto calls = site.toolCalls("veltrane_inbox");
  for (size_t i = 0; i < 32; ++i)
    EXPECT_EQ(calls[i].arguments.contains("after"), i % 30 != 0) << "check " << i;
  // With nothing newer in the inbox, the checks ask after the seeded "0000".
  EXPECT_EQ(calls[1].arguments["after"], "0000");
  EXPECT_TRUE(model->store().state.held.empty());
}

TEST_F(ListenLoopTest, ARestartWithMoreAnsweredItemsThanRememberedWakesNothing) {
  // 5020 items, all taken up before; agents.json remembers the newest 5000.
  std::vector<std::string> seen;
  for (int i = 0; i < 5020; ++i) {
    char id[16];
    snprintf(id, sizeof id, "%06d", i);
    site.addInboxItem({{"id", id}, {"conversationId", "c1"}, {"messageId", std::string("old") + id}});
    // seen keeps ids 000020 to 005019, the newest 5000. The twenty oldest are forgotten, yet all
    // are at or below lastSeenId "005019".
    if (i >= 20) seen.push_back(id);
  }
  // The message of one forgotten item exists on the site, so deciding it again would show up as a
  // veltrane_channel call.
  site.addMessage("c1", {{"messageId", "old000003"}, {"authorHandle", "ann"}, {"authorKind", "human"}});
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seeded.connections[AgentKind::claude].seen = seen;
  seeded.connections[AgentKind::claude].lastSeenId = "005019";
  seed(seeded);
  listenNow();
  // Waits through at least 101 inbox calls and then 300 ms more, so the paging over the 5020 items
  // has run before nothing is expected.
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 101; }, 20s));
  runFor(300ms);
  EXPECT_TRUE(engine->requests.empty());
  EXPECT_TRUE(site.toolCalls("veltrane_channel").empty()) << "nothing old is decided again";
}

// The server fails a few checks (an error status, or an answer that is no
// tool result, as an HTML page is); a message announced meanwhile is
// fetched once it answers again, not after the grown back-off.
class AnnouncedWhileFailingTest : public WakeTest, public ::testing::WithParamInterface<int> {};

TEST_P(AnnouncedWhileFailingTest, IsFetchedOnceTheServerAnswersAgain) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  makeModel([](AgentsModel::Dependencies& d) {
    d.timings.listening.listenWait = 200ms;
    // The three failures would add up to 140 s of back-off, well past the 30 s allowed below. The
    // item must be fetched without waiting out the grown back-off.
    d.timings.listening.backOffBase = 10s;  // 20, 40, 80 s after one, two, three failures
    d.timings.listening.backOffCap = 300s;
  });
  listenNow();
  // The first check, and the one the stream's "ready" asks for.
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 2; }));
  // GetParam() is 500 for a server error, or 200 for an answer that is no tool result. Three such
  // answers follow.
  site.failEndpoint(GetParam(), 3);
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty(); }, 30s));
  EXPECT_EQ(engine->requests[0].chatKey, "claude|conversation:c1:m1");
}

INSTANTIATE_TEST_SUITE_P(Answers, AnnouncedWhileFailingTest, ::testing::Values(500, 200),
                         [](const auto& info) { return info.param == 500 ? std::string("ServerError") : std::string("NoToolResult"); });

// One way a cursor can lead nowhere. cursor is what setEndlessCursor gives the site, and
// pagesAtMost is the most inbox calls the single check may make with it.
struct PagingCase {
  const char* name;
  std::optional<std::string> cursor;
  size_t pagesAtMost;
};

class PagingTest : public WakeTest, public ::testing::WithParamInterface<PagingCase> {};

TEST_P(PagingTest, PagingEndsOnALeadingNowhereCursor) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  site.setEndlessCursor(GetParam().cursor);
  site.setStreamStatus(404);  // no stream, so no kick: one check only
  // A 60 s wait and no stream mean every inbox call counted below belongs to one check.
  makeModel([](AgentsModel::Dependencies& d) { d.timings.listening.listenWait = 60s; });
  listenNow();
  // Waits until the check has run and the loop is listening, then for m1's wake. Bounding the
  // calls then shows the check stopped on the cursor.
  ASSERT_TRUE(runUntil([&] { return model->store().rows[AgentKind::claude].status == AgentsModel::ListenStatus::listening && inboxCalls() > 0; }));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty(); }));
  EXPECT_LE(inboxCalls(), GetParam().pagesAtMost);
}

INSTANTIATE_TEST_SUITE_P(Cursors, PagingTest,
                         ::testing::Values(PagingCase{"empty", std::string(""), 1},
                                           PagingCase{"repeated", std::string("same"), 2},
                                           PagingCase{"none", std::nullopt, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
