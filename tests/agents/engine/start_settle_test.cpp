// A restart loses nothing: a quit drops the starts whose line never went
// (and stops their agents), a start recorded before a kill or a reboot is
// settled by what its agent shows after it, and a steered message is on
// disk before its line goes. Real engines, fake agents, real files.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>

#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/serial_queue.h"
#include "support/gate.h"
#include "engine_fixture.h"

namespace veltrane {

// Found by the test framework beside the engine's own types.
void PrintTo(AgentEngine::StartFate fate, std::ostream* out) {
  using Fate = AgentEngine::StartFate;
  switch (fate) {
    case Fate::taken: *out << "taken"; return;
    case Fate::unknown: *out << "unknown"; return;
    case Fate::notTaken: *out << "notTaken"; return;
    case Fate::none: *out << "none"; return;
    case Fate::unknowable: *out << "unknowable"; return;
  }
}

namespace {

using namespace testing;
using Fate = AgentEngine::StartFate;
using Phase = AgentEngine::Phase;
using Outcome = veltrane::testing::detail::Outcome<std::string>;

class StartSettleTest : public EngineTest {
 protected:
  fs::path stateFile() const { return appSupportFolder() / "agent-engine.json"; }

  // The chat's turn record as agent-engine.json has it once what is queued
  // is written; null when there is none.
  json recordOnDisk(const std::shared_ptr<AgentEngine>& engine, const std::string& key) const {
    engine->flushSaves();
    return recordInFile(key);
  }
  json recordInFile(const std::string& key) const {
    json state = json::parse(readFile(stateFile()).value_or("null"), nullptr, false);
    if (!state.is_object() || !state.contains("turns") || !state["turns"].contains(key)) return nullptr;
    return state["turns"][key];
  }

  // The application is killed now, without another turn of the main loop:
  // the next launch finds what is on disk, and nothing is stopped or told.
  void killNow(std::shared_ptr<AgentEngine>& engine) {
    engine->flushSaves();
    auto onDisk = readFile(stateFile());
    engine.reset();
    if (onDisk)
      writeTextFile(stateFile(), *onDisk, 0600);
    else
      fs::remove(stateFile());
  }

  AgentEngine::SettledStart settle(const std::shared_ptr<AgentEngine>& engine, const TurnRequest& req,
                                   std::string startId = {}) {
    return runTask(engine->settle(req.chatKey, startId.empty() ? req.startId : startId));
  }

  // Lines of the fake's record (what it read) that carry `text` anywhere.
  int linesWith(const std::string& record, const std::string& text) const {
    int n = 0;
    for (const auto& line : readLines(record)) n += line.dump().find(text) != std::string::npos;
    return n;
  }

  // A line written into a live claude's input while nobody else writes to it.
  static void writeInto(const std::string& fifo, const json& line) {
    std::ofstream in(fifo);
    in << line.dump() << "\n";
  }
};

// ---- a quit while a run waits for its record's save ----

class QuitWhileSavingTest : public StartSettleTest, public ::testing::WithParamInterface<AgentKind> {};

TEST_P(QuitWhileSavingTest, StopsTheAgentAndLeavesNoRunningTurnOnDisk) {
  const AgentKind kind = GetParam();
  std::string name(toString(kind));
  std::string path;
  if (kind == AgentKind::codex) {
    json s = codexLines::script();
    s["record"] = file("codex-in.jsonl").string();
    s["rules"][1]["steps"] = json::array({{{"line", codexLines::threadAnswer("${id}")}}});
    path = fake("codex", s);
  } else {
    using namespace claudeLines;
    json s = script(json::array({rule(answering(json::array({{{"line", result()}}})))}));
    s["record"] = file("claude-in.jsonl").string();
    path = fake("claude", s);
  }
  auto engine = makeEngine();
  if (kind == AgentKind::codex) {
    // The server is up, with a turn of another chat done: Codex launches
    // run on the engine's queue, which is about to be held.
    runTask(engine->runCodex(request(kind, path, "ticket:Z")));
    ASSERT_TRUE(waitForEnds(1));
    ended.clear();
  }
  auto req = request(kind, path);
  req.prompt = "The message that never went";
  Gate queueHeld;
  engine->stateQueue().async([held = queueHeld.opened()] { held.wait(); });
  auto run = std::make_shared<Outcome>();
  TaskHandle handle = spawn(veltrane::testing::detail::capture(
      kind == AgentKind::codex ? engine->runCodex(req) : engine->runClaude(req), run));
  // Recorded, and waiting until the record is on disk.
  ASSERT_TRUE(runUntil([&] { return engine->isRunning(req.chatKey); }));
  std::vector<pid_t> agents = {kind == AgentKind::codex ? engine->codex()->pipe().saved().pid
                                                       : engine->claude(req.chatKey)->pipe().saved().pid};
  // The record is written; the run has not yet been told (the main loop is
  // not turned again before the quit).
  queueHeld.open();
  engine->stopAtQuit();
  // The application's quit gives up its runs.
  handle.cancel();
  ASSERT_TRUE(runUntil([&] { return run->done; }));

  for (pid_t pid : pidsOf(name)) agents.push_back(pid);
  for (pid_t pid : agents) EXPECT_TRUE(runUntil([&] { return !alive(pid); }, 20s)) << name << " " << pid;
  EXPECT_TRUE(recordOnDisk(engine, req.chatKey).is_null()) << recordOnDisk(engine, req.chatKey);
  EXPECT_EQ(linesWith(name + "-in.jsonl", "The message that never went"), 0) << "its line went after all";
  EXPECT_TRUE(ended.empty());
  engine.reset();

  // The next launch has no start to settle: the message is sent anew.
  auto relaunched = makeEngine();
  restoreNow(relaunched);
  EXPECT_EQ(settle(relaunched, req).fate, Fate::none);
  EXPECT_FALSE(relaunched->turn(req.chatKey));
}

INSTANTIATE_TEST_SUITE_P(BothKinds, QuitWhileSavingTest, ::testing::Values(AgentKind::claude, AgentKind::codex),
                         [](const auto& info) { return std::string(toString(info.param)); });

// ---- claude after a restart ----

// The start's line is read and nothing shown until the test asks: an
// answer (init and result) or only the beginning of one (init).
json quietClaude(const std::string& record) {
  using namespace claudeLines;
  json s = script(json::array({
      rule(json::array(), 1),
      {{"match", {{"type", "test/answer"}}},
       {"steps", json::array({{{"line", init()}}, {{"afterMs", 50}, {"line", result()}}})}},
      {{"match", {{"type", "test/begin"}}}, {"steps", json::array({{{"line", init()}}})}},
  }));
  s["record"] = record;
  return s;
}

struct GoneClaudeCase {
  const char* name;
  const char* asked;  // what claude is asked for while the application is down; null: nothing
  const char* shows;  // what its output then holds
  Fate fate;
  std::vector<EndedTurn> told;
};

void PrintTo(const GoneClaudeCase& c, std::ostream* out) { *out << c.name; }

class GoneClaudeTest : public StartSettleTest, public ::testing::WithParamInterface<GoneClaudeCase> {};

// claude is killed while the application is down (a reboot): what it wrote
// after the record was made decides the start.
TEST_P(GoneClaudeTest, IsSettledByWhatItWrote) {
  const GoneClaudeCase& c = GetParam();
  auto path = fake("claude", quietClaude(file("claude-in.jsonl").string()));
  auto engine = makeEngine();
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return linesWith("claude-in.jsonl", req.prompt) == 1; }));
  ProcessPipe::Saved pipe = engine->claude(req.chatKey)->pipe().saved();
  engine->stopAtQuit();
  engine.reset();
  ASSERT_TRUE(alive(pipe.pid)) << "a claude with a running turn outlives the quit";

  if (c.asked) {
    writeInto(pipe.input, {{"type", c.asked}});
    ASSERT_TRUE(runUntil([&] { return readFile(pipe.output).value_or("").find(c.shows) != std::string::npos; }));
  }
  ::kill(pipe.pid, SIGKILL);
  ASSERT_TRUE(runUntil([&] { return !alive(pipe.pid); }));

  auto relaunched = makeEngine();
  restoreNow(relaunched);
  auto settled = settle(relaunched, req);
  EXPECT_EQ(settled.fate, c.fate);
  runFor(300ms);  // an end told twice would be told by now
  EXPECT_EQ(ended, c.told);
  if (c.fate == Fate::taken) {
    EXPECT_EQ(settled.phase, c.told.front().failed ? Phase::failed : Phase::finished);
    EXPECT_EQ(settled.messageIds, req.messageIds);
  } else {
    // Never had it: the record says so, on disk too, and a settling cut
    // short by a second kill comes to the same again.
    ASSERT_TRUE(relaunched->turn(req.chatKey));
    EXPECT_TRUE(relaunched->turn(req.chatKey)->notTaken);
    EXPECT_FALSE(relaunched->isRunning(req.chatKey));
    EXPECT_EQ(recordOnDisk(relaunched, req.chatKey).value("notTaken", false), true);
    EXPECT_EQ(settle(relaunched, req).fate, Fate::notTaken) << "settled twice";
  }
  EXPECT_FALSE(fs::exists(pipe.output)) << "its files outlive it";
}

INSTANTIATE_TEST_SUITE_P(
    Reboot, GoneClaudeTest,
    ::testing::Values(
        GoneClaudeCase{"Answered", "test/answer", "\"result\"", Fate::taken, {{AgentKind::claude, "ticket:T1", false}}},
        GoneClaudeCase{"BeganWithoutAResult", "test/begin", "\"init\"", Fate::taken,
                       {{AgentKind::claude, "ticket:T1", true}}},
        GoneClaudeCase{"NeverBegan", nullptr, "", Fate::notTaken, {}}),
    [](const auto& info) { return std::string(info.param.name); });

struct LiveClaudeCase {
  const char* name;
  bool begins;          // claude begins our line after the restart
  bool anotherStartId;  // the start asked about is not the recorded one
  Fate fate;
};

void PrintTo(const LiveClaudeCase& c, std::ostream* out) { *out << c.name; }

class LiveClaudeTest : public StartSettleTest, public ::testing::WithParamInterface<LiveClaudeCase> {};

// claude outlives the quit with our line read and not begun.
TEST_P(LiveClaudeTest, IsTakenOnceItBeginsOurLineAndStoppedIfItStaysSilent) {
  const LiveClaudeCase& c = GetParam();
  auto path = fake("claude", quietClaude(file("claude-in.jsonl").string()));
  auto patient = shortTimings();
  patient.request = 1h;
  auto engine = makeEngine(patient);
  auto req = request(AgentKind::claude, path);
  runTask(engine->runClaude(req));
  ASSERT_TRUE(runUntil([&] { return linesWith("claude-in.jsonl", req.prompt) == 1; }));
  pid_t pid = engine->claude(req.chatKey)->pipe().saved().pid;
  engine->stopAtQuit();
  engine.reset();
  ASSERT_TRUE(alive(pid));

  auto limits = shortTimings();
  // Only the silent claude's row waits for the limit.
  limits.request = c.fate == Fate::notTaken ? 1s : 1h;
  auto relaunched = makeEngine(limits);
  restoreNow(relaunched);
  ASSERT_NE(relaunched->claude(req.chatKey), nullptr);
  ASSERT_EQ(relaunched->claude(req.chatKey)->pendingInputs, 1);
  auto settled = std::make_shared<veltrane::testing::detail::Outcome<AgentEngine::SettledStart>>();
  spawn(veltrane::testing::detail::capture(
      relaunched->settle(req.chatKey, c.anotherStartId ? "start-of-another-message" : req.startId), settled));
  if (c.begins) {
    ASSERT_TRUE(runTask(relaunched->claude(req.chatKey)->pipe().send({{"type", "test/answer"}})));
  }
  ASSERT_TRUE(runUntil([&] { return settled->done; }));
  ASSERT_TRUE(settled->value);
  EXPECT_EQ(settled->value->fate, c.fate);

  switch (c.fate) {
    case Fate::taken:
      ASSERT_TRUE(waitForEnds(1));
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::claude, "ticket:T1", false}}));
      break;
    case Fate::notTaken:
      // Stopped, and never told as an end: the message goes anew, once.
      EXPECT_TRUE(runUntil([&] { return !alive(pid); }));
      EXPECT_EQ(relaunched->claude(req.chatKey), nullptr);
      EXPECT_FALSE(relaunched->isRunning(req.chatKey));
      EXPECT_EQ(recordOnDisk(relaunched, req.chatKey).value("notTaken", false), true);
      runFor(300ms);
      EXPECT_TRUE(ended.empty());
      break;
    default:
      // Not this start's to judge: the claude and its turn are left alone.
      EXPECT_TRUE(relaunched->isRunning(req.chatKey));
      EXPECT_TRUE(alive(pid));
      break;
  }
  EXPECT_EQ(linesWith("claude-in.jsonl", req.prompt), 1) << "the line was sent again";
  relaunched->stopAtQuit();
}

INSTANTIATE_TEST_SUITE_P(Restored, LiveClaudeTest,
                         ::testing::Values(LiveClaudeCase{"BeginsOurLine", true, false, Fate::taken},
                                           LiveClaudeCase{"StaysSilent", false, false, Fate::notTaken},
                                           LiveClaudeCase{"AskedForAnotherStart", false, true, Fate::none}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Codex after a restart ----

enum class KilledAt {
  recorded,       // the record on disk, turn/start not yet sent
  turnStartSent,  // turn/start read by Codex, its answer not yet handled
};

enum class Then {
  finished,          // the settling ends it as Codex's record says
  notTaken,          // its record is gone, and nothing was sent
  failsAtTheLimit,   // no sign of life within the request limit: failed, told once
  failsWithServer,   // the server is stopped for not answering: failed, told once
  runsOnWhenAlive,   // a notification for its thread keeps it running
};

struct CodexSettleCase {
  const char* name;
  KilledAt killedAt;
  json listing;          // the steps answering thread/turns/list
  bool threadForgotten;  // the server's record lacks the turn's thread
  Fate fate;
  Then then;
};

void PrintTo(const CodexSettleCase& c, std::ostream* out) { *out << c.name; }

json listed(json turns) {
  return json::array({{{"line", codexLines::answer({{"data", std::move(turns)}, {"nextCursor", nullptr}})}}});
}
json listedTurn(const std::string& id, const std::string& status, json clientId) {
  return {{"id", id},
          {"status", status},
          {"error", nullptr},
          {"items", json::array({{{"type", "userMessage"}, {"id", "item-" + id}, {"clientId", std::move(clientId)},
                                   {"content", json::array()}}})}};
}
json refused(const std::string& message) {
  return json::array({{{"line", {{"id", "${id}"}, {"error", {{"code", -32600}, {"message", message}}}}}}});
}

class CodexSettleTest : public StartSettleTest, public ::testing::WithParamInterface<CodexSettleCase> {};

TEST_P(CodexSettleTest, FollowsWhatCodexKnowsOfTheTurn) {
  using namespace codexLines;
  const CodexSettleCase& c = GetParam();
  json s = script(json::array(), false);
  s["record"] = file("codex-in.jsonl").string();
  json& rules = s["rules"];  // initialize, thread/start, thread/resume, turn/start, turn/steer, loaded/list
  rules[1]["steps"] = json::array({{{"line", threadAnswer("${id}")}}});
  // The first turn (another chat's) runs through; ours is read, kept, and
  // never answered.
  rules[3] = {{"match", {{"method", "turn/start"}}},
              {"times", 1},
              {"steps", json::array({{{"line", turnAnswer("turn-z")}},
                                     {{"afterMs", 30}, {"line", turnStarted("turn-z")}},
                                     {{"afterMs", 30}, {"line", turnCompleted("turn-z")}}})}};
  rules.push_back({{"match", {{"method", "turn/start"}}}, {"mark", "asked"}, {"steps", json::array()}});
  rules.push_back({{"match", {{"method", "thread/turns/list"}}}, {"steps", c.listing}});
  rules.push_back(
      {{"match", {{"method", "test/alive"}}},
       {"steps", json::array({{{"line", notice("item/started", {{"threadId", "${threadId}"},
                                                                {"turnId", "turn-1"},
                                                                {"item", {{"id", "c1"},
                                                                          {"type", "commandExecution"},
                                                                          {"command", "make"}}}})}}})}});
  rules.push_back({{"match", {{"method", "test/end"}}}, {"steps", json::array({{{"line", turnCompleted("turn-1")}}})}});
  auto path = fake("codex", s);

  auto patient = shortTimings();
  patient.request = 1h;
  auto engine = makeEngine(patient);
  runTask(engine->runCodex(request(AgentKind::codex, path, "ticket:Z")));
  ASSERT_TRUE(waitForEnds(1));
  ended.clear();
  auto req = request(AgentKind::codex, path);
  req.prompt = "Our message";
  Gate queueHeld;
  if (c.killedAt == KilledAt::recorded)
    engine->stateQueue().async([held = queueHeld.opened()] { held.wait(); });
  auto run = std::make_shared<Outcome>();
  TaskHandle handle = spawn(veltrane::testing::detail::capture(engine->runCodex(req), run));
  ASSERT_TRUE(runUntil([&] { return engine->isRunning(req.chatKey); }));
  if (c.killedAt == KilledAt::recorded) {
    queueHeld.open();
  } else {
    ASSERT_TRUE(runUntil([&] { return linesWith("codex-in.jsonl", "Our message") == 1; }));
  }
  pid_t pid = engine->codex()->pipe().saved().pid;
  killNow(engine);
  handle.cancel();
  json onDisk = recordInFile(req.chatKey);
  ASSERT_TRUE(onDisk.is_object()) << "the start was never recorded";
  ASSERT_EQ(onDisk["phase"], "running");
  if (c.threadForgotten) {
    json state = json::parse(*readFile(stateFile()));
    json& chats = state["codex"]["chats"];
    for (auto it = chats.begin(); it != chats.end();)
      if (*it == req.chatKey) it = chats.erase(it); else ++it;
    writeTextFile(stateFile(), state.dump(), 0600);
  }

  auto limits = shortTimings();
  limits.request = 3s;
  auto relaunched = makeEngine(limits);
  restoreNow(relaunched);
  ASSERT_NE(relaunched->codex(), nullptr);
  ASSERT_EQ(relaunched->codex()->pipe().saved().pid, pid);
  auto settled = settle(relaunched, req);
  EXPECT_EQ(settled.fate, c.fate);
  std::string thread = relaunched->turn(req.chatKey) ? relaunched->turn(req.chatKey)->sessionId : "";
  switch (c.then) {
    case Then::finished:
      EXPECT_EQ(settled.phase, Phase::finished);
      EXPECT_EQ(settled.messageIds, req.messageIds);
      ASSERT_TRUE(waitForEnds(1));
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
      break;
    case Then::notTaken:
      EXPECT_FALSE(relaunched->isRunning(req.chatKey));
      EXPECT_EQ(recordOnDisk(relaunched, req.chatKey).value("notTaken", false), true);
      runFor(300ms);
      EXPECT_TRUE(ended.empty());
      EXPECT_EQ(linesWith("codex-in.jsonl", "Our message"), 0) << "its turn was asked for";
      break;
    case Then::failsAtTheLimit:
      EXPECT_EQ(settled.phase, Phase::running);
      ASSERT_TRUE(waitForEnds(1, 30s));
      runFor(300ms);
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
      break;
    case Then::failsWithServer:
      EXPECT_EQ(settled.phase, Phase::failed);
      EXPECT_TRUE(runUntil([&] { return !alive(pid); }));
      runFor(300ms);
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", true}}));
      break;
    case Then::runsOnWhenAlive:
      EXPECT_EQ(settled.phase, Phase::running);
      ASSERT_TRUE(runTask(relaunched->codex()->notify("test/alive", {{"threadId", thread}})));
      // Past the limit, with a pass after it: still running.
      runFor(limits.request + 500ms);
      relaunched->tendingPass();
      EXPECT_TRUE(relaunched->isRunning(req.chatKey));
      EXPECT_TRUE(ended.empty());
      ASSERT_TRUE(runTask(relaunched->codex()->notify("test/end", {{"threadId", thread}})));
      ASSERT_TRUE(waitForEnds(1));
      EXPECT_EQ(ended, (std::vector<EndedTurn>{{AgentKind::codex, "ticket:T1", false}}));
      break;
  }
  EXPECT_LE(linesWith("codex-in.jsonl", "Our message"), 1) << "its turn was asked for twice";
  relaunched->stopAtQuit();
}

INSTANTIATE_TEST_SUITE_P(
    Restored, CodexSettleTest,
    ::testing::Values(
        CodexSettleCase{"ListsOurMessage", KilledAt::turnStartSent,
                        listed(json::array({listedTurn("turn-1", "completed", "${asked:/params/clientUserMessageId}"),
                                            listedTurn("turn-0", "completed", "an-earlier-message")})),
                        false, Fate::taken, Then::finished},
        CodexSettleCase{"NotMaterialized", KilledAt::recorded,
                        refused("thread is not materialized yet; no user message has been sent"), false,
                        Fate::notTaken, Then::notTaken},
        CodexSettleCase{"ListsOnlyOtherMessages", KilledAt::recorded,
                        listed(json::array({listedTurn("turn-0", "completed", "an-earlier-message")})), false,
                        Fate::notTaken, Then::notTaken},
        CodexSettleCase{"CannotTell", KilledAt::turnStartSent, refused("thread/turns/list failed: busy"), false,
                        Fate::unknown, Then::failsAtTheLimit},
        CodexSettleCase{"CannotTellButShowsItWorks", KilledAt::turnStartSent, refused("thread/turns/list failed: busy"),
                        false, Fate::unknown, Then::runsOnWhenAlive},
        CodexSettleCase{"ThreadUnknownToTheServer", KilledAt::turnStartSent, listed(json::array()), true,
                        Fate::unknown, Then::failsAtTheLimit},
        CodexSettleCase{"NoAnswer", KilledAt::turnStartSent, json::array(), false, Fate::unknown,
                        Then::failsWithServer}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- starts the engine has no record of ----

struct NoRecordCase {
  const char* name;
  std::string fileText;
  const char* startId;
  Fate fate;
  std::vector<std::string> messageIds = {};  // what a taken start's record carries
};

void PrintTo(const NoRecordCase& c, std::ostream* out) { *out << c.name; }

class NoRecordTest : public StartSettleTest, public ::testing::WithParamInterface<NoRecordCase> {};

std::string endedRecord() {
  json turn = {{"kind", "claude"},      {"threadKey", "ticket:T1"}, {"workerId", "worker-1"},
               {"sessionId", "s-1"},    {"startedAt", 787000000.0}, {"phase", "finished"},
               {"startId", "start-A"}, {"messageIds", json::array({"message-1"})}};
  return json({{"claudes", json::object()}, {"turns", {{"claude|ticket:T1", turn}}}}).dump();
}

// Start B's record, which replaced finished start A's.
std::string replacedRecord() {
  json turn = {{"kind", "claude"},       {"threadKey", "ticket:T1"},  {"workerId", "worker-1"},
               {"sessionId", "s-1"},     {"startedAt", 787000000.0},  {"phase", "failed"},
               {"startId", "start-B"},  {"messageIds", json::array({"message-2"})},
               {"finishedBefore", {{"startId", "start-A"}, {"messageIds", json::array({"message-1"})},
                                   {"sessionId", "s-1"}}}};
  return json({{"claudes", json::object()}, {"turns", {{"claude|ticket:T1", turn}}}}).dump();
}

TEST_P(NoRecordTest, SettlesToNone) {
  const NoRecordCase& c = GetParam();
  writeTextFile(stateFile(), c.fileText, 0600);
  auto engine = makeEngine();
  restoreNow(engine);
  auto settled = runTask(engine->settle("claude|ticket:T1", c.startId));
  EXPECT_EQ(settled.fate, c.fate);
  if (c.fate == Fate::taken) {
    EXPECT_EQ(settled.phase, Phase::finished);
    EXPECT_EQ(settled.messageIds, c.messageIds);
  }
  EXPECT_TRUE(ended.empty());
}

INSTANTIATE_TEST_SUITE_P(Launch, NoRecordTest,
                         ::testing::Values(NoRecordCase{"TheRecordedStart", endedRecord(), "start-A", Fate::taken,
                                                        {"message-1"}},
                                           NoRecordCase{"AnotherStart", endedRecord(), "start-B", Fate::none},
                                           // Its end did not reach agents.json before a kill.
                                           NoRecordCase{"AFinishedStartALaterOneReplaced", replacedRecord(),
                                                        "start-A", Fate::taken, {"message-1"}},
                                           NoRecordCase{"UnreadableFile", "{\"turns\": {\"claude|ticket:T1\": [",
                                                        "start-A", Fate::unknowable}),
                         [](const auto& info) { return std::string(info.param.name); });

// A start after a finished one in the same chat keeps that one's id in its
// record: a relaunch whose agents.json still had the first running (its
// end not saved before a kill) learns that it finished.
TEST_F(StartSettleTest, AFinishedStartIsSettledAfterTheNextStartReplacedItsRecord) {
  using namespace claudeLines;
  std::string path = fake("claude", script(json::array({rule(answering(json::array({{{"line", result()}}})))})));
  auto engine = makeEngine();
  TurnRequest first = request(AgentKind::claude, path);
  first.startId = "start-A";
  runTask(engine->runClaude(first));
  ASSERT_TRUE(runUntil([&] { return engine->turn(first.chatKey)->phase == Phase::finished; }));
  TurnRequest next = first;
  next.startId = "start-B";
  next.messageIds = {"message-2"};
  runTask(engine->runClaude(next));
  ASSERT_TRUE(engine->turn(first.chatKey)->finishedBefore);
  EXPECT_EQ(engine->turn(first.chatKey)->finishedBefore->startId, "start-A");
  killNow(engine);

  engine = makeEngine();
  restoreNow(engine);
  auto settled = settle(engine, first);
  EXPECT_EQ(settled.fate, Fate::taken);
  EXPECT_EQ(settled.phase, Phase::finished);
  // Only what it carried counts as answered: a message the next start took
  // waits again.
  EXPECT_EQ(settled.messageIds, std::vector<std::string>{"message-1"});
  EXPECT_FALSE(settled.sessionId.empty());
}

// ---- steering ----

class SteerRecordTest : public StartSettleTest, public ::testing::WithParamInterface<AgentKind> {};

TEST_P(SteerRecordTest, TheMessageIdsAreOnDiskBeforeTheLineGoes) {
  const AgentKind kind = GetParam();
  std::string name(toString(kind));
  std::string path;
  if (kind == AgentKind::codex) {
    json s = codexLines::script(json::array(), false);
    s["record"] = file("codex-in.jsonl").string();
    path = fake("codex", s);
  } else {
    using namespace claudeLines;
    // Our turn begins and runs on; the steered line is read and kept.
    json s = script(json::array({rule(answering(json::array({{{"line", assistantTool("t1", "Read")}}})), 1),
                                 rule(json::array())}));
    s["record"] = file("claude-in.jsonl").string();
    path = fake("claude", s);
  }
  auto engine = makeEngine();
  auto req = request(kind, path);
  if (kind == AgentKind::codex) {
    runTask(engine->runCodex(req));
    ASSERT_TRUE(runUntil([&] { return engine->turn(req.chatKey)->codexTurnId.has_value(); }));
  } else {
    runTask(engine->runClaude(req));
    ASSERT_TRUE(runUntil([&] { return engine->claude(req.chatKey)->started; }));
  }
  const std::string steered = "And the docs, please";
  Gate queueHeld;
  engine->stateQueue().async([held = queueHeld.opened()] { held.wait(); });
  auto steering = std::make_shared<veltrane::testing::detail::Outcome<bool>>();
  spawn(veltrane::testing::detail::capture(engine->steer(req.chatKey, steered, {"message-2"}), steering));
  auto recorded = [&] {
    auto turn = engine->turn(req.chatKey);
    return turn && std::count(turn->messageIds.begin(), turn->messageIds.end(), "message-2") == 1;
  };
  ASSERT_TRUE(runUntil(recorded));
  // Time for a line that does not wait for the record to reach the agent.
  runFor(500ms);
  EXPECT_EQ(linesWith(name + "-in.jsonl", steered), 0) << "the line went before its record was on disk";
  EXPECT_FALSE(steering->done);

  queueHeld.open();
  ASSERT_TRUE(runUntil([&] { return steering->done; }));
  ASSERT_TRUE(steering->value);
  EXPECT_TRUE(*steering->value);
  EXPECT_TRUE(runUntil([&] { return linesWith(name + "-in.jsonl", steered) == 1; }));
  EXPECT_EQ(recordOnDisk(engine, req.chatKey)["messageIds"], json::array({"message-1", "message-2"}));
  engine->stopAtQuit();
}

INSTANTIATE_TEST_SUITE_P(BothKinds, SteerRecordTest, ::testing::Values(AgentKind::claude, AgentKind::codex),
                         [](const auto& info) { return std::string(toString(info.param)); });

}  // namespace
}  // namespace veltrane
