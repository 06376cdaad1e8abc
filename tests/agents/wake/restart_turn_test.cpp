// A message's turn across restarts: begun in one run and ended in a later
// one (by the agent's end, a reboot, or an agent-engine.json that cannot be
// read), a start the agent refused tried again after a quit and by the
// person, and a message steered into a running turn. The wake side over the
// real engine and the fake `codex` and `claude` (tests/support/fake_agent).
// Each message is answered once, or held with its notice: never lost, never
// taken as finished when nobody knows.

#include "agents/engine/claude_stream.h"
#include "killed_wake_fixture.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;

const std::string kThread = "conversation:d1:m1";
using namespace fakecodex;

json rule(const std::string& method, json steps, std::optional<int> times = std::nullopt) {
  json r = {{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  if (times) r["times"] = *times;
  return r;
}

// How an agent's turns go, for both kinds: a turn/start (or claude's first
// user line) begins a turn that ends after `endsAfterMs` as `ends`; a
// further message (turn/steer, or a second user line) is taken and, when
// `steerEnds` is set, ends the turn that long after.
struct TurnScript {
  int endsAfterMs = 600;
  std::string ends = "completed";  // or "failed"
  std::optional<std::pair<int, std::string>> steerEnds;
  // Codex refuses this many turn/starts first (-1: every one). Claude reads
  // each user line and ends at once, without a word.
  int refused = 0;
};

// Codex: the thread's turns are listed as Codex keeps them (the accepted
// turn, with its message's id, once one reached it).
json codexScript(const TurnScript& t, const std::string& record) {
  json begun = begunTurn();
  json notMaterialized = refusal("thread is not materialized yet; thread/turns/list is unavailable before first "
                                 "user message");
  json rules = json::array({rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                            rule("thread/start", json::array({{{"line", answer({{"thread", {{"id", "thr-${seq}"}}}})}}}))});
  if (t.refused != 0) {
    std::optional<int> times;
    if (t.refused > 0) times = t.refused;
    rules.push_back(rule("turn/start", json::array({{{"line", refusal("cannot start a turn now")}}}), times));
  }
  json turnStart = rule("turn/start", json::array({{{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                                   {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                                   {{"afterMs", t.endsAfterMs},
                                                    {"line", turnNotice("turn/completed", t.ends)}}}));
  turnStart["mark"] = "begun";
  rules.push_back(turnStart);
  json steerSteps = json::array({{{"line", answer({{"turnId", "turn-1"}})}}});
  if (t.steerEnds)
    steerSteps.push_back({{"afterMs", t.steerEnds->first}, {"line", turnNotice("turn/completed", t.steerEnds->second)}});
  rules.push_back(rule("turn/steer", steerSteps));
  json listed = rule("thread/turns/list", json::array({{{"line", answer({{"data", json::array({begun})}})}}}));
  listed["when"] = "begun";
  rules.push_back(listed);
  rules.push_back(rule("thread/turns/list", json::array({{{"line", notMaterialized}}})));
  rules.push_back(rule("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})));
  return {{"record", record}, {"rules", rules}};
}

// Claude: it begins the first user line at once and says something every
// 300 ms (never quiet for its limit) until the turn's end.
json claudeScript(const TurnScript& t, const std::string& record) {
  json init = {{"type", "system"},       {"subtype", "init"},            {"session_id", "${session}"},
               {"tools", json::array()}, {"model", "claude-sonnet-4-5"}, {"uuid", "${seq}"}};
  auto result = [](const std::string& how) {
    bool failed = how != "completed";
    return json{{"type", "result"},       {"subtype", failed ? "error_during_execution" : "success"},
                {"is_error", failed},     {"result", failed ? "" : "Done."},
                {"session_id", "${session}"}, {"uuid", "${seq}"}};
  };
  json talk = {{"type", "assistant"},
               {"message", {{"role", "assistant"}, {"content", json::array({{{"type", "text"}, {"text", "..."}}})}}},
               {"session_id", "${session}"},
               {"uuid", "${seq}"}};
  if (t.refused != 0)
    return {{"record", record}, {"rules", json::array({{{"match", {{"type", "user"}}}, {"steps", json::array({{{"exit", 1}}})}}})}};
  json first = json::array({{{"line", init}}});
  if (t.endsAfterMs > 300)
    first.push_back({{"afterMs", 300}, {"repeat", t.endsAfterMs / 300}, {"everyMs", 300}, {"line", talk}});
  // The end follows the talk.
  first.push_back({{"afterMs", t.endsAfterMs > 300 ? 0 : t.endsAfterMs}, {"line", result(t.ends)}});
  json steer = json::array({{{"line", init}}});
  if (t.steerEnds) steer.push_back({{"afterMs", t.steerEnds->first}, {"line", result(t.steerEnds->second)}});
  return {{"record", record},
          {"rules", json::array({{{"match", {{"type", "user"}}}, {"times", 1}, {"steps", first}},
                                 {{"match", {{"type", "user"}}}, {"steps", steer}}})}};
}

class RestartTurnTest : public KilledWakeTest {
 protected:
  std::string writeAgent(AgentKind kind, const TurnScript& t) {
    json script = kind == AgentKind::codex ? codexScript(t, record()) : claudeScript(t, record());
    fs::path path = home.path() / "bin" / std::string(toString(kind));
    if (!fs::is_symlink(path)) {
      fs::remove(path);
      fs::create_symlink(FAKE_AGENT, path);
    }
    std::ofstream(path.string() + ".json") << script.dump();
    return path.string();
  }
  std::string startWith(AgentKind kind, const TurnScript& t) {
    std::string path = writeAgent(kind, t);
    AgentsState seeded;
    seeded.connections[kind] = connection();
    seed(seeded);
    useRealEngine(path);
    listenNow();
    return path;
  }
  // The first message's turn has begun in the agent (Codex named its turn,
  // claude began our line), and agents.json has its session running.
  bool begun(AgentKind kind) const {
    std::string key = chatKey(kind, kThread);
    bool agentHasIt = kind == AgentKind::codex
                          ? realEngine->turn(key) && realEngine->turn(key)->codexTurnId.has_value()
                          : realEngine->claude(key) && realEngine->claude(key)->started;
    return agentHasIt && runningIn(savedState());
  }
  static bool runningIn(const AgentsState& state) {
    return std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.threadKey == kThread && s.phase == WakeSession::Phase::running;
    });
  }
  static std::optional<WakeSession::Phase> phaseIn(const AgentsState& state) {
    for (const auto& s : state.sessions)
      if (s.threadKey == kThread) return s.phase;
    return std::nullopt;
  }
  // Nothing starts, waits or runs for the thread any more.
  bool settled(AgentKind kind) const {
    const auto& state = model->store().state;
    return !runningIn(state) && state.waiting.empty() && model->wake().startingChats.empty() &&
           model->wake().startingWakes.empty() && !realEngine->isRunning(chatKey(kind, kThread));
  }
  // Whether an output file the engine's state names holds `text`. A start
  // that went through the journal does not wait for agent-engine.json: a
  // kill can find the agent named in the journal alone.
  bool agentWrote(const std::string& text) const {
    std::vector<std::string> outputs;
    std::function<void(const json&)> find = [&](const json& j) {
      if (j.is_object()) {
        for (auto& [k, v] : j.items()) {
          if (k == "output" && v.is_string()) outputs.push_back(v.get<std::string>());
          find(v);
        }
      }
    };
    find(json::parse(readFile(engineStateFile()).value_or("{}"), nullptr, false));
    for (const auto& entry : StartJournal::read(StartJournal::path())) find(entry.body);
    return std::any_of(outputs.begin(), outputs.end(), [&](const std::string& path) {
      return readFile(path).value_or("").find(text) != std::string::npos;
    });
  }
  size_t couldNotFinish(const std::string& id) const {
    size_t n = 0;
    for (const auto& notice : notices->posted) n += notice.identifier == "agent-could-not-finish-" + id;
    return n;
  }
  WakeItem heldItem(const std::string& id) const {
    for (const auto& w : model->store().state.held)
      if (w.item.id == id) return w;
    ADD_FAILURE() << id << " is not held";
    return {};
  }
};

// ---- 1. A turn that ends in a later run than the one that began it ----

// What happens to the begun turn: the application is relaunched while it
// runs and then its agent is killed; its agent dies while the application
// is down (a reboot); agent-engine.json is garbage at the relaunch; or the
// turn finishes while the application is down and then its agent goes.
enum class Later { killedAfterReattach, killedWhileDown, engineFileGarbage, finishedWhileDown };

struct LaterCase {
  const char* name;
  AgentKind kind;
  Later later;
};

void PrintTo(const LaterCase& c, std::ostream* out) { *out << c.name; }

class LaterRunTest : public RestartTurnTest, public ::testing::WithParamInterface<LaterCase> {};

TEST_P(LaterRunTest, TheTurnsMessageIsHeldWithItsNoticeUnlessItFinished) {
  const LaterCase& c = GetParam();
  const bool finishes = c.later == Later::finishedWhileDown;
  TurnScript t;
  t.endsAfterMs = finishes ? 1500 : 120000;
  std::string path = startWith(c.kind, t);
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return begun(c.kind); }, 20s)) << "the turn never began";
  kill();

  switch (c.later) {
    case Later::finishedWhileDown:
      ASSERT_TRUE(runUntil([&] { return agentWrote(c.kind == AgentKind::codex ? "turn/completed" : "\"result\""); },
                           20s));
      endAgents();
      break;
    case Later::killedWhileDown: endAgents(); break;
    case Later::engineFileGarbage: writeTextFile(engineStateFile(), std::string("\x93\x01garbage\xff{", 12), 0600); break;
    case Later::killedAfterReattach: break;
  }
  useRealEngine(path);
  listenNow();
  if (c.later == Later::killedAfterReattach) {
    // The relaunch has taken the turn up again as running; then the agent dies.
    ASSERT_TRUE(runUntil(
        [&] {
          return model->wake().startingChats.empty() && runningIn(model->store().state) &&
                 realEngine->isRunning(chatKey(c.kind, kThread));
        },
        20s));
    endAgents();
  }
  ASSERT_TRUE(runUntil([&] { return settled(c.kind) && (finishes || held("0001")); }, 30s))
      << "held " << model->store().state.held.size() << ", waiting " << model->store().state.waiting.size();
  runFor(500ms);  // time enough for another turn, were one to follow

  EXPECT_EQ(timesAsked(c.kind, "m1"), 1u) << "asked once, never again";
  AgentsState saved = savedState();
  if (finishes) {
    EXPECT_FALSE(held("0001"));
    EXPECT_EQ(noticesFor("0001"), 0u);
    EXPECT_EQ(phaseIn(saved), WakeSession::Phase::finished);
  } else {
    EXPECT_TRUE(held("0001"));
    EXPECT_TRUE(heldIn(saved, "0001")) << "held in agents.json too";
    EXPECT_EQ(couldNotFinish("0001"), 1u) << "held with its notice";
    EXPECT_EQ(phaseIn(saved), WakeSession::Phase::failed) << "never taken as finished";
  }
  EXPECT_TRUE(saved.waiting.empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, LaterRunTest,
    ::testing::Values(LaterCase{"CodexKilledAfterTheReattach", AgentKind::codex, Later::killedAfterReattach},
                      LaterCase{"CodexKilledWhileDown", AgentKind::codex, Later::killedWhileDown},
                      LaterCase{"CodexEngineFileGarbage", AgentKind::codex, Later::engineFileGarbage},
                      LaterCase{"CodexFinishedWhileDownThenGone", AgentKind::codex, Later::finishedWhileDown},
                      LaterCase{"ClaudeKilledAfterTheReattach", AgentKind::claude, Later::killedAfterReattach},
                      LaterCase{"ClaudeKilledWhileDown", AgentKind::claude, Later::killedWhileDown},
                      LaterCase{"ClaudeEngineFileGarbage", AgentKind::claude, Later::engineFileGarbage},
                      LaterCase{"ClaudeFinishedWhileDownThenGone", AgentKind::claude, Later::finishedWhileDown}),
    [](const ::testing::TestParamInfo<LaterCase>& info) { return std::string(info.param.name); });

// ---- 2. A session claude never made, and a resume claude could not make ----

// How a new session's first turn fails: claude ends at once without a
// word (the session it was launched for was never made); or it begins the
// turn, fails it and ends while the application is down, killed before
// claude's first line (the relaunch learns from claude's output that it
// began).
enum class FirstTurn { launchFails, beganThenFailedWhileDown };

struct HeldStartCase {
  const char* name;
  FirstTurn first;
  const char* launchedWith;  // the flag the person's Start launches claude with
};

void PrintTo(const HeldStartCase& c, std::ostream* out) { *out << c.name; }

class HeldStartTest : public RestartTurnTest, public ::testing::WithParamInterface<HeldStartCase> {};

// The message is held with its notice. The person's Start resumes the
// session only when claude began it: one that never began is not resumed,
// a new one begins at once.
TEST_P(HeldStartTest, StartResumesOnlyASessionThatBegan) {
  const HeldStartCase& c = GetParam();
  json failing;
  if (c.first == FirstTurn::launchFails) {
    TurnScript refusing;
    refusing.refused = -1;
    failing = claudeScript(refusing, record());
  } else {
    json steps = json::array({{{"afterMs", 1500}, {"line", fakeclaude::init()}},
                              {{"afterMs", 50}, {"line", fakeclaude::result("failed")}},
                              {{"exit", 1}}});
    failing = {{"record", record()}, {"rules", json::array({{{"match", {{"type", "user"}}}, {"steps", steps}}})}};
  }
  fs::path bin = home.path() / "bin" / "claude";
  fs::create_symlink(FAKE_AGENT, bin);
  std::string path = bin.string();
  std::ofstream(path + ".json") << failing.dump();
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  useRealEngine(path);
  listenNow();
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  if (c.first == FirstTurn::beganThenFailedWhileDown) {
    // agents.json has the session running, in the session claude was
    // launched with; claude has read our line and not begun it yet.
    ASSERT_TRUE(runUntil([&] { return timesAsked(AgentKind::claude, "m1") == 1 && runningIn(savedState()); }, 20s));
    ASSERT_FALSE(realEngine->claude(chatKey(AgentKind::claude, kThread))->started);
    kill();
    ASSERT_TRUE(runUntil(
        [&] {
          std::ifstream pids(path + ".pids");
          for (pid_t pid; pids >> pid;)
            if (pid > 1 && ::kill(pid, 0) == 0) return false;
          return true;
        },
        20s))
        << "claude did not end";
    useRealEngine(path);
    listenNow();
  }
  ASSERT_TRUE(runUntil([&] { return held("0001") && settled(AgentKind::claude); }, 20s)) << logText();
  ASSERT_EQ(couldNotFinish("0001"), 1u);

  // claude works again; its launch's arguments are kept.
  std::string launch = (home.path() / "launch.json").string();
  json script = claudeScript(TurnScript{}, record());
  script["launch"] = launch;
  std::ofstream(path + ".json") << script.dump();
  model->wake().startHeld(heldItem("0001"));
  ASSERT_TRUE(runUntil(
      [&] { return phaseIn(model->store().state) == WakeSession::Phase::finished && settled(AgentKind::claude); },
      20s));
  runFor(500ms);  // time enough for another turn, were one to follow

  json args = json::parse(readFile(launch).value_or("{}"), nullptr, false)["args"];
  ASSERT_TRUE(args.is_array());
  auto has = [&](const std::string& flag) { return std::find(args.begin(), args.end(), flag) != args.end(); };
  EXPECT_TRUE(has(c.launchedWith)) << args.dump();
  EXPECT_FALSE(held("0001"));
  EXPECT_EQ(couldNotFinish("0001"), 1u);
  EXPECT_EQ(timesAsked(AgentKind::claude, "m1"), 2u) << "the failed turn's line and the Start's";
}

INSTANTIATE_TEST_SUITE_P(
    Claude, HeldStartTest,
    ::testing::Values(HeldStartCase{"LaunchFailed", FirstTurn::launchFails, "--session-id"},
                      HeldStartCase{"BeganThenFailedWhileDown", FirstTurn::beganThenFailedWhileDown, "--resume"}),
    [](const ::testing::TestParamInfo<HeldStartCase>& info) { return std::string(info.param.name); });

// The chat's session is gone from this computer: claude, launched to resume
// it, reads our line and ends before it begins a turn, with the error a
// resume it cannot make gives. The application is killed while its run
// waits to see whether the session began; claude's end comes while the
// application is down, or after the relaunch took claude up again. Either
// way that end is no answer to our line: the message is sent again and
// answered, not held.
enum class ResumeEnds { whileDown, afterTheRelaunch };

struct FailedResumeCase {
  const char* name;
  ResumeEnds ends;
  // The start goes through both state files, not the journal.
  bool throughTheFiles = false;
};

void PrintTo(const FailedResumeCase& c, std::ostream* out) { *out << c.name; }

class FailedResumeTest : public RestartTurnTest, public ::testing::WithParamInterface<FailedResumeCase> {};

TEST_P(FailedResumeTest, AKillWhileTheResumeFailsSendsTheMessageAgain) {
  const bool whileDown = GetParam().ends == ResumeEnds::whileDown;
  json failedResume = {{"type", "result"},
                       {"subtype", "error_during_execution"},
                       {"is_error", true},
                       {"errors", json::array({"No conversation found with session ID: ${session}"})},
                       {"session_id", "${session}"},
                       {"uuid", "${seq}"}};
  json script = {{"record", record()},
                 {"rules", json::array({{{"match", {{"type", "user"}}},
                                         {"steps", json::array({{{"afterMs", whileDown ? 1000 : 4000},
                                                                 {"line", failedResume}},
                                                                {{"exit", 1}}})}}})}};
  fs::path path = home.path() / "bin" / "claude";
  fs::create_symlink(FAKE_AGENT, path);
  std::ofstream(path.string() + ".json") << script.dump();
  const std::string key = chatKey(AgentKind::claude, kThread);
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  AgentChat chat;
  chat.kind = AgentKind::claude;
  chat.threadKey = kThread;
  chat.sessionId = "0b5c3a52-6c43-4a8e-9d0e-5a8f0c1d2e3f";
  chat.folder = connection().folder;
  chat.lastUsed = std::chrono::system_clock::now();
  seeded.chats[key] = chat;
  seed(seeded);
  if (GetParam().throughTheFiles) withoutStartJournal();
  // Long enough that the relaunch waits for claude's own end.
  auto limits = [](AgentEngine::Timings& t) { t.request = 20s; };
  useRealEngine(path.string(), limits);
  listenNow();
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return timesAsked(AgentKind::claude, "m1") == 1; }, 20s)) << logText();
  kill();
  if (whileDown) {
    ASSERT_TRUE(runUntil(
        [&] {
          std::ifstream pids(path.string() + ".pids");
          for (pid_t pid; pids >> pid;)
            if (pid > 1 && ::kill(pid, 0) == 0) return false;
          return true;
        },
        20s))
        << "claude did not end";
  }

  // A claude launched from here on resumes the session.
  writeAgent(AgentKind::claude, TurnScript{});
  useRealEngine(path.string(), limits);
  listenNow();
  ASSERT_TRUE(runUntil(
      [&] { return phaseIn(model->store().state) == WakeSession::Phase::finished && settled(AgentKind::claude); },
      30s))
      << "held " << model->store().state.held.size() << "\n" << logText();
  runFor(500ms);  // time enough for another turn, were one to follow

  EXPECT_FALSE(held("0001"));
  EXPECT_EQ(noticesFor("0001"), 0u);
  EXPECT_EQ(timesAsked(AgentKind::claude, "m1"), 2u) << "sent again, once";
  EXPECT_EQ(phaseIn(savedState()), WakeSession::Phase::finished);
}

INSTANTIATE_TEST_SUITE_P(ClaudesEnd, FailedResumeTest,
                         ::testing::Values(FailedResumeCase{"WhileDown", ResumeEnds::whileDown},
                                           FailedResumeCase{"WhileDownThroughTheStateFiles", ResumeEnds::whileDown,
                                                            true},
                                           FailedResumeCase{"AfterTheRelaunch", ResumeEnds::afterTheRelaunch}),
                         [](const ::testing::TestParamInfo<FailedResumeCase>& info) {
                           return std::string(info.param.name);
                         });

// ---- 3. A running session saved by an earlier version ----

// agents.json as an earlier version wrote it: the running session has no
// start id and keeps no items. Its turn fails after the upgrade: nothing
// can be held, but the person is told, once.
TEST_F(RestartTurnTest, AFailedTurnOfASessionSavedByAnEarlierVersionIsTold) {
  TurnScript t;
  t.endsAfterMs = 120000;
  std::string path = startWith(AgentKind::codex, t);
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return begun(AgentKind::codex); }, 20s)) << "the turn never began";
  kill();
  json stored = json::parse(readFile(AgentsState::fileURL()).value_or("{}"), nullptr, false);
  ASSERT_TRUE(stored["sessions"].is_array() && !stored["sessions"].empty());
  for (auto& session : stored["sessions"]) {
    session.erase("startId");
    session.erase("items");
  }
  writeTextFile(AgentsState::fileURL(), stored.dump(), 0600);

  useRealEngine(path);
  listenNow();
  const std::string key = chatKey(AgentKind::codex, kThread);
  ASSERT_TRUE(runUntil(
      [&] {
        return model->wake().startingChats.empty() && runningIn(model->store().state) && realEngine->isRunning(key);
      },
      20s));
  endAgents();  // the turn fails
  ASSERT_TRUE(runUntil([&] { return settled(AgentKind::codex); }, 30s));
  runFor(300ms);

  size_t told = 0;
  for (const auto& notice : notices->posted)
    if (notice.identifier.starts_with("agent-could-not-finish-")) {
      ++told;
      // Nothing is held, so it offers nothing to try again.
      EXPECT_EQ(notice.body, "Codex stopped before it finished.");
    }
  EXPECT_EQ(told, 1u);
  EXPECT_EQ(phaseIn(savedState()), WakeSession::Phase::failed);
  EXPECT_EQ(timesAsked(AgentKind::codex, "m1"), 1u);
}

}  // namespace
}  // namespace veltrane::testing
