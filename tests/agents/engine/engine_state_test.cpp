// agent-engine.json: what is written, what is read back, and what happens
// to a file that cannot be read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>

#include "agents/engine/engine_state_file.h"
#include "base/app_helpers.h"
#include "runtime/serial_queue.h"
#include "engine_fixture.h"

namespace veltrane {
namespace {

using namespace testing;

class EngineStateTest : public EngineTest {
 protected:
  fs::path stateFile() const { return appSupportFolder() / "agent-engine.json"; }
  std::string stateText() const { return readFile(stateFile()).value_or(""); }
};

TEST_F(EngineStateTest, WritesTheServerStreamsAndTurnsWithTheirKeysInOrder) {
  using namespace claudeLines;
  auto engine = makeEngine();
  auto claudeReq = request(AgentKind::claude,
                           fake("claude", script(json::array({rule(json::array({{{"line", init()}}}))}))));
  runTask(engine->runClaude(claudeReq));
  runTask(engine->runCodex(request(AgentKind::codex, fake("codex", codexLines::script(json::array(), false)))));
  ASSERT_TRUE(runUntil([&] { return engine->turn("codex|ticket:T1")->codexTurnId.has_value(); }));
  engine->save();
  engine->flushSaves();

  std::string text = stateText();
  auto at = [&](const std::string& key) { return text.find("\"" + key + "\":"); };
  EXPECT_LT(at("codex"), at("claudes"));
  EXPECT_LT(at("claudes"), at("turns"));
  EXPECT_LT(at("pid"), at("input"));
  EXPECT_LT(at("input"), at("output"));
  EXPECT_LT(at("output"), at("read"));
  EXPECT_LT(at("keyPrint"), at("initialized"));
  EXPECT_LT(at("initialized"), at("chats"));
  json saved = json::parse(text);
  EXPECT_EQ(saved["codex"]["keyPrint"], keyPrint("key-secret-1"));
  EXPECT_EQ(saved["codex"]["initialized"], true);
  EXPECT_EQ(saved["codex"]["chats"], json({{"thr-1", "codex|ticket:T1"}}));
  json claude = saved["claudes"]["claude|ticket:T1"];
  EXPECT_EQ(claude["signature"], "-|-|editFolder|worker-1|" + claudeReq.folder);
  json turn = saved["turns"]["codex|ticket:T1"];
  EXPECT_EQ(turn["codexTurnId"], "turn-1");
  // What a relaunch tells this turn by: the start it is, the messages it
  // answers, and its message as Codex keeps it (the id written in the
  // turn/start); for claude, where its output stood before our line.
  EXPECT_EQ(turn["startId"], "start-ticket:T1");
  EXPECT_EQ(turn["messageIds"], json::array({"message-1"}));
  EXPECT_EQ(turn["clientMessageId"], engine->turn("codex|ticket:T1")->clientMessageId.value_or("none"));
  EXPECT_EQ(saved["turns"]["claude|ticket:T1"]["startId"], "start-ticket:T1");
  EXPECT_TRUE(saved["turns"]["claude|ticket:T1"]["outputOffset"].is_number_unsigned());
  EXPECT_EQ(turn["phase"], "running");
  EXPECT_EQ(turn["sessionId"], "thr-1");
  EXPECT_EQ(turn["liveRunId"].get<std::string>().size(), 32u);
  EXPECT_TRUE(turn["startedAt"].is_number());
  EXPECT_EQ(text.find("key-secret-1"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(stateFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(EngineStateTest, AFileThatDoesNotReadIsKeptAsideAndTheEngineStartsEmpty) {
  struct Case {
    const char* name;
    std::string text;
  };
  json pipe = {{"pid", 4242}, {"input", "/nowhere/in"}, {"output", "/nowhere/out"}, {"read", 0}};
  std::vector<Case> cases = {
      {"not JSON", "{\"claudes\": {"},
      {"no turns", json({{"claudes", json::object()}}).dump()},
      {"a stream without its signature",
       json({{"claudes", {{"claude|x", {{"pipe", pipe}, {"sessionId", "s"}}}}}, {"turns", json::object()}}).dump()},
      {"a turn of an unknown phase",
       json({{"claudes", json::object()},
             {"turns", {{"claude|x", {{"kind", "claude"}, {"threadKey", "x"}, {"workerId", "w"}, {"sessionId", "s"},
                                      {"startedAt", 1.0}, {"phase", "paused"}}}}}})
           .dump()},
  };
  // A saved pid is a 32-bit one: a larger number makes the file unreadable,
  // never cut down to another process's pid (4294967297 is not 1, and the
  // largest 64-bit number is not -1).
  const std::pair<const char*, json> pids[] = {
      {"beyond 32 bits", json(4294967297LL)},
      {"just past the largest", json(2147483648LL)},
      {"just below the smallest", json(-2147483649LL)},
      {"the largest 64-bit", json(18446744073709551615ULL)},
      {"a fraction", json(2.5)},
  };
  for (const auto& [name, pid] : pids) {
    json wide = pipe;
    wide["pid"] = pid;
    cases.push_back({name, json({{"claudes", {{"claude|x", {{"pipe", wide}, {"sessionId", "s"}, {"signature", "g"}}}}},
                                 {"turns", json::object()}})
                               .dump()});
    cases.push_back({name, json({{"codex", {{"pipe", wide}, {"keyPrint", "k"}, {"initialized", true},
                                            {"chats", json::object()}}},
                                 {"claudes", json::object()}, {"turns", json::object()}})
                               .dump()});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& entry : fs::directory_iterator(appSupportFolder()))
      if (entry.path().filename().string().rfind("agent-engine", 0) == 0) fs::remove(entry.path());
    writeTextFile(stateFile(), c.text, 0600);
    auto engine = makeEngine();
    restoreNow(engine);
    EXPECT_TRUE(engine->turns().empty());
    engine->flushSaves();
    std::vector<std::string> kept;
    for (const auto& entry : fs::directory_iterator(appSupportFolder()))
      if (entry.path().filename().string().rfind("agent-engine.unreadable-", 0) == 0)
        kept.push_back(readFile(entry.path()).value_or(""));
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], c.text);
    // The new file is the engine's own, empty state.
    EXPECT_EQ(json::parse(stateText()), json({{"claudes", json::object()}, {"turns", json::object()}}));
  }
}

TEST_F(EngineStateTest, AFileWithoutTheServerRestoresStreamsAndTurns) {
  json turns = {{"claude|ticket:old",
                 {{"kind", "claude"}, {"threadKey", "ticket:old"}, {"workerId", "w"}, {"sessionId", "s"},
                  {"startedAt", toReferenceSeconds(std::chrono::system_clock::now())}, {"phase", "finished"}}}};
  writeTextFile(stateFile(), json({{"claudes", json::object()}, {"turns", turns}}).dump(), 0600);
  auto engine = makeEngine();
  engine->restore();
  EXPECT_TRUE(engine->hasRunningTurn());  // not known before the file is read
  runTask(engine->restored());
  ASSERT_EQ(engine->turns().size(), 1u);
  EXPECT_EQ(engine->turn("claude|ticket:old")->phase, AgentEngine::Phase::finished);
  EXPECT_FALSE(engine->isRunning("claude|ticket:old"));
  EXPECT_FALSE(engine->hasRunningTurn());
  EXPECT_EQ(engine->codex(), nullptr);
  EXPECT_TRUE(ended.empty());
  // Ending an ended or unknown turn changes nothing.
  engine->endTurn("claude|ticket:old", true);
  engine->endTurn("claude|ticket:none", true);
  EXPECT_TRUE(ended.empty());
  EXPECT_EQ(engine->turn("claude|ticket:old")->phase, AgentEngine::Phase::finished);
}

// The quit's wait for the queue has a limit: a job that hangs there (a
// launch, a slow disk) does not hold the quit, and the state handed in
// meanwhile is still written once the queue moves again.
TEST_F(EngineStateTest, TheQuitWaitForTheQueueGivesUpOnAHungJobAndTheWriteLandsAfterIt) {
  EngineStateFile file(stateFile());
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  file.queue().async([released] { released.wait(); });
  EngineSavedState state;
  state.turns["claude|ticket:T1"] = EngineTurn{AgentKind::claude, "ticket:T1", "worker-1", "session-1",
                                               std::chrono::system_clock::now(), EngineTurn::Phase::finished,
                                               std::nullopt, std::nullopt};
  file.write(state);

  EXPECT_FALSE(file.flushWithin(50ms));
  EXPECT_FALSE(fs::exists(stateFile()));
  release->set_value();
  EXPECT_TRUE(file.flushWithin(60s));
  auto saved = json::parse(stateText());
  EXPECT_EQ(saved["turns"]["claude|ticket:T1"]["phase"], "finished");
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

// The engine's side of a journaled start, as the journal holds it.
StartJournalEntry journaled(std::uint64_t seq, const std::string& key, EngineTurn turn, const json& agent) {
  json body = {{"turn", {{"key", key}, {"record", turn}}}};
  body[turn.kind == AgentKind::claude ? "claude" : "codex"] = agent;
  return StartJournalEntry{seq, std::move(body)};
}

EngineTurn turnOf(AgentKind kind, const std::string& startId, std::uint64_t seq) {
  EngineTurn t;
  t.kind = kind;
  t.threadKey = "ticket:T1";
  t.workerId = "w1";
  t.sessionId = kind == AgentKind::claude ? "session-" + startId : "thr-" + startId;
  t.startId = startId;
  t.messageIds = {"m-" + startId};
  t.journalSeq = seq;
  t.acted = kind == AgentKind::codex;  // kept through the file's round trip, as every field
  t.begun = kind == AgentKind::claude;
  if (kind == AgentKind::claude) t.finishedBefore = EngineTurn::FinishedStart{"before-" + startId, {"m-0"}, "session-0"};
  return t;
}

CodexServer::Saved serverOn(const std::string& input, const std::string& thread, const std::string& key) {
  CodexServer::Saved s;
  s.pipe.pid = 41;
  s.pipe.input = input;
  s.pipe.output = input + ".out";
  if (!thread.empty()) s.chats[thread] = key;
  return s;
}

// Each journaled start the file lacks is taken in with its agent's record;
// what the file already says of a start, or of a later one, stands.
TEST(EngineJournalTakeInTest, TheFileTakesInOnlyWhatItLacks) {
  const std::string claudeKey = "claude|ticket:T1", codexKey = "codex|ticket:T1";
  ClaudeStream::Saved claude;
  claude.pipe = {42, "/x/live-claude.in", "/x/live-claude.out", 0};
  claude.sessionId = "session-b";
  claude.turns = ClaudeStream::Saved::Turns{};
  claude.turns->pendingInputs = 1;

  struct Case {
    const char* name;
    std::function<void(EngineSavedState&)> file;
    std::vector<StartJournalEntry> entries;
    std::function<void(const EngineSavedState&)> check;
  } cases[] = {
      {"a claude start the file lacks",
       [](EngineSavedState& f) { f.startsJournaled = 1; },
       {journaled(1, claudeKey, turnOf(AgentKind::claude, "a", 1), claude),
        journaled(2, claudeKey, turnOf(AgentKind::claude, "b", 2), claude)},
       [&](const EngineSavedState& f) {
         EXPECT_EQ(f.turns.at(claudeKey).startId, "b");
         EXPECT_EQ(f.claudes.at(claudeKey), claude);
         EXPECT_EQ(f.startsJournaled, 2u);
       }},
      {"the file's record of the same start",
       [&](EngineSavedState& f) {
         auto t = turnOf(AgentKind::codex, "a", 3);
         t.phase = EngineTurn::Phase::finished;
         f.turns[codexKey] = t;
       },
       {[&] {
         auto t = turnOf(AgentKind::codex, "a", 3);
         t.clientMessageId = "client-a";
         return journaled(3, codexKey, t, serverOn("/x/live-codex.in", "thr-a", codexKey));
       }()},
       [&](const EngineSavedState& f) {
         EXPECT_EQ(f.turns.at(codexKey).phase, EngineTurn::Phase::finished);
         EXPECT_EQ(f.turns.at(codexKey).clientMessageId, "client-a") << "only what it lacked";
         EXPECT_FALSE(f.codex) << "the server is the file's to name";
       }},
      {"a later start of the chat in the file",
       [&](EngineSavedState& f) { f.turns[claudeKey] = turnOf(AgentKind::claude, "c", 5); },
       {journaled(4, claudeKey, turnOf(AgentKind::claude, "b", 4), claude)},
       [&](const EngineSavedState& f) {
         EXPECT_EQ(f.turns.at(claudeKey).startId, "c");
         EXPECT_TRUE(f.claudes.empty());
         EXPECT_EQ(f.startsJournaled, 4u);
       }},
      {"a start given the number of an older one the file holds (a kill let the number go again)",
       [&](EngineSavedState& f) { f.turns[claudeKey] = turnOf(AgentKind::claude, "a", 4); },
       {journaled(4, claudeKey, turnOf(AgentKind::claude, "b", 4), claude)},
       [&](const EngineSavedState& f) {
         EXPECT_EQ(f.turns.at(claudeKey).startId, "b");
         EXPECT_EQ(f.claudes.at(claudeKey), claude);
       }},
      {"a Codex start on the file's server, saved before its handshake ended",
       [&](EngineSavedState& f) { f.codex = serverOn("/x/live-codex.in", "thr-old", "codex|ticket:T0"); },
       {[&] {
         auto server = serverOn("/x/live-codex.in", "thr-a", codexKey);
         server.initialized = true;
         return journaled(1, codexKey, turnOf(AgentKind::codex, "a", 1), server);
       }()},
       [&](const EngineSavedState& f) {
         ASSERT_TRUE(f.codex);
         EXPECT_EQ(f.codex->chats, (std::map<std::string, std::string>{{"thr-a", codexKey}, {"thr-old", "codex|ticket:T0"}}));
         EXPECT_EQ(f.turns.at(codexKey).sessionId, "thr-a");
         EXPECT_TRUE(f.codex->initialized) << "it had a thread asked of it: a new server would be started instead";
       }},
      {"a start whose run began no turn, past the file's count",
       [&](EngineSavedState& f) {
         f.startsJournaled = 1;
         f.startsUnbegun = {3};
       },
       {journaled(2, claudeKey, turnOf(AgentKind::claude, "b", 2), claude),
        journaled(3, codexKey, turnOf(AgentKind::codex, "c", 3), serverOn("/x/live-codex.in", "thr-old", codexKey))},
       [&](const EngineSavedState& f) {
         EXPECT_EQ(f.turns.at(claudeKey).startId, "b");
         EXPECT_FALSE(f.turns.count(codexKey)) << "taken in as running, it would never end";
         EXPECT_FALSE(f.codex);
         EXPECT_EQ(f.startsJournaled, 3u);
       }},
      {"a Codex start with no server in the file",
       [](EngineSavedState&) {},
       {journaled(1, codexKey, turnOf(AgentKind::codex, "a", 1), serverOn("/x/live-codex.in", "thr-a", codexKey))},
       [&](const EngineSavedState& f) {
         ASSERT_TRUE(f.codex);
         EXPECT_EQ(f.codex->pipe.input, "/x/live-codex.in");
         EXPECT_EQ(f.codex->chats.at("thr-a"), codexKey);
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineSavedState file;
    c.file(file);
    takeInJournal(file, c.entries);
    c.check(file);
    // What is taken in survives the file's own round trip.
    EXPECT_EQ(encodeEngineState(decodeEngineState(encodeEngineState(file))), encodeEngineState(file));
  }
}

}  // namespace
}  // namespace veltrane
