/*
 * Tests how a listening claude connection reacts to its inbox event stream: which events kick an
 * extra inbox check, how event lines are parsed, how stream reconnects back off, when a quiet
 * stream is replaced, and what stopping or a missing token leaves. Most tests seed one connection
 * and set a 600 s listenWait, so any check after the first comes only from a stream kick. Each
 * test then counts inbox calls on the fake site, and the pauses between counts let a wrong extra
 * kick show up as an extra call.
 */
#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

class InboxStreamTest : public WakeTest {
 protected:
  void listening(std::function<void(AgentsModel::Dependencies&)> adjust = nullptr) {
    AgentsState seeded;
    seeded.connections[AgentKind::claude] = connection();
    seed(seeded);
    // adjust runs after the long listenWait is set, so a test can change other timings or override
    // it.
    makeModel([&](AgentsModel::Dependencies& d) {
      d.timings.listening.listenWait = 600s;  // only kicks end the loop's wait
      if (adjust) adjust(d);
    });
    listenNow();
  }
};

TEST_F(InboxStreamTest, InboxAndReadyEventsKickTheLoopOthersDoNot) {
  listening();
  // The first check, then the stream's "ready" kicks a second.
  ASSERT_TRUE(runUntil([&] { return inboxCalls() == 2; }));
  // With the loop's wait at 600 s, this pause shows that no third check follows the two.
  runFor(100ms);
  EXPECT_EQ(inboxCalls(), 2u);
  site.announce("typing");
  runFor(200ms);
  EXPECT_EQ(inboxCalls(), 2u) << "an event of another name kicks nothing";
  site.announce("inbox");
  ASSERT_TRUE(runUntil([&] { return inboxCalls() == 3; }));
}

TEST_F(InboxStreamTest, EventNamesAreTrimmedAndDataWithoutAnEventKicksNothing) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  standIn().on("GET", "/api/inbox/stream", [](const TestRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](ChunkWriter& w) {
      // The first block has data but no event line and kicks nothing, and the comment and id lines
      // are skipped. The tab- and space-padded name is trimmed to "inbox", which gives the one
      // kick behind the second call.
      w.write("data: {}\n\n: comment\nid: 4\nevent:\t inbox \t\ndata: {}\n\n");
      w.clientLeft(std::chrono::seconds(5));
    };
    return r;
  });
  makeModel([](AgentsModel::Dependencies& d) { d.timings.listening.listenWait = 600s; });
  listenNow();
  ASSERT_TRUE(runUntil([&] { return inboxCalls() == 2; }));
  runFor(300ms);
  EXPECT_EQ(inboxCalls(), 2u);
}

TEST_F(InboxStreamTest, ReconnectsBackOffAndAGoneStreamWaitsLong) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  std::vector<std::chrono::steady_clock::time_point> times;
  std::mutex mutex;
  int answered = 0;
  standIn().on("GET", "/api/inbox/stream", [&](const TestRequest&) {
    std::lock_guard lock(mutex);
    times.push_back(std::chrono::steady_clock::now());
    // Three failures, then a 404, then failures again.
    return TestResponse::json(++answered == 4 ? 404 : 500, "{}");
  });
  makeModel([](AgentsModel::Dependencies& d) {
    d.timings.listening.listenWait = 600s;
    d.timings.listening.streamBackOffUnit = 25ms;  // 50, 100, 200, 400 ... ms
    d.timings.listening.streamBackOffCap = 1500ms;
    d.timings.listening.streamGoneWait = 1000ms;
  });
  listenNow();
  ASSERT_TRUE(runUntil([&] {
    std::lock_guard lock(mutex);
    return times.size() >= 6;
  }, 10s));
  std::lock_guard lock(mutex);
  auto gap = [&](size_t i) { return times[i + 1] - times[i]; };
  // Ordinary failure n waits 2^n units: 25 ms × 2 = 50, × 4 = 100, × 8 = 200, all under the 1500
  // ms cap.
  EXPECT_GE(gap(0), 50ms);
  EXPECT_GE(gap(1), 100ms);
  EXPECT_GE(gap(2), 200ms);
  EXPECT_GE(gap(3), 1000ms) << "after 404 the stream waits its long wait";
  // The 404 counted as a failure: the next ordinary failure waits 2^5 units.
  EXPECT_GE(gap(4), 800ms);
}

TEST_F(InboxStreamTest, AStreamThatGoesQuietIsReplaced) {
  // The scripted stream says "ready" and then nothing more.
  listening([](AgentsModel::Dependencies& d) { d.timings.listening.streamIdle = 300ms; });
  // With streamIdle at 300 ms, three connections mean the silent stream was dropped and reopened
  // at least twice.
  ASSERT_TRUE(runUntil([&] { return site.streamConnections() >= 3; }, 30s));
}

TEST_F(InboxStreamTest, StoppingEndsTheStreamAndTheLoopWait) {
  listening();
  ASSERT_TRUE(runUntil([&] { return site.openStreams() == 1; }));
  model->listener().stopListening(AgentKind::claude);
  // The status is read without running the loop, so stopping sets it before the stream has closed.
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::stopped);
  ASSERT_TRUE(runUntil([&] { return site.openStreams() == 0; }));
  ASSERT_TRUE(runUntil([&] { return model->ownedTasks() <= 1; })) << "only the person lookup may still run";
  EXPECT_TRUE(model->listener().listeningKinds().empty()) << "no listen loop, inbox stream or kick is kept";
}

TEST_F(InboxStreamTest, NoListenerTokenNeedsReconnect) {
  // With the listener token gone from the keyring, listen has no token to open the stream with.
  keyring.drop(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::listener));
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  makeModel();
  // listen returns at once here, leaving needsReconnect and keeping nothing listening.
  runTask(model->listener().listen(AgentKind::claude));
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::needsReconnect);
  EXPECT_TRUE(model->listener().listeningKinds().empty());
}

}  // namespace
}  // namespace veltrane::testing
