/*
 * Tests the wake dispatcher through the WakeTest fixture. Each test seeds a connected claude,
 * builds the model and dispatches wake items. It then turns the main loop until the dispatcher is
 * idle and checks the scripted engine's requests, the store's waiting and held lists, the claude
 * row's message and the posted notices. The cases cover low memory, a missing session key,
 * duplicate items, failed resumes, still-working sessions and notice clicks. In debug builds, a
 * death test checks that every entry point stops when called off the main thread.
 */
#include "wake_fixture.h"

#include <atomic>
#include <thread>

namespace veltrane::testing {
namespace {

class WakeDispatchTest : public WakeTest {
 protected:
  // Builds a claude wake item whose message id is "m" plus the id, so item("1") carries messageId
  // "m1". The default thread key matches the chat keys the tests remember, so dispatched items
  // land on those chats.
  WakeItem item(const std::string& id, const std::string& thread = "conversation:c1:m1") {
    WakeItem w;
    w.kind = AgentKind::claude;
    w.item.id = id;
    w.item.conversationId = "c1";
    w.item.messageId = "m" + id;
    w.threadKey = thread;
    w.place = "#general";
    return w;
  }
  // Saves agents.json with a ready claude connection before the model exists, so the model loads
  // it at make. It then awaits refreshFound so claude counts as found; adjust can change
  // dependencies such as timings before the model is made.
  void ready(std::function<void(AgentsModel::Dependencies&)> adjust = nullptr) {
    AgentsState seeded;
    seeded.connections[AgentKind::claude] = connection();
    seed(seeded);
    makeModel(std::move(adjust));
    runTask(model->refreshFound());
  }
  // True only when no chat and no wake is still starting. Tests wait on it so their checks run
  // after the dispatcher's asynchronous start has settled.
  bool idle() const { return model->wake().startingChats.empty() && model->wake().startingWakes.empty(); }
  // Gives nullopt both when the row has no message and when there is no claude row at all.
  std::optional<std::string> message() const {
    auto it = model->store().rows.find(AgentKind::claude);
    return it == model->store().rows.end() ? std::nullopt : it->second.message;
  }
};

// A low-memory dispatch parks the item in waiting with lowMemorySince and the notice, and it does
// not run. Once memory is back, resumeWaiting sends it with the mark removed and the notice
// cleared.
TEST_F(WakeDispatchTest, LowMemoryHoldsAStartWithItsNoticeUntilItGoesAhead) {
  ready();
  lowMemory = true;
  model->wake().dispatch(item("1"));
  EXPECT_EQ(message(), WakeDispatcher::kLowMemoryNotice);
  ASSERT_EQ(model->store().state.waiting.size(), 1u);
  EXPECT_TRUE(model->store().state.waiting[0].lowMemorySince);
  // Gives the dispatcher time to start the item if it wrongly would; the engine must still have no
  // request.
  runFor(50ms);
  EXPECT_TRUE(engine->requests.empty());

  lowMemory = false;
  model->wake().resumeWaiting(AgentKind::claude);
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && idle(); }));
  EXPECT_FALSE(engine->requests[0].wake.lowMemorySince);
  EXPECT_EQ(message(), std::nullopt);
  EXPECT_TRUE(model->store().state.waiting.empty());
}

// lowMemory stays true throughout; with lowMemoryLongest at 0.2 and 250ms already passed,
// resumeWaiting starts the item anyway.
TEST_F(WakeDispatchTest, LowMemoryWaitsAtMostItsLongestWait) {
  ready([](AgentsModel::Dependencies& d) { d.timings.wake.lowMemoryLongest = 0.2; });
  lowMemory = true;
  model->wake().dispatch(item("1"));
  runFor(250ms);
  model->wake().resumeWaiting(AgentKind::claude);
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && idle(); }));
}

// With the session key gone and the site answering 500 for a new one, the item first waits with
// keyWaitingSince and the key notice, and nothing is held. After 350ms, past keyWaitLongest of
// 0.3, a resume moves it to held with a fuller message and a single notice, and the engine never
// runs.
TEST_F(WakeDispatchTest, AMissingKeyWaitsThenHoldsWithItsMessage) {
  keyring.drop(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::sessionKey));
  // Nor can the site make a new key.
  standIn().on("POST", "/api/connected-agents", [](const TestRequest&) { return TestResponse::json(500, "{}"); });
  ready([](AgentsModel::Dependencies& d) { d.timings.wake.keyWaitLongest = 0.3; });
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return idle(); }));
  EXPECT_EQ(message(), WakeDispatcher::kKeyNotice);
  ASSERT_EQ(model->store().state.waiting.size(), 1u);
  ASSERT_TRUE(model->store().state.waiting[0].keyWaitingSince);
  EXPECT_TRUE(model->store().state.held.empty());

  runFor(350ms);
  model->wake().resumeWaiting(AgentKind::claude);
  ASSERT_TRUE(runUntil([&] { return !model->store().state.held.empty() && idle(); }));
  EXPECT_TRUE(model->store().state.waiting.empty());
  EXPECT_EQ(message(), "Claude could not get its key from Veltrane, so the session did not start. Check you are "
                       "signed in, then try again below.");
  ASSERT_EQ(notices->posted.size(), 1u);
  // The identifier ends with the wake item's id, "1".
  EXPECT_EQ(notices->posted[0].identifier, "agent-could-not-start-1");
  EXPECT_EQ(notices->posted[0].title, "Claude could not start a session");
  EXPECT_TRUE(engine->requests.empty());
}

// A key put into the keyring before resumeWaiting lets the waiting item start, and the row's
// message goes back to nullopt.
TEST_F(WakeDispatchTest, AKeyThatArrivesClearsTheNotice) {
  keyring.drop(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::sessionKey));
  // Nor can the site make a new key.
  standIn().on("POST", "/api/connected-agents", [](const TestRequest&) { return TestResponse::json(500, "{}"); });
  ready();
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return idle() && message() == WakeDispatcher::kKeyNotice; }));
  keyring.put(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::sessionKey), kWorkerKey);
  model->wake().resumeWaiting(AgentKind::claude);
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && idle(); }));
  EXPECT_EQ(message(), std::nullopt);
}

// With found cleared, claude is not available, so the item is held. Dispatching it twice holds one
// entry but posts two notices; clicking the first shows the connect window.
TEST_F(WakeDispatchTest, AnItemReportedTwiceIsHeldOnce) {
  ready();
  model->store().found.clear();
  model->wake().dispatch(item("1"));
  model->wake().dispatch(item("1"));
  ASSERT_EQ(model->store().state.held.size(), 1u);
  EXPECT_EQ(message(), "Claude Code is not available on this computer right now.");
  EXPECT_EQ(notices->posted.size(), 2u);
  notices->posted[0].onClick();
  ASSERT_TRUE(runUntil([&] { return connectWindowShown == 1; }));

  // Starting it from the connect window takes it out of the held items.
  runTask(model->refreshFound());
  model->wake().startHeld(item("1"));
  // startHeld empties the held list at once, before the loop turns; the engine request follows
  // asynchronously.
  EXPECT_TRUE(model->store().state.held.empty());
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && idle(); }));
}

// The remembered chat continues "old-session" in another folder. The first run fails with
// didNotStart and the second succeeds, so the retry starts a fresh session in the connection's
// folder and posts one notice.
TEST_F(WakeDispatchTest, AResumeThatCannotStartBecomesANewSessionWithItsNotification) {
  ready();
  AgentChat chat;
  chat.kind = AgentKind::claude;
  chat.threadKey = "conversation:c1:m1";
  chat.sessionId = "old-session";
  chat.folder = (home.path() / "elsewhere").string();
  model->store().state.rememberChat(chat);
  engine->failures.push_back(std::make_exception_ptr(
      AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::didNotStart)));
  engine->failures.push_back(nullptr);
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 2 && idle(); }));
  EXPECT_EQ(engine->requests[0].continuing, "old-session");
  EXPECT_FALSE(engine->requests[1].continuing);
  EXPECT_EQ(engine->requests[1].folder, connection().folder);
  // "session-2" comes from the scripted engine: the second request has no continuing id, and
  // requests.size() is 2.
  EXPECT_EQ(model->store().state.chats["claude|conversation:c1:m1"].sessionId, "session-2");
  ASSERT_EQ(notices->posted.size(), 1u);
  EXPECT_EQ(notices->posted[0].title, "Claude started a new session");
}

// A folderNotTrusted failure holds the item, and the message names the chat's own folder with the
// home folder shown as "~".
TEST_F(WakeDispatchTest, AFolderClaudeMayNotUseIsNamedAsTheSessionUsedIt) {
  ready();
  AgentChat chat;
  chat.kind = AgentKind::claude;
  chat.threadKey = "conversation:c1:m1";
  chat.sessionId = "old-session";
  chat.folder = (home.path() / "elsewhere").string();
  model->store().state.rememberChat(chat);
  engine->failures.push_back(std::make_exception_ptr(
      AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::folderNotTrusted)));
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return !model->store().state.held.empty() && idle(); }));
  EXPECT_EQ(message(), "Claude has not been allowed to work in ~/elsewhere yet. Open it in a terminal once and say "
                       "yes, or choose another folder.");
}

// Any other exception holds the item with the generic message and records neither a chat nor a
// session.
TEST_F(WakeDispatchTest, AnotherFailureIsReportedAndTheChatLeftAlone) {
  ready();
  engine->failures.push_back(std::make_exception_ptr(std::runtime_error("launch failed")));
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return !model->store().state.held.empty() && idle(); }));
  EXPECT_EQ(message(), "Claude could not start a session. You can try again below.");
  EXPECT_TRUE(model->store().state.chats.empty());
  EXPECT_TRUE(model->store().state.sessions.empty());
}

// A chat with shortId "job-7" that fails with stillWorking is recorded as a session with no engine
// and agentSessionId "job-7", and the item stays waiting.
TEST_F(WakeDispatchTest, AStillWorkingSessionKeepsTheItemWaiting) {
  ready();
  AgentChat chat;
  chat.kind = AgentKind::claude;
  chat.threadKey = "conversation:c1:m1";
  chat.shortId = "job-7";
  model->store().state.rememberChat(chat);
  engine->failures.push_back(std::make_exception_ptr(
      AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::stillWorking)));
  // No `claude` to ask for the job's session: it starts as a new session.
  model->wake().dispatch(item("1"));
  // Allows up to 20s instead of the default wait.
  ASSERT_TRUE(runUntil([&] { return idle() && !engine->requests.empty(); }, 20s));
  ASSERT_EQ(model->store().state.sessions.size(), 1u);
  EXPECT_EQ(model->store().state.sessions[0].engine, std::nullopt);
  EXPECT_EQ(model->store().state.sessions[0].agentSessionId, "job-7");
  EXPECT_EQ(model->store().state.waiting.size(), 1u);
  // A second message of the thread only queues behind it.
  model->wake().dispatch(item("2"));
  // The second item never reaches the engine. The single waiting entry lists "m1" as an earlier
  // message id.
  EXPECT_EQ(engine->requests.size(), 1u);
  ASSERT_EQ(model->store().state.waiting.size(), 1u);
  EXPECT_EQ(model->store().state.waiting[0].earlierMessageIds, (std::vector<std::string>{"m1"}));
}


// With no terminal to be found, a second notice says so where the person
// asked; clicked, it shows the agents window, where the session says why.
TEST_F(WakeDispatchTest, ClickingANewSessionsNoticeOpensThatSession) {
  std::vector<std::string> openedIn;
  std::atomic<bool> terminalFound = true;
  ready([&](AgentsModel::Dependencies& d) {
    d.openInTerminal = [&](const std::string& folder, const std::vector<std::string>&,
                           const AgentProcess::Environment&) {
      openedIn.push_back(folder);
      return terminalFound.load();
    };
  });
  model->wake().dispatch(item("1"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && idle(); }));
  ASSERT_EQ(notices->posted.size(), 1u);
  // While a terminal is found, clicking the new session's notice opens that session's folder and
  // never the connect window.
  notices->posted[0].onClick();
  ASSERT_TRUE(runUntil([&] { return openedIn.size() == 1; }));
  ASSERT_FALSE(model->store().state.sessions.empty());
  EXPECT_EQ(openedIn[0], model->store().state.sessions[0].folder);
  EXPECT_EQ(connectWindowShown, 0);

  // With no terminal found, the same click posts an "agent-no-terminal" notice and points
  // sessionMessage at the session; clicking that notice shows the connect window.
  terminalFound = false;
  notices->posted[0].onClick();
  ASSERT_TRUE(runUntil([&] { return notices->posted.size() == 2; })) << "nothing said that no terminal opened";
  EXPECT_EQ(notices->posted[1].identifier, "agent-no-terminal");
  ASSERT_TRUE(model->store().sessionMessage);
  EXPECT_EQ(model->store().sessionMessage->sessionId, model->store().state.sessions[0].id);
  notices->posted[1].onClick();
  EXPECT_TRUE(runUntil([&] { return connectWindowShown == 1; }));
}

#ifndef NDEBUG
// Every entry point of the dispatcher says at once when it is called off the
// main thread, before it touches the shared state.
TEST(WakeDispatcherThread, EachEntryPointStopsOffTheMainThread) {
  // The "threadsafe" style re-executes the test binary for each death check, which matters because
  // the checked calls run on extra threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TempHome home;
  // Empty dependencies are enough, as each call is expected to die before using them.
  auto model = AgentsModel::make({});
  WakeItem item;
  item.kind = AgentKind::claude;
  item.item.id = "1";
  item.threadKey = "conversation:c1:m1";
  WakeSession session;
  session.kind = AgentKind::claude;
  session.threadKey = item.threadKey;
  struct Case {
    const char* name;
    std::function<void(WakeDispatcher&)> call;
  };
  // One case per entry point. Calls that return a task only create it, so the thread check must
  // fire when the call is made.
  const Case cases[] = {
      {"dispatch", [&](WakeDispatcher& w) { w.dispatch(item); }},
      {"isThreadBusy", [&](WakeDispatcher& w) { w.isThreadBusy(AgentKind::claude, item.threadKey); }},
      {"queueWaiting", [&](WakeDispatcher& w) { w.queueWaiting(item); }},
      {"notifyCouldNotStart", [&](WakeDispatcher& w) { w.notifyCouldNotStart(item, "no"); }},
      {"holdWithNotice", [&](WakeDispatcher& w) { w.holdWithNotice(item, "p-", "t", "m"); }},
      {"clearLowMemoryNotice", [&](WakeDispatcher& w) { w.clearLowMemoryNotice(AgentKind::claude); }},
      {"startSession", [&](WakeDispatcher& w) { auto task = w.startSession(item, "/bin/true", "1", {}, "k"); }},
      {"waitForKey", [&](WakeDispatcher& w) { w.waitForKey(item); }},
      {"watchSessions", [&](WakeDispatcher& w) { auto task = w.watchSessions(AgentKind::codex); }},
      {"stopIdleClaudeJobs", [&](WakeDispatcher& w) { auto task = w.stopIdleClaudeJobs(); }},
      {"turnEnded", [&](WakeDispatcher& w) { w.turnEnded(AgentKind::claude, item.threadKey, false); }},
      {"recordChatSessionId", [&](WakeDispatcher& w) { w.recordChatSessionId(std::string("s"), session); }},
      {"sessionEnded", [&](WakeDispatcher& w) { w.sessionEnded(session, true, std::chrono::system_clock::now()); }},
      {"retryContinuedWake", [&](WakeDispatcher& w) { w.retryContinuedWake(session, {item}); }},
      {"resumeWaiting", [&](WakeDispatcher& w) { w.resumeWaiting(AgentKind::claude); }},
      {"startHeld", [&](WakeDispatcher& w) { w.startHeld(item); }},
      {"trimSessions", [&](WakeDispatcher& w) { w.trimSessions(); }},
      {"cancelTasks", [&](WakeDispatcher& w) { w.cancelTasks(); }},
  };
  WakeDispatcher& wake = model->wake();
  for (const auto& c : cases)
    EXPECT_DEATH(std::thread([&] { c.call(wake); }).join(), "called off the main thread") << c.name;
  // Ends the model's tasks before the model and the temporary home go out of scope.
  model->cancelTasks();
}
#endif

}  // namespace
}  // namespace veltrane::testing
