// A message held because the agent did not answer in time is tried again
// once the agent works again: the wake side over the real engine and the
// fake `codex` (tests/support/fake_agent), fed by the scripted site's inbox.

#include <signal.h>

#include <fstream>

#include "agents/engine/codex_server.h"
#include "support/captured_log.h"
#include "support/file_size_cap.h"
#include "real_engine_fixture.h"

namespace veltrane::testing {
namespace {

class HeldRetryTest : public RealEngineWakeTest {
 protected:
  // initialize; thread/start answers "thr-a", then "thr-late" (the answer a
  // stopped codex gives too late), then "thr-b"; every turn ends after 600 ms.
  json codexScript() const {
    auto answer = [](json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; };
    auto thread = [&](const std::string& id, std::optional<int> times) {
      json rule = {{"match", {{"method", "thread/start"}}},
                   {"steps", json::array({{{"line", answer({{"thread", {{"id", id}}}})}}})}};
      if (times) rule["times"] = *times;
      return rule;
    };
    auto turn = [](const std::string& status) {
      return json{{"id", "turn-1"}, {"items", json::array()}, {"status", status}, {"error", nullptr}};
    };
    auto notice = [](const std::string& method, json turn) {
      return json{{"method", method}, {"params", {{"threadId", "${threadId}"}, {"turn", std::move(turn)}}}};
    };
    json turnSteps = json::array({{{"line", answer({{"turn", turn("inProgress")}})}},
                                  {{"afterMs", 20}, {"line", notice("turn/started", turn("inProgress"))}},
                                  {{"afterMs", 600}, {"line", notice("turn/completed", turn("completed"))}}});
    return {{"record", record()},
            {"rules", json::array({
                          {{"match", {{"method", "initialize"}}},
                           {"steps", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})}},
                          thread("thr-a", 1),
                          thread("thr-late", 1),
                          thread("thr-b", std::nullopt),
                          {{"match", {{"method", "turn/start"}}}, {"steps", turnSteps}},
                          {{"match", {{"method", "thread/loaded/list"}}},
                           {"steps", json::array({{{"line", answer({{"data", json::array()}})}}})}},
                      })}};
  }

  std::vector<std::string> turnsAsked() const {
    std::ifstream in(record());
    std::vector<std::string> threads;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.value("method", "") == "turn/start") threads.push_back(j["params"].value("threadId", ""));
    }
    return threads;
  }

  std::string record() const { return (home.path() / "lines.jsonl").string(); }
  bool held(const std::string& id) const {
    const auto& items = model->store().state.held;
    return std::any_of(items.begin(), items.end(), [&](const WakeItem& w) { return w.item.id == id; });
  }
  bool finished(const std::string& threadKey) const {
    const auto& sessions = model->store().state.sessions;
    return std::any_of(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
      return s.threadKey == threadKey && s.phase == WakeSession::Phase::finished;
    });
  }
  bool failed(const std::string& threadKey) const {
    const auto& sessions = model->store().state.sessions;
    return std::any_of(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
      return s.threadKey == threadKey && s.phase == WakeSession::Phase::failed;
    });
  }
  bool settled() const {
    return model->wake().startingChats.empty() && model->wake().startingWakes.empty() &&
           model->store().state.waiting.empty();
  }
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : capturedLog()) n += line.find(text) != std::string::npos;
    return n;
  }
  // The turn/starts in the fake's record at `path`, by Codex thread id.
  static std::map<std::string, int> turnStarts(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::map<std::string, int> out;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("method", "") == "turn/start") ++out[j["params"].value("threadId", "")];
    }
    return out;
  }
  // The Codex thread the wake side's chat for `threadKey` ran in.
  std::string threadOf(const std::string& threadKey) const {
    auto chat = model->store().state.chats.find(chatKey(AgentKind::codex, threadKey));
    return chat == model->store().state.chats.end() ? "" : chat->second.sessionId.value_or("");
  }
  // Stops the model and its engine as a quit does, keeping agents.json.
  void quit() {
    controller.reset();
    model->cancelTasks();
    runUntil([&] { return model->ownedTasks() == 0; }, 5s);
    model.reset();
    realEngine->stopAtQuit();
    realEngine.reset();
    AgentsState::queue().drain();
  }
};

namespace lines {
json answer(json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; }
json refusal() { return json{{"id", "${id}"}, {"error", {{"code", -32600}, {"message", "cannot start a thread"}}}}; }
json turn(const std::string& status) {
  return json{{"id", "turn-1"}, {"items", json::array()}, {"status", status}, {"error", nullptr}};
}
json notice(const std::string& method, json turn) {
  return json{{"method", method}, {"params", {{"threadId", "${threadId}"}, {"turn", std::move(turn)}}}};
}
json rule(const std::string& method, json steps, std::optional<int> times = std::nullopt) {
  json r = {{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  if (times) r["times"] = *times;
  return r;
}
// Each thread its own id: the thread/start's request id.
json threadStarted() { return json::array({{{"line", answer({{"thread", {{"id", "${id}"}}}})}}}); }
json threadRefused() { return json::array({{{"line", refusal()}}}); }
// turn/start answered, begun, then ended as `status`.
json turnSteps(const std::string& status) {
  return json::array({{{"line", answer({{"turn", turn("inProgress")}})}},
                      {{"afterMs", 20}, {"line", notice("turn/started", turn("inProgress"))}},
                      {{"afterMs", 50}, {"line", notice("turn/completed", turn(status))}}});
}
json initialize() { return rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})); }
}  // namespace lines

// Codex is stopped (SIGSTOP) during a turn; a message for another thread
// meanwhile waits out the request limit and is held. Once Codex goes on and
// its turn finishes, that message is tried again, once, and answered once.
TEST_F(HeldRetryTest, AMessageHeldWhileCodexWasStoppedIsAnsweredOnceItGoesOn) {
  captureLog();
  std::string path = fakeAgent(AgentKind::codex, codexScript());
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  useRealEngine(path, [](AgentEngine::Timings& t) { t.request = 500ms; });
  listenNow();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] {
    auto turn = realEngine->turn("codex|conversation:c1:m1");
    return turn && turn->codexTurnId;
  }));
  pid_t pid = realEngine->codex()->pipe().saved().pid;
  ASSERT_EQ(::kill(pid, SIGSTOP), 0);

  site.addInboxItem(messageItem("0002", "c2", "m2"));
  ASSERT_TRUE(runUntil([&] { return held("0002"); }));
  // Why it is held is in the log: which request went unanswered, for how long.
  bool told = false;
  for (const auto& line : capturedLog())
    told = told || (line.find("did not start a session") != std::string::npos &&
                    line.find("did not answer thread/start within 500 ms") != std::string::npos);
  EXPECT_TRUE(told);

  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c1:m1") && finished("conversation:c2:m2"); }, 15s));
  runFor(800ms);  // time enough for another try, were one to follow
  EXPECT_FALSE(held("0002"));
  EXPECT_EQ(turnsAsked(), (std::vector<std::string>{"thr-a", "thr-b"})) << "each message answered once";
  EXPECT_EQ(realEngine->codex()->pipe().saved().pid, pid) << "a stopped codex is waited for, not replaced";
}

// The application's folder fills while Codex turns run (its server's output
// can no longer grow, and agents.json cannot be saved), then there is room
// again. Messages whose thread/start the full server never answers, one of
// them posted after the room is back, start on the next server once the full
// one is stopped for not answering: each message is answered exactly once.
TEST_F(HeldRetryTest, EveryMessagePostedDuringAndAfterAFullDiskIsAnsweredOnceThereIsRoomAgain) {
  captureLog();
  clearCapturedLog();
  // 32 KiB of room for the server's output; the first turn's end is followed
  // by a line that does not fit, and nothing it writes after lands.
  json fills = {{"method", "codex/event/log"}, {"params", {{"text", std::string(48 * 1024, 'x')}}}};
  json firstTurn = lines::turnSteps("completed");
  firstTurn.push_back({{"afterMs", 20}, {"line", fills}});
  json full = {{"fileSizeLimit", 32 * 1024},
               {"rules", json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                      lines::rule("turn/start", firstTurn)})}};
  std::string path = fakeAgent(AgentKind::codex, full);
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  useRealEngine(path, [](AgentEngine::Timings& t) { t.request = 2s; });
  listenNow();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c1:m1"); }, 15s));
  ASSERT_TRUE(realEngine->codex());
  pid_t stuck = realEngine->codex()->pipe().saved().pid;
  std::string output = realEngine->codex()->pipe().saved().output;
  ASSERT_TRUE(runUntil([&] { return std::filesystem::file_size(output) >= 32 * 1024; })) << "the disk never filled";

  {
    // Our own folder is full too: agents.json cannot be saved.
    FileSizeCap ourDisk(16);
    site.addInboxItem(messageItem("0002", "c2", "m2"));
    site.addInboxItem(messageItem("0003", "c3", "m3"));
    // Each waits: on the full server's answer (a start the journal took),
    // or, once agents.json's saves fail, for them to succeed again.
    ASSERT_TRUE(runUntil([&] {
      return realEngine->codex() &&
             realEngine->codex()->waitingCount() + model->store().state.waiting.size() >= 2;
    }));
    EXPECT_TRUE(runUntil([&] { return logged("could not save agents.json") >= 1; }));
  }
  // Room again, for the next server too; a message posted now.
  json room = {{"record", (home.path() / "after.jsonl").string()},
               {"rules", json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                      lines::rule("turn/start", lines::turnSteps("completed"))})}};
  std::ofstream(path + ".json") << room.dump();
  site.addInboxItem(messageItem("0004", "c4", "m4"));

  const std::vector<std::string> later = {"conversation:c2:m2", "conversation:c3:m3", "conversation:c4:m4"};
  auto allFinished = [&] {
    return std::all_of(later.begin(), later.end(), [&](const std::string& key) { return finished(key); });
  };
  ASSERT_TRUE(runUntil(allFinished, 20s)) << "held: " << model->store().state.held.size();
  ASSERT_TRUE(runUntil([&] { return settled() && !realEngine->isRunning("codex|conversation:c4:m4"); }));
  runFor(1s);  // time enough for another try, were one to follow
  EXPECT_NE(realEngine->codex()->pipe().saved().pid, stuck);
  EXPECT_TRUE(model->store().state.held.empty());
  // Each later message had one turn, on the next server.
  std::map<std::string, int> expected;
  for (const auto& key : later) expected[threadOf(key)] = 1;
  EXPECT_EQ(turnStarts(home.path() / "after.jsonl"), expected);
  EXPECT_EQ(reports->runs().size(), 4u) << "one live run per message";
  EXPECT_EQ(logged("could save agents.json again"), 1u);
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.held.empty());
  EXPECT_TRUE(saved.heldForAgent.empty());
}

// A message held because Codex did not start its session is tried again
// once Codex works again: not after a turn that failed (which would spend
// its one try while Codex still fails), once after the next turn that
// finishes, and never again, not after later turns nor after a restart.
TEST_F(HeldRetryTest, AMessageTheAgentDidNotStartIsTriedAgainExactlyOnce) {
  captureLog();
  clearCapturedLog();
  // thread/starts in order: A refused; B and C started; A's try refused;
  // any later one started. B's turn fails, later turns finish.
  json script = {{"record", record()},
                 {"rules", json::array({lines::initialize(),
                                        lines::rule("thread/start", lines::threadRefused(), 1),
                                        lines::rule("thread/start", lines::threadStarted(), 2),
                                        lines::rule("thread/start", lines::threadRefused(), 1),
                                        lines::rule("thread/start", lines::threadStarted()),
                                        lines::rule("turn/start", lines::turnSteps("failed"), 1),
                                        lines::rule("turn/start", lines::turnSteps("completed"))})}};
  std::string path = fakeAgent(AgentKind::codex, script);
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  useRealEngine(path);
  listenNow();
  const std::string tried = "Veltrane tries the held message";

  site.addInboxItem(messageItem("0001", "c1", "m1"));
  ASSERT_TRUE(runUntil([&] { return held("0001") && settled(); }));

  site.addInboxItem(messageItem("0002", "c2", "m2"));
  ASSERT_TRUE(runUntil([&] { return failed("conversation:c2:m2") && held("0002") && settled(); }, 15s));
  runFor(500ms);
  EXPECT_TRUE(held("0001")) << "tried after a turn that failed";
  EXPECT_EQ(logged(tried), 0u);

  site.addInboxItem(messageItem("0003", "c3", "m3"));
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c3:m3") && logged(tried) == 1; }, 15s));
  ASSERT_TRUE(runUntil([&] { return held("0001") && settled(); }));
  EXPECT_EQ(savedState().retriedForAgent, std::vector<std::string>{"0001"}) << "remembered as tried";

  site.addInboxItem(messageItem("0004", "c4", "m4"));
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c4:m4") && settled(); }, 15s));
  runFor(500ms);
  EXPECT_TRUE(held("0001"));
  EXPECT_EQ(logged(tried), 1u) << "tried again after a later turn";

  // After a restart, with a Codex that starts every thread.
  quit();
  script["rules"] = json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                 lines::rule("turn/start", lines::turnSteps("completed"))});
  std::ofstream(path + ".json") << script.dump();
  useRealEngine(path);
  listenNow();
  site.addInboxItem(messageItem("0005", "c5", "m5"));
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c5:m5") && settled(); }, 15s));
  runFor(500ms);
  EXPECT_TRUE(held("0001"));
  EXPECT_EQ(logged(tried), 1u) << "tried again after a restart";
  // Codex was asked for a turn of B, C, D and E, never of A.
  size_t turns = 0;
  for (const auto& [thread, n] : turnStarts(record())) turns += n;
  EXPECT_EQ(turns, 4u);
}

// After a restart, what the last run held because the agent did not start it
// is tried again at once, once, with nobody sending anything; what was tried
// already, or held for another reason, stays held.
TEST_F(HeldRetryTest, HeldMessagesStoredByAnEarlierRunAreTriedOnceAtStartUp) {
  json script = {{"record", record()},
                 {"rules", json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                        lines::rule("turn/start", lines::turnSteps("completed"))})}};
  std::string path = fakeAgent(AgentKind::codex, script);
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  // In the inbox and seen: the listener takes none of them up by itself.
  struct Stored {
    const char* id;
    const char* conversation;
    bool forAgent;
    bool retried;
  };
  const Stored stored[] = {{"0001", "c1", true, false}, {"0002", "c2", true, true}, {"0003", "c3", false, false}};
  for (const auto& s : stored) {
    json item = messageItem(s.id, s.conversation, std::string("m") + s.id);
    site.addInboxItem(item);
    WakeItem wake;
    wake.kind = AgentKind::codex;
    wake.item = *InboxItem::fromJSON(item);
    wake.threadKey = std::string("conversation:") + s.conversation + ":m" + s.id;
    wake.place = "#general";
    seeded.held.push_back(wake);
    seeded.connections[AgentKind::codex].seen.push_back(s.id);
    if (s.forAgent) seeded.heldForAgent.push_back(s.id);
    if (s.retried) seeded.retriedForAgent.push_back(s.id);
  }
  seeded.connections[AgentKind::codex].lastSeenId = "0003";
  seed(seeded);
  useRealEngine(path);
  listenNow();

  ASSERT_TRUE(runUntil([&] { return finished("conversation:c1:m0001") && settled(); }, 15s));
  runFor(800ms);  // several listening rounds: time for more tries, were any to follow
  EXPECT_FALSE(held("0001"));
  EXPECT_TRUE(held("0002"));
  EXPECT_TRUE(held("0003"));
  EXPECT_EQ(turnStarts(record()), (std::map<std::string, int>{{threadOf("conversation:c1:m0001"), 1}}));
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.heldForAgent == std::vector<std::string>{"0002"});
  EXPECT_TRUE(saved.retriedForAgent == std::vector<std::string>{"0002"});
}

// While the agents are paused, what an earlier run held because the agent
// did not start it is not started at launch and keeps its one try: once
// they go on, it is tried, once.
TEST_F(HeldRetryTest, HeldMessagesOfAnEarlierRunWaitWhileTheAgentsArePaused) {
  captureLog();
  clearCapturedLog();
  json script = {{"record", record()},
                 {"rules", json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                        lines::rule("turn/start", lines::turnSteps("completed"))})}};
  std::string path = fakeAgent(AgentKind::codex, script);
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection(false);
  json item = messageItem("0001", "c1", "m0001");
  site.addInboxItem(item);
  WakeItem wake;
  wake.kind = AgentKind::codex;
  wake.item = *InboxItem::fromJSON(item);
  wake.threadKey = "conversation:c1:m0001";
  wake.place = "#general";
  seeded.held.push_back(wake);
  seeded.connections[AgentKind::codex].seen.push_back("0001");
  seeded.heldForAgent.push_back("0001");
  seeded.paused = true;
  seed(seeded);
  useRealEngine(path);
  listenNow();

  runFor(1s);  // several checks of the sessions, each a chance to start it
  EXPECT_TRUE(held("0001"));
  EXPECT_TRUE(turnStarts(record()).empty());
  EXPECT_TRUE(savedState().retriedForAgent.empty()) << "its one try was spent while paused";
  EXPECT_EQ(logged("Veltrane tries the held message"), 0u);

  model->setPaused(false);
  ASSERT_TRUE(runUntil([&] { return finished("conversation:c1:m0001") && settled(); }, 15s));
  runFor(500ms);
  EXPECT_FALSE(held("0001"));
  EXPECT_EQ(logged("Veltrane tries the held message"), 1u);
  EXPECT_EQ(turnStarts(record()), (std::map<std::string, int>{{threadOf("conversation:c1:m0001"), 1}}));
}

// More messages held for Codex than the lists once kept (200): one tried
// early, whose try failed and held it again, is remembered as tried for as
// long as it is held, through later tries of others and through agents.json.
TEST_F(HeldRetryTest, ATriedMessageStaysTriedWhileItIsHeldHoweverManyAreHeld) {
  captureLog();
  clearCapturedLog();
  // thread/starts in order: M refused, N started, M's try refused, any
  // later one started.
  json script = {{"record", record()},
                 {"rules", json::array({lines::initialize(), lines::rule("thread/start", lines::threadRefused(), 1),
                                        lines::rule("thread/start", lines::threadStarted(), 1),
                                        lines::rule("thread/start", lines::threadRefused(), 1),
                                        lines::rule("thread/start", lines::threadStarted()),
                                        lines::rule("turn/start", lines::turnSteps("completed"))})}};
  std::string path = fakeAgent(AgentKind::codex, script);
  // What an earlier run left: 200 held items, each tried once and held
  // again; the first tried ("0001") was the last whose try failed.
  constexpr size_t kHeld = 200;
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  auto idOf = [](size_t i) {
    char id[8];
    std::snprintf(id, sizeof id, "%04zu", i);
    return std::string(id);
  };
  for (size_t i = 1; i <= kHeld; ++i) {
    std::string id = idOf(i);
    json item = messageItem(id, "c" + id, "m" + id);
    site.addInboxItem(item);
    WakeItem wake;
    wake.kind = AgentKind::codex;
    wake.item = *InboxItem::fromJSON(item);
    wake.threadKey = "conversation:c" + id + ":m" + id;
    wake.place = "#general";
    seeded.held.push_back(wake);
    seeded.connections[AgentKind::codex].seen.push_back(id);
    seeded.retriedForAgent.push_back(id);
    if (i > 1) seeded.heldForAgent.push_back(id);
  }
  seeded.heldForAgent.push_back(idOf(1));
  seeded.connections[AgentKind::codex].lastSeenId = idOf(kHeld);
  seed(seeded);
  useRealEngine(path);
  listenNow();
  const std::string tried = "Veltrane tries the held message";

  // M is not started by Codex and is held for it. N's turn finishes, so M
  // is tried, and held again. P's turn finishes: nothing is tried now.
  site.addInboxItem(messageItem("0901", "cm", "mm"));
  ASSERT_TRUE(runUntil([&] { return held("0901") && settled(); }));
  site.addInboxItem(messageItem("0902", "cn", "mn"));
  ASSERT_TRUE(runUntil([&] { return logged(tried) == 1 && held("0901") && settled(); }, 15s));
  site.addInboxItem(messageItem("0903", "cp", "mp"));
  ASSERT_TRUE(runUntil([&] { return finished("conversation:cp:mp") && settled(); }, 15s));
  runFor(800ms);  // time for another try, were one to follow
  EXPECT_EQ(logged(tried), 1u);
  EXPECT_TRUE(held(idOf(1)));
  std::map<std::string, int> expected{{threadOf("conversation:cn:mn"), 1}, {threadOf("conversation:cp:mp"), 1}};
  EXPECT_EQ(turnStarts(record()), expected) << "a message tried before was tried again";

  // 201 tried and still held: after a restart, none is tried at start-up.
  quit();
  script["rules"] = json::array({lines::initialize(), lines::rule("thread/start", lines::threadStarted()),
                                 lines::rule("turn/start", lines::turnSteps("completed"))});
  std::ofstream(path + ".json") << script.dump();
  useRealEngine(path);
  listenNow();
  runFor(1s);  // several checks of the sessions, the first of which tries what was not tried
  ASSERT_TRUE(runUntil([&] { return settled(); }));
  EXPECT_EQ(logged(tried), 1u) << "tried again after a restart";
  EXPECT_TRUE(held(idOf(1)));
  EXPECT_TRUE(held("0901"));
  EXPECT_EQ(turnStarts(record()), expected);
  auto saved = savedState().retriedForAgent;
  EXPECT_EQ(saved.size(), kHeld + 1);
}

}  // namespace
}  // namespace veltrane::testing
