// The application is killed at each step of a session's start and started
// again from what reached the disk, as after a SIGKILL: the wake side over
// the real engine and the fake `codex` and `claude` (tests/support/fake_agent),
// which run on detached as the real ones do. Each message is answered by
// exactly one turn, and none is lost or left held.

#include <fstream>

#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "real_engine_fixture.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/captured_log.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

// Where the kill falls. Codex: the item saved as waiting; thread/start
// written (unanswered); the thread made (its answer handled, no turn/start
// written yet); turn/start written (unanswered); the turn's first notice
// handled. Claude: the item saved as waiting; claude launched; our line
// written (claude silent so far); claude's first line handled.
enum class Step { waiting, requested, made, written, firstNotice };

struct KillCase {
  const char* name;
  AgentKind kind;
  Step step;
  // Codex never gets the first turn/start written (the kill took it with
  // it): the relaunch learns from the thread that no turn began, and asks
  // once more. Two turn/starts written, one turn.
  bool firstTurnRequestLost = false;
};

void PrintTo(const KillCase& c, std::ostream* out) { *out << c.name; }

const std::string kThread = "conversation:d1:m1";

json answer(json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; }
json codexTurn(const std::string& status) {
  return json{{"id", "turn-1"}, {"items", json::array()}, {"status", status}, {"error", nullptr}};
}
json turnNotice(const std::string& method, const std::string& status) {
  return json{{"method", method}, {"params", {{"threadId", "${threadId}"}, {"turn", codexTurn(status)}}}};
}

// A Codex that answers at once, but for the request the case's kill waits
// on. The thread's turns are listed as Codex keeps them: the turn it was
// asked for (its message's id included) once a turn/start reached it.
json codexScript(Step step, bool firstTurnRequestLost, const std::string& record) {
  auto pause = [&](Step at) { return step == at ? 400 : 0; };
  json begun = {{"id", "turn-1"},
                {"status", "inProgress"},
                {"items", json::array({{{"type", "userMessage"},
                                        {"id", "item-1"},
                                        {"clientId", "${begun:/params/clientUserMessageId}"},
                                        {"content", json::array()}}})}};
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
                        rule("initialize", json::array({{{"afterMs", pause(Step::waiting)},
                                                         {"line", answer({{"userAgent", "codex fake"}})}}})),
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

class KilledWakeTest : public RealEngineWakeTest {
 protected:
  // The application dies: what reached the disk is all the relaunch finds;
  // nothing is stopped or told, and the agents run on.
  void kill() {
    auto engineFile = readFile(realEngine->stateFile());
    auto agentsFile = readFile(AgentsState::fileURL());
    controller.reset();
    model->cancelTasks();
    model.reset();
    std::weak_ptr<AgentEngine> engine = realEngine;
    realEngine.reset();
    {
      // The cancelled steps end at the wait they stand in, and the last of
      // them lets the engine go, which waits for its queue (as a quit does).
      AllowBlockingForQuit dying;
      ASSERT_TRUE(runUntil([&] { return engine.expired(); }, 10s));
    }
    AgentsState::queue().drain();
    for (const auto& [path, text] :
         {std::pair{engineStateFile(), engineFile}, std::pair{AgentsState::fileURL(), agentsFile}}) {
      if (text)
        writeTextFile(path, *text, 0600);
      else
        fs::remove(path);
    }
  }
  static fs::path engineStateFile() { return AgentsState::fileURL().parent_path() / "agent-engine.json"; }
  std::string record() const { return (home.path() / "lines.jsonl").string(); }
  static size_t logged(const std::string& text) {
    size_t n = 0;
    for (const auto& line : capturedLog()) n += line.find(text) != std::string::npos;
    return n;
  }
};

class KillAtStartTest : public KilledWakeTest, public ::testing::WithParamInterface<KillCase> {
 protected:
  std::string key() const { return chatKey(GetParam().kind, kThread); }

  // The turns the agent was asked for: turn/starts, or claude's user lines.
  size_t turnsAsked() const {
    std::ifstream in(record());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (!j.is_object()) continue;
      n += GetParam().kind == AgentKind::codex ? j.value("method", "") == "turn/start" : j.value("type", "") == "user";
    }
    return n;
  }
  size_t linesRead(const std::string& method) const {
    std::ifstream in(record());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) n += line.find("\"" + method + "\"") != std::string::npos;
    return n;
  }
  bool waitingOnDisk() const {
    AgentsState saved = AgentsState::load();
    return std::any_of(saved.waiting.begin(), saved.waiting.end(),
                       [](const WakeItem& w) { return w.item.id == "0001"; });
  }

  // Whether the application stands at the case's step now.
  bool atStep() const {
    const KillCase& c = GetParam();
    auto turn = realEngine->turn(key());
    switch (c.step) {
      case Step::waiting: return waitingOnDisk();
      case Step::requested: return linesRead("thread/start") > 0;
      case Step::made:
        if (c.kind == AgentKind::codex) return realEngine->codex() && !realEngine->codex()->saved().chats.empty();
        return realEngine->claude(key()) != nullptr;
      case Step::written: return turnsAsked() > 0;
      case Step::firstNotice:
        if (c.kind == AgentKind::codex) return turn && turn->codexTurnId;
        return realEngine->claude(key()) && realEngine->claude(key())->started;
    }
    return false;
  }

  bool answered() const {
    const auto& state = model->store().state;
    bool finished = std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread && s.phase == WakeSession::Phase::finished;
    });
    return finished && state.waiting.empty() && model->wake().startingChats.empty() &&
           !realEngine->isRunning(key());
  }
};

TEST_P(KillAtStartTest, EachMessageIsAnsweredByExactlyOneTurn) {
  const KillCase& c = GetParam();
  captureLog();
  clearCapturedLog();
  json script = c.kind == AgentKind::codex ? codexScript(c.step, c.firstTurnRequestLost, record())
                                           : claudeScript(c.step, record());
  std::string path = fakeAgent(c.kind, script);
  AgentsState seeded;
  seeded.connections[c.kind] = connection();
  seed(seeded);
  useRealEngine(path);
  listenNow();
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return atStep(); }, 20s)) << "the start never reached its step";
  kill();

  useRealEngine(path);
  listenNow();
  ASSERT_TRUE(runUntil([&] { return answered(); }, 20s))
      << "waiting " << model->store().state.waiting.size() << ", held " << model->store().state.held.size();
  runFor(800ms);  // time enough for another turn, were one to follow
  EXPECT_EQ(turnsAsked(), c.firstTurnRequestLost ? 2u : 1u) << "the message answered once";
  if (c.firstTurnRequestLost) {
    EXPECT_EQ(logged("Codex had not begun the turn"), 1u);
  }
  EXPECT_TRUE(model->store().state.held.empty()) << "left for a person";
  EXPECT_TRUE(model->store().state.waiting.empty());
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.held.empty());
  EXPECT_TRUE(saved.waiting.empty());
}

INSTANTIATE_TEST_SUITE_P(EveryStep, KillAtStartTest,
                         ::testing::Values(KillCase{"CodexItemWaiting", AgentKind::codex, Step::waiting},
                                           KillCase{"CodexThreadRequested", AgentKind::codex, Step::requested},
                                           KillCase{"CodexThreadMade", AgentKind::codex, Step::made},
                                           KillCase{"CodexTurnRequestWritten", AgentKind::codex, Step::written},
                                           KillCase{"CodexTurnRequestLost", AgentKind::codex, Step::written, true},
                                           KillCase{"CodexFirstTurnNoticeRead", AgentKind::codex, Step::firstNotice},
                                           KillCase{"ClaudeItemWaiting", AgentKind::claude, Step::waiting},
                                           KillCase{"ClaudeLaunched", AgentKind::claude, Step::made},
                                           KillCase{"ClaudeLineWritten", AgentKind::claude, Step::written},
                                           KillCase{"ClaudeFirstLineRead", AgentKind::claude, Step::firstNotice}),
                         [](const ::testing::TestParamInfo<KillCase>& info) { return std::string(info.param.name); });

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
  auto thread = [](int afterMs) {
    return json::array({{{"afterMs", afterMs}, {"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}});
  };
  json script = {
      {"record", record()},
      {"rules", json::array({
                    rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                    rule("thread/start", thread(0), 1),
                    rule("thread/start", thread(400), 1),  // the kill comes before its answer
                    rule("thread/start", thread(0)),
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
