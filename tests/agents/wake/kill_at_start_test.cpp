// The application is killed (or quit) at each step of a session's start
// and started again from what reached the disk, as after a SIGKILL: the wake side over
// the real engine and the fake `codex` and `claude` (tests/support/fake_agent),
// which run on detached as the real ones do. Each message is answered by
// exactly one turn, and none is lost or left held.

#include <signal.h>

#include <fstream>
#include <sstream>

#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "killed_wake_fixture.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/captured_log.h"
#include "support/gate.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

// Where the kill (or a quit) falls. Both kinds: the item saved as waiting (seeded so,
// as a kill just after that save leaves it); its session saved as starting,
// before the engine has recorded anything. Codex: thread/start written
// (unanswered); the thread made (its answer handled, no turn/start written
// yet); turn/start written (unanswered); the turn's first notice handled.
// Claude: claude launched; our line written (claude silent so far);
// claude's first line handled. Both kinds, `journaled`: the agent has read
// our line, and neither state file had caught up with the start (their
// saves were slow): only the journal holds it.
enum class Step { waiting, starting, requested, made, written, firstNotice, journaled };

struct KillCase {
  const char* name;
  AgentKind kind;
  Step step;
  // Codex never gets the first turn/start written (the kill took it with
  // it): the relaunch learns from the thread that no turn began, and asks
  // once more. Two turn/starts written, one turn.
  bool firstTurnRequestLost = false;
  // agents.json's saves are slow: the kill finds it as it was before the
  // message came (neither waiting, nor seen, nor starting), and the
  // relaunch finds the message in the inbox again.
  bool agentsFileBehind = false;
  // The application quits at the step instead (the person quits it): the
  // agents side stops first, then the engine, each saving its last state.
  bool quits = false;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

const std::string kThread = "conversation:d1:m1";
using namespace fakecodex;


// A Codex that answers at once, but for the request the case's kill waits
// on. The thread's turns are listed as Codex keeps them: the turn it was
// asked for (its message's id included) once a turn/start reached it.
json codexScript(Step step, bool firstTurnRequestLost, const std::string& record) {
  auto pause = [&](Step at) { return step == at ? 400 : 0; };
  json begun = begunTurn();
  auto rule = [](const std::string& method, json steps) {
    return json{{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  };
  // What Codex answers for a thread no user message reached.
  json notMaterialized = {{"id", "${id}"},
                          {"error", {{"code", -32600},
                                     {"message", "thread is not materialized yet; thread/turns/list is "
                                                 "unavailable before first user message"}}}};
  json turnList = rule("thread/turns/list", json::array({{{"line", answer({{"data", json::array({begun})}})}}}));
  turnList["when"] = "begun";
  json turnStart = rule("turn/start", json::array({
                                          {{"afterMs", pause(Step::written)},
                                           {"line", answer({{"turn", codexTurn("inProgress")}})}},
                                          {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                          {{"afterMs", 600}, {"line", turnNotice("turn/completed", "completed")}},
                                      }));
  turnStart["mark"] = "begun";
  json lost = {{"match", {{"method", "turn/start"}}},
               {"times", firstTurnRequestLost ? 1 : 0},
               {"steps", json::array()}};
  return {{"record", record},
          {"rules", json::array({
                        lost,
                        rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                        rule("thread/start", json::array({{{"afterMs", pause(Step::requested)},
                                                           {"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}})),
                        turnStart,
                        turnList,
                        rule("thread/turns/list", json::array({{{"line", notMaterialized}}})),
                        rule("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                    })}};
}

// A claude that begins every line it reads and ends the turn 600 ms later;
// silent for a while after our line when the kill waits on that.
json claudeScript(Step step, const std::string& record) {
  json init = {{"type", "system"},       {"subtype", "init"},          {"session_id", "${session}"},
               {"tools", json::array()}, {"model", "claude-sonnet-4-5"}, {"uuid", "${seq}"}};
  json result = {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"result", "Done."},
                 {"session_id", "${session}"}, {"uuid", "${seq}"}};
  json script = {{"record", record},
                 {"rules", json::array({{{"match", {{"type", "user"}}},
                                         {"steps", json::array({{{"afterMs", step == Step::written ? 400 : 0},
                                                                 {"line", init}},
                                                                {{"afterMs", 600}, {"line", result}}})}}})}};
  // Launched, but slow to read: the kill comes before claude has our line.
  if (step == Step::made) script["readAfterMs"] = 400;
  return script;
}

// What follows the kill: nothing; a reply in the thread while the
// application is down; the agent gone too, as after a reboot; a second
// kill while the relaunch settles the start; or agents paused at the
// relaunch (and resumed a moment later).
enum class After { nothing, replyWhileDown, agentGone, secondKill, paused };

struct AfterCase {
  const char* name;
  After after;
};

void PrintTo(const AfterCase& c, std::ostream* out) { *out << c.name; }

class KillAtStartTest : public KilledWakeTest,
                        public ::testing::WithParamInterface<std::tuple<KillCase, AfterCase>> {
 protected:
  const KillCase& step() const { return std::get<0>(GetParam()); }
  After after() const { return std::get<1>(GetParam()).after; }
  std::string key() const { return chatKey(step().kind, kThread); }

  size_t timesAsked(const std::string& messageId) const { return KilledWakeTest::timesAsked(step().kind, messageId); }
  size_t turnsAsked() const { return asked(step().kind).size(); }
  size_t linesRead(const std::string& method) const {
    std::ifstream in(record());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"" + method + "\"") != std::string::npos;
    return n;
  }
  bool startingOnDisk() const {
    AgentsState saved = AgentsState::load();
    return std::any_of(saved.sessions.begin(), saved.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread && s.phase == WakeSession::Phase::starting;
    });
  }
  // The message as the application keeps it waiting.
  WakeItem waitingItem() const {
    WakeItem w;
    w.kind = step().kind;
    w.item.id = "0001";
    w.item.conversationId = "d1";
    w.item.messageId = "m1";
    w.item.content = "Please look";
    w.item.fromHandle = "ann";
    w.threadKey = kThread;
    w.place = "a direct message";
    w.from = "ann";
    return w;
  }

  // Whether the application stands at the case's step now.
  bool atStep() const {
    const KillCase& c = step();
    auto turn = realEngine->turn(key());
    switch (c.step) {
      case Step::waiting: return true;
      case Step::starting: return startingOnDisk();
      case Step::requested: return linesRead("thread/start") > 0;
      case Step::made:
        if (c.kind == AgentKind::codex) return realEngine->codex() && !realEngine->codex()->saved().chats.empty();
        return realEngine->claude(key()) != nullptr;
      case Step::written: return turnsAsked() > 0;
      case Step::firstNotice:
        if (c.kind == AgentKind::codex) return turn && turn->codexTurnId;
        return realEngine->claude(key()) && realEngine->claude(key())->started;
      case Step::journaled: return turnsAsked() > 0;
    }
    return false;
  }

  // Each message has been taken up by this run and has come to an end: the
  // relaunch has read it from the inbox (a kill before agents.json took it
  // in leaves nothing of it on disk, and the relaunch starts it anew from
  // the inbox), and its thread's session has ended or it is held; and
  // nothing is starting, waiting or running for the thread any more.
  bool settled(const std::vector<std::pair<std::string, std::string>>& messages) const {
    const auto& state = model->store().state;
    auto connection = state.connections.find(step().kind);
    if (connection == state.connections.end()) return false;
    const auto& seen = connection->second.seen;
    bool ended = std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread &&
             (s.phase == WakeSession::Phase::finished || s.phase == WakeSession::Phase::failed);
    });
    for (const auto& message : messages) {
      const std::string& itemId = message.first;
      if (std::find(seen.begin(), seen.end(), itemId) == seen.end() || !(ended || held(itemId))) return false;
    }
    bool open = std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread &&
             (s.phase == WakeSession::Phase::running || s.phase == WakeSession::Phase::starting);
    });
    return !open && state.waiting.empty() && model->wake().startingChats.empty() && !realEngine->isRunning(key());
  }
  static std::string sessionsText(const std::vector<WakeSession>& sessions) {
    std::string out;
    for (const auto& s : sessions)
      out += "  " + s.id + " " + std::string(toString(s.phase)) + " start " + s.startId.value_or("-") + "\n";
    return out;
  }
  void pauseOnDisk() {
    AgentsState saved = AgentsState::load();
    saved.paused = true;
    saved.save();
  }
};

TEST_P(KillAtStartTest, EachMessageIsAskedOnceOrHeldWithItsNotice) {
  const KillCase& c = step();
  captureLog();
  clearCapturedLog();
  json script = c.kind == AgentKind::codex ? codexScript(c.step, c.firstTurnRequestLost, record())
                                           : claudeScript(c.step, record());
  std::string path = fakeAgent(c.kind, script);
  AgentsState seeded;
  seeded.connections[c.kind] = connection();
  json item = messageItem("0001", "d1", "m1");
  if (c.step == Step::waiting) {
    // Saved as waiting, and nothing more, when the application died.
    seeded.waiting = {waitingItem()};
    seed(seeded);
    site.addInboxItem(item);
  } else {
    seed(seeded);
    if (c.step == Step::journaled) {
      // A start is journaled only while agents.json has the sessions the
      // wake side last handed to its saves, and the last state handed may
      // be one the test before this one left: this test's first saves
      // would count as changes still unwritten when the message starts.
      seeded.saveInBackground();
      AgentsState::queue().drain();
    }
    // Held there, the start would go ahead through the journal instead.
    if (c.step == Step::starting) withoutStartJournal();
    useRealEngine(path);
    if (c.step == Step::starting) holdEngineQueue();
    listenNow();
    if (c.agentsFileBehind) holdAgentsQueue();
    // agent-engine.json is written once at the restore, before any start
    // can be journaled: the file found behind is that one.
    if (c.step == Step::journaled) {
      ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(engineStateFile()); }, 20s));
    }
    site.addInboxItem(item);
    // The state files as the start began, for a kill that finds them so.
    std::optional<OnDisk> asStartBegan;
    ASSERT_TRUE(runUntil(
        [&] {
          if (c.step == Step::journaled && !asStartBegan && !model->wake().startingChats.empty())
            asStartBegan = onDiskNow();
          return atStep();
        },
        20s))
        << "the start never reached its step\n" << logText();
    if (c.step == Step::journaled) {
      ASSERT_TRUE(asStartBegan);
      ASSERT_FALSE(asStartBegan->agents && asStartBegan->agents->find("\"starting\"") != std::string::npos)
          << "agents.json had the start already";
      ASSERT_FALSE(StartJournal::read(StartJournal::path()).empty()) << "the start went the slow way";
    }
    if (c.quits)
      quit();
    else
      kill(asStartBegan);
  }

  std::vector<std::pair<std::string, std::string>> messages = {{"0001", "m1"}};
  switch (after()) {
    case After::replyWhileDown:
      site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
      messages.push_back({"0002", "m2"});
      break;
    case After::agentGone:
      endAgents();
      break;
    case After::paused:
      pauseOnDisk();
      break;
    case After::nothing:
    case After::secondKill: break;
  }
  useRealEngine(path);
  listenNow();
  if (after() == After::secondKill) {
    // While the start is being settled, if it still is.
    kill();
    useRealEngine(path);
    listenNow();
  }
  if (after() == After::paused) {
    // A line written before the kill reaches a slow reader only now: that
    // is no new question.
    if (c.step == Step::made) runFor(500ms);
    size_t before = turnsAsked();
    runFor(800ms);
    EXPECT_EQ(turnsAsked(), before) << "nothing new is asked while the agents are paused";
    model->setPaused(false);
  }
  ASSERT_TRUE(runUntil([&] { return settled(messages); }, 30s))
      << "waiting " << model->store().state.waiting.size() << ", held " << model->store().state.held.size()
      << "\nsessions:\n" << sessionsText(model->store().state.sessions) << logText();
  runFor(800ms);  // time enough for another turn, were one to follow

  for (const auto& [itemId, messageId] : messages) {
    SCOPED_TRACE(messageId);
    // A line the agent never read, or one a claude read and died before
    // it began (nothing answered: it is sent again, to another claude).
    size_t lost = messageId == "m1" && c.firstTurnRequestLost ? 1 : 0;
    size_t mayBeLost = lost;
    if (messageId == "m1" && c.kind == AgentKind::claude && after() == After::agentGone)
      mayBeLost += logged("did not have it when Veltrane restarted");
    if (held(itemId)) {
      // Only where the agent had it and failed: a message it never had is
      // sent again instead.
      EXPECT_LE(timesAsked(messageId), 1u + mayBeLost);
      EXPECT_GE(noticesFor(itemId), 1u) << "held with a notice";
      EXPECT_NE(after(), After::nothing) << "the agent did not fail\n" << logText();
    } else {
      EXPECT_GE(timesAsked(messageId), 1u + lost) << "asked";
      EXPECT_LE(timesAsked(messageId), 1u + mayBeLost) << "asked exactly once";
    }
  }
  if (c.firstTurnRequestLost && after() == After::nothing) {
    EXPECT_EQ(logged("Codex had not begun a turn asked for before Veltrane restarted"), 1u);
  }
  EXPECT_TRUE(model->store().state.waiting.empty());
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.waiting.empty());
  EXPECT_TRUE(std::none_of(saved.sessions.begin(), saved.sessions.end(), [](const WakeSession& s) {
    return s.phase == WakeSession::Phase::starting || s.phase == WakeSession::Phase::running;
  })) << "on disk:\n" << sessionsText(saved.sessions) << "in memory:\n" << sessionsText(model->store().state.sessions)
      << logText();
}

INSTANTIATE_TEST_SUITE_P(
    EveryStep, KillAtStartTest,
    ::testing::Combine(::testing::Values(KillCase{"CodexItemWaiting", AgentKind::codex, Step::waiting},
                                         KillCase{"CodexStartingSaved", AgentKind::codex, Step::starting},
                                         KillCase{"CodexThreadRequested", AgentKind::codex, Step::requested},
                                         KillCase{"CodexThreadMade", AgentKind::codex, Step::made},
                                         KillCase{"CodexThreadMadeUnsaved", AgentKind::codex, Step::made, false, true},
                                         KillCase{"CodexTurnRequestWritten", AgentKind::codex, Step::written},
                                         KillCase{"CodexTurnRequestLost", AgentKind::codex, Step::written, true},
                                         KillCase{"CodexTurnRequestWrittenQuit", AgentKind::codex, Step::written,
                                                  false, false, true},
                                         KillCase{"CodexFirstTurnNoticeRead", AgentKind::codex, Step::firstNotice},
                                         KillCase{"CodexOnlyJournaled", AgentKind::codex, Step::journaled},
                                         KillCase{"ClaudeItemWaiting", AgentKind::claude, Step::waiting},
                                         KillCase{"ClaudeStartingSaved", AgentKind::claude, Step::starting},
                                         KillCase{"ClaudeLaunched", AgentKind::claude, Step::made},
                                         KillCase{"ClaudeLaunchedUnsaved", AgentKind::claude, Step::made, false, true},
                                         KillCase{"ClaudeLineWritten", AgentKind::claude, Step::written},
                                         KillCase{"ClaudeLineWrittenQuit", AgentKind::claude, Step::written, false,
                                                  false, true},
                                         KillCase{"ClaudeFirstLineRead", AgentKind::claude, Step::firstNotice},
                                         KillCase{"ClaudeOnlyJournaled", AgentKind::claude, Step::journaled}),
                       ::testing::Values(AfterCase{"Nothing", After::nothing},
                                         AfterCase{"ReplyWhileDown", After::replyWhileDown},
                                         AfterCase{"AgentGone", After::agentGone},
                                         AfterCase{"SecondKill", After::secondKill},
                                         AfterCase{"Paused", After::paused})),
    [](const ::testing::TestParamInfo<std::tuple<KillCase, AfterCase>>& info) {
      return std::string(std::get<0>(info.param).name) + "Then" + std::get<1>(info.param).name;
    });

// A kill while a second message's thread/start is on its way, and the first
// message's turn ends while the application is down. At the relaunch the
// engine's restore reads that end before the agents have been looked for:
// the second message, waiting, is started once all the same, not held for a
// person.
TEST_F(KilledWakeTest, AWaitingMessageStartsOnceWhenAnEarlierTurnEndsBeforeTheAgentsAreFound) {
  captureLog();
  clearCapturedLog();
  auto rule = [](const std::string& method, json steps, std::optional<int> times = std::nullopt) {
    json r = {{"match", {{"method", method}}}, {"steps", std::move(steps)}};
    if (times) r["times"] = *times;
    return r;
  };
  // Each thread has an id of its own, as Codex gives them.
  auto thread = [](int afterMs, const std::string& id) {
    return json::array({{{"afterMs", afterMs}, {"line", answer({{"thread", {{"id", id}}}})}}});
  };
  json script = {
      {"record", record()},
      {"rules", json::array({
                    rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                    rule("thread/start", thread(0, "thr-a"), 1),
                    rule("thread/start", thread(400, "thr-b"), 1),  // the kill comes before its answer
                    rule("thread/start", thread(0, "thr-c")),
                    rule("turn/start",
                         json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                      {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                      {{"afterMs", 800}, {"line", turnNotice("turn/completed", "completed")}}})),
                    rule("thread/turns/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                    rule("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                })}};
  std::string path = fakeAgent(AgentKind::codex, script);
  AgentsState seeded;
  seeded.connections[AgentKind::codex] = connection();
  seed(seeded);
  useRealEngine(path);
  listenNow();
  site.addInboxItem(messageItem("0001", "c1", "m1"));
  auto first = [](const AgentsState& state) {
    return std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == "conversation:c1:m1" && s.phase == WakeSession::Phase::running;
    });
  };
  ASSERT_TRUE(runUntil([&] { return first(model->store().state); }));
  ASSERT_TRUE(first(savedState()));
  site.addInboxItem(messageItem("0002", "d1", "m2"));
  auto threadStarts = [&] {
    std::ifstream in(record());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"thread/start\"") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(runUntil([&] { return threadStarts() == 2; }));
  kill();
  // Down until the first turn has ended in Codex's output.
  auto saved = json::parse(readFile(engineStateFile()).value_or("{}"), nullptr, false);
  std::string output = saved["codex"]["pipe"].value("output", "");
  ASSERT_FALSE(output.empty());
  ASSERT_TRUE(runUntil([&] { return readFile(output).value_or("").find("turn/completed") != std::string::npos; }));

  findingTakes = 500ms;
  useRealEngine(path);
  listenNow();
  auto answered = [&] {
    const auto& state = model->store().state;
    return std::any_of(state.sessions.begin(), state.sessions.end(),
                       [](const WakeSession& s) {
                         return s.threadKey == "conversation:d1:m2" && s.phase == WakeSession::Phase::finished;
                       }) &&
           state.waiting.empty() && model->wake().startingChats.empty();
  };
  ASSERT_TRUE(runUntil(answered, 20s)) << "held " << model->store().state.held.size();
  runFor(800ms);  // time enough for another turn, were one to follow
  size_t turns = 0;
  std::ifstream in(record());
  for (std::string line; std::getline(in, line);) turns += line.find("\"turn/start\"") != std::string::npos;
  EXPECT_EQ(turns, 2u) << "each message answered once";
  EXPECT_TRUE(model->store().state.held.empty());
  EXPECT_EQ(logged("is not available on this computer"), 0u);
}

}  // namespace
}  // namespace veltrane::testing
