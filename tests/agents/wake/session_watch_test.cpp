#include "wake_fixture.h"

#include <unistd.h>

namespace veltrane::testing {
namespace {

// A process id no process can have: the kernel hands out ids below its
// highest pid_max, 2^22 (a fixed number such as 999999 may be a live
// process where pid_max is set high).
constexpr std::int32_t kNoProcess = 4194304;

class SessionWatchTest : public WakeTest {
 protected:
  WakeSession session(AgentKind kind, const std::string& threadKey, int startedSecondsAgo) {
    WakeSession s;
    s.id = "s-" + threadKey;
    s.kind = kind;
    s.threadKey = threadKey;
    s.startedAt = std::chrono::system_clock::now() - std::chrono::seconds(startedSecondsAgo);
    return s;
  }
  WakeItem continuing(const std::string& threadKey) {
    WakeItem w;
    w.kind = AgentKind::codex;
    w.item.id = "i-" + threadKey;
    w.threadKey = threadKey;
    w.place = "a conversation";
    return w;
  }
};

// A turn the engine has no record of (its file was lost, or could not be
// read) cannot be known to have finished: its message is held for the person.
TEST_F(SessionWatchTest, AnEngineSessionEndsWithItsTurn) {
  makeModel();
  auto gone = session(AgentKind::claude, "ticket:gone", 5);
  gone.engine = true;
  WakeItem goneItem = continuing("ticket:gone");
  goneItem.kind = AgentKind::claude;
  gone.items = {goneItem};
  auto failed = session(AgentKind::claude, "ticket:failed", 5);
  failed.engine = true;
  auto running = session(AgentKind::claude, "ticket:running", 5);
  running.engine = true;
  model->store().state.sessions = {gone, failed, running};
  engine->turns["claude|ticket:failed"] = WakeEngine::TurnPhase::failed;
  engine->turns["claude|ticket:running"] = WakeEngine::TurnPhase::running;
  runTask(model->wake().watchSessions(AgentKind::claude));
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::failed);
  EXPECT_TRUE(model->store().state.sessions[0].endedAt);
  ASSERT_EQ(model->store().state.held.size(), 1u);
  EXPECT_EQ(model->store().state.held[0].item.id, goneItem.item.id);
  EXPECT_EQ(model->store().state.sessions[1].phase, WakeSession::Phase::failed);
  EXPECT_EQ(model->store().state.sessions[2].phase, WakeSession::Phase::running);
  auto saved = savedState().sessions;
  ASSERT_EQ(saved.size(), 3u);
  EXPECT_EQ(saved[1].phase, WakeSession::Phase::failed);
}

TEST_F(SessionWatchTest, ACodexSessionFollowsItsLogAndItsProcess) {
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::sessionKey), kWorkerKey);
  makeModel();
  runTask(model->refreshFound());
  auto log = AgentsState::fileURL().parent_path() / "AgentLogs" / "codex-events.jsonl";
  std::filesystem::create_directories(log.parent_path());
  writeTextFile(log, R"({"type":"thread.started","thread_id":"th-9"})" "\n");
  auto s = session(AgentKind::codex, "conversation:c1:m1", 20);
  s.logPath = log.string();
  s.pid = static_cast<std::int32_t>(getpid());  // a process that lives
  s.continuing = continuing(s.threadKey);
  AgentChat chat;
  chat.kind = AgentKind::codex;
  chat.threadKey = s.threadKey;
  model->store().state.rememberChat(chat);
  model->store().state.sessions = {s};

  runTask(model->wake().watchSessions(AgentKind::codex));
  EXPECT_EQ(model->store().state.sessions[0].agentSessionId, "th-9");
  EXPECT_EQ(model->store().state.chats["codex|conversation:c1:m1"].sessionId, "th-9");
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::running);

  // The process is gone without an end in the log: failed soon after its
  // start, so the continued item wakes again as a new session.
  model->store().state.sessions[0].pid = kNoProcess;
  runTask(model->wake().watchSessions(AgentKind::codex));
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::failed);
  EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(log); })) << "the finished session's log is removed";
  EXPECT_TRUE(model->wake().codexLogs.empty());
  EXPECT_EQ(model->store().state.chats["codex|conversation:c1:m1"].sessionId, std::nullopt);
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty(); }));
  EXPECT_FALSE(engine->requests[0].continuing);
}

// A continued chat that fails soon after its start is tried once more as a
// new session; later than that, its message may have been answered already,
// so it is held with a notice instead. An engine turn the watch finds ended
// was told to the wake side by the engine, which retried it then: the watch
// retries nothing. Either retry would answer a message twice.
// `told`: the engine tells the turn's end, rather than the watch finding it.
TEST_F(SessionWatchTest, OnlyAContinuedChatThatFailedSoonIsRetriedAndOnlyOnce) {
  struct Case {
    const char* name;
    AgentKind kind;
    bool engine;
    int startedSecondsAgo;
    bool retried;
    bool told = false;
  };
  const Case cases[] = {
      {"a background session that failed soon", AgentKind::codex, false, 20, true},
      {"a background session that failed late", AgentKind::codex, false, 120, false},
      {"an engine turn found failed soon", AgentKind::claude, true, 5, false},
      {"an engine turn told failed soon", AgentKind::claude, true, 5, true, true},
      {"an engine turn told failed late", AgentKind::claude, true, 120, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    engine->requests.clear();
    engine->turns.clear();
    notices->posted.clear();
    keyring.put(VeltraneMCP::tokenQuery(c.kind, VeltraneMCP::TokenItem::sessionKey), kWorkerKey);
    makeModel();
    model->store().state.connections[c.kind] = connection();
    runTask(model->refreshFound());
    const std::string threadKey = "conversation:c1:m1";
    const std::string key = chatKey(c.kind, threadKey);
    auto s = session(c.kind, threadKey, c.startedSecondsAgo);
    WakeItem item = continuing(threadKey);
    item.kind = c.kind;
    s.continuing = item;
    if (c.engine) {
      s.engine = true;
      engine->turns[key] = WakeEngine::TurnPhase::failed;
    } else {
      s.pid = kNoProcess;  // gone, with no log to follow
    }
    s.items = {item};
    model->store().state.sessions = {s};

    if (c.told)
      model->handleEngineEvent(c.kind, threadKey, true);  // the engine tells the end
    else
      runTask(model->wake().watchSessions(c.kind));
    EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::failed);
    EXPECT_FALSE(model->store().state.sessions[0].continuing);
    size_t gaveUp = 0;
    for (const auto& n : notices->posted) gaveUp += n.identifier == "agent-could-not-finish-" + item.item.id;
    if (c.retried) {
      ASSERT_TRUE(runUntil([&] { return engine->requests.size() == 1 && model->wake().startingChats.empty(); }));
      EXPECT_FALSE(engine->requests[0].continuing) << "tried again as a new session";
      EXPECT_EQ(gaveUp, 0u);
      EXPECT_TRUE(model->store().state.held.empty());
    } else {
      EXPECT_EQ(gaveUp, 1u);
      ASSERT_EQ(model->store().state.held.size(), 1u);
      EXPECT_EQ(model->store().state.held[0].item.id, item.item.id);
      ASSERT_TRUE(runUntil([&] { return model->wake().startingChats.empty(); }));
      EXPECT_TRUE(engine->requests.empty());
      EXPECT_TRUE(model->store().state.waiting.empty());
    }
    model->cancelTasks();
    runUntil([&] { return model->ownedTasks() == 0; });
  }
}

// A Claude background session that no job list can name ends once it is
// missing long enough, so a message waiting for its thread gets its turn;
// one whose list could not be read just now is asked about again.
TEST_F(SessionWatchTest, AClaudeSessionNothingCanFollowEndsAndFreesItsThread) {
  struct Case {
    const char* name;
    std::optional<std::string> jobId;
    bool claudeFound;  // found, but its job list cannot be read
    bool ends;
  };
  const Case cases[] = {
      {"no job id", std::nullopt, true, true},
      {"no claude to ask", std::string("job-1"), false, true},
      {"a list that failed this time", std::string("job-1"), true, false},
  };
  for (const auto& c : cases) {
    engine->requests.clear();
    makeModel([&](AgentsModel::Dependencies& d) {
      d.findAgent = [found = c.claudeFound](AgentKind kind) -> std::optional<FoundAgent> {
        if (kind == AgentKind::claude && !found) return std::nullopt;
        return FoundAgent{"/opt/agents/" + std::string(toString(kind)), "2.1.346"};
      };
    });
    model->store().state.connections[AgentKind::claude] = connection();
    runTask(model->refreshFound());
    auto s = session(AgentKind::claude, "ticket:t1", 60);
    s.agentSessionId = c.jobId;
    model->store().state.sessions = {s};
    WakeItem waiting = continuing("ticket:t1");
    waiting.kind = AgentKind::claude;
    model->store().state.waiting = {waiting};

    runTask(model->wake().watchSessions(AgentKind::claude));
    EXPECT_EQ(model->store().state.sessions[0].phase, c.ends ? WakeSession::Phase::finished : WakeSession::Phase::running)
        << c.name;
    if (c.ends) {
      // With no claude found the message cannot start, and is held with a notice.
      ASSERT_TRUE(runUntil([&] { return model->store().state.waiting.empty() && model->wake().startingChats.empty(); }))
          << c.name;
      EXPECT_EQ(engine->requests.size() + model->store().state.held.size(), 1u) << c.name;
    } else {
      EXPECT_EQ(model->store().state.waiting.size(), 1u) << c.name;
    }
    model->cancelTasks();
    runUntil([&] { return model->ownedTasks() == 0; });
  }
}

TEST_F(SessionWatchTest, TrimKeepsTheActiveAndTheFirstFifteenEnded) {
  makeModel();
  for (int i = 0; i < 20; ++i) {
    auto s = session(AgentKind::claude, "ticket:" + std::to_string(i), 100);
    s.phase = WakeSession::Phase::finished;
    model->store().state.sessions.push_back(s);
  }
  model->store().state.sessions.insert(model->store().state.sessions.begin() + 18, session(AgentKind::claude, "ticket:a", 1));
  model->store().state.sessions.push_back(session(AgentKind::codex, "ticket:b", 1));
  model->wake().trimSessions();
  ASSERT_EQ(model->store().state.sessions.size(), 17u);
  EXPECT_EQ(model->store().state.sessions[14].threadKey, "ticket:14");
  EXPECT_EQ(model->store().state.sessions[15].threadKey, "ticket:a");
  EXPECT_EQ(model->store().state.sessions[16].threadKey, "ticket:b");
}

TEST_F(SessionWatchTest, ARelaunchWhileATurnRunsSeesItsEndOnceAndWakesNothingTwice) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  listenNow();
  site.addInboxItem(messageItem("0100", "c1", "m100"));
  ASSERT_TRUE(runUntil([&] { return !engine->requests.empty() && model->wake().startingChats.empty(); }));
  controller->stop();
  model->cancelTasks();
  ASSERT_TRUE(runUntil([&] { return model->ownedTasks() == 0; }));
  controller.reset();
  model.reset();

  // The next launch: the same agents.json; the engine kept the turn running.
  makeModel();
  listenNow();
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 4; }));
  EXPECT_EQ(model->store().state.sessions.size(), 1u);
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::running);
  int ends = 0;
  engine->endTurn("claude|conversation:c1:m100", false);
  for (const auto& s : model->store().state.sessions) ends += s.phase == WakeSession::Phase::finished;
  EXPECT_EQ(ends, 1);
  engine->endTurn("claude|conversation:c1:m100", false);
  runFor(300ms);
  EXPECT_EQ(engine->requests.size(), 1u) << "the item was not woken twice";
  EXPECT_EQ(model->store().state.chats["claude|conversation:c1:m100"].sessionId, "session-1");
}

Task<void> watchAndTell(Task<void> watch, bool* cancelled, bool* ended) {
  try {
    co_await watch;
  } catch (const Cancelled&) {
    *cancelled = true;
  }
  *ended = true;
}

// An off-thread read cannot be cancelled, so the watch resumes after its
// dispatcher has gone: it ends as cancelled and leaves the state alone.
TEST_F(SessionWatchTest, AWatchWhoseDispatcherWentDuringAReadEndsAsCancelled) {
  auto log = AgentsState::fileURL().parent_path() / "AgentLogs" / "codex-events.jsonl";
  std::filesystem::create_directories(log.parent_path());
  writeTextFile(log, R"({"type":"thread.started","thread_id":"th-9"})" "\n");
  AgentsStore store{AgentsState{}};
  auto s = session(AgentKind::codex, "conversation:c1:m1", 20);
  s.logPath = log.string();
  s.pid = static_cast<std::int32_t>(getpid());
  store.state.sessions = {s};
  auto dispatcher = WakeDispatcher::make(store, {});
  std::weak_ptr<WakeDispatcher> weak = dispatcher;

  bool cancelled = false, ended = false;
  TaskHandle watching = spawn(watchAndTell(dispatcher->watchSessions(AgentKind::codex), &cancelled, &ended));
  // Runs right after the watch has begun its first read, before that read's answer.
  postToMain([&dispatcher] { dispatcher.reset(); });
  ASSERT_TRUE(runUntil([&] { return ended; }));
  EXPECT_TRUE(weak.expired());
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(store.state.sessions[0].agentSessionId, std::nullopt);
  EXPECT_EQ(store.state.sessions[0].phase, WakeSession::Phase::running);
}

}  // namespace
}  // namespace veltrane::testing
