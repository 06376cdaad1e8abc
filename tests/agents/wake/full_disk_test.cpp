// A full disk: while agents.json, agent-engine.json or the agents' output
// files in AgentLogs cannot be written, no line goes to an agent (a save
// that failed is not taken as written, and an agent whose answer could be
// lost is asked nothing). What waits starts once there is room again: in
// the same run, or after a kill or a quit while the disk was full. Each
// message is asked exactly once and none is held. The wake side runs over
// the real engine and the fake `codex` and `claude`.

#include <fstream>

#include "killed_wake_fixture.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/captured_log.h"

namespace veltrane::testing {
namespace {

namespace fs = std::filesystem;
using namespace fakecodex;

// What the full disk fails: one of the state files, the agents' output
// files (AgentLogs), or all three as one full disk does.
enum class Full { agentsFile, engineFile, agentLogs, all };
// How the run ends while the disk is full: it does not (room comes back
// meanwhile), it is killed, or it quits.
enum class End { staysUp, kill, quit };

struct FullDiskCase {
  const char* name;
  AgentKind kind;
  Full full;
  End end;
};

void PrintTo(const FullDiskCase& c, std::ostream* out) { *out << c.name; }

bool failsOn(Full full, const fs::path& path) {
  bool agents = path.filename() == "agents.json";
  bool engine = path.filename() == "agent-engine.json";
  bool logs = path.string().find("AgentLogs") != std::string::npos;
  switch (full) {
    case Full::agentsFile: return agents;
    case Full::engineFile: return engine;
    case Full::agentLogs: return logs;
    case Full::all: return agents || engine || logs;
  }
  return false;
}

// A Codex and a claude that answer every turn at once and end it soon after.
json codexScript(const std::string& record) {
  auto rule = [](const std::string& method, json steps) {
    return json{{"match", {{"method", method}}}, {"steps", std::move(steps)}};
  };
  // Each thread has an id of its own, as Codex gives them.
  auto thread = [](const std::string& id) {
    return json{{"match", {{"method", "thread/start"}}},
                {"times", 1},
                {"steps", json::array({{{"line", answer({{"thread", {{"id", id}}}})}}})}};
  };
  return {{"record", record},
          {"rules", json::array({
                        rule("initialize", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})),
                        thread("thr-a"),
                        thread("thr-b"),
                        thread("thr-c"),
                        thread("thr-d"),
                        thread("thr-e"),
                        thread("thr-f"),
                        rule("thread/resume", json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})),
                        rule("turn/start", json::array({
                                               {{"line", answer({{"turn", codexTurn("inProgress")}})}},
                                               {{"afterMs", 20}, {"line", turnNotice("turn/started", "inProgress")}},
                                               {{"afterMs", 300}, {"line", turnNotice("turn/completed", "completed")}},
                                           })),
                        rule("thread/turns/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                        rule("thread/loaded/list", json::array({{{"line", answer({{"data", json::array()}})}}})),
                    })}};
}

json claudeScript(const std::string& record) {
  return {{"record", record},
          {"rules", json::array({{{"match", {{"type", "user"}}},
                                  {"steps", json::array({{{"line", fakeclaude::init()}},
                                                         {{"afterMs", 300}, {"line", fakeclaude::result("completed")}}})}}})}};
}

const std::vector<std::pair<std::string, std::string>> kMessages = {{"0001", "m1"}, {"0002", "m2"}};
std::string threadOf(const std::string& messageId) { return "conversation:d" + messageId.substr(1) + ":" + messageId; }

class FullDiskTest : public KilledWakeTest, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  ~FullDiskTest() override { setFullDiskForTesting({}); }

  void launch(const std::string& path) {
    useRealEngine(path, [](AgentEngine::Timings& t) { t.saveRetry = 100ms; });
    model->store().saveRetry = 100ms;
    listenNow();
  }
  void fillDisk() {
    Full full = GetParam().full;
    setFullDiskForTesting({[full](const fs::path& path) { return failsOn(full, path); }});
  }
  static void makeRoom() { setFullDiskForTesting({}); }

  std::string sessionsText() const {
    std::string out;
    for (const auto& s : model->store().state.sessions)
      out += "  " + s.threadKey + " " + std::string(toString(s.phase)) + "\n";
    return out;
  }
  // Both messages came to an end in this run: their sessions finished,
  // nothing waits, starts or runs.
  bool settled() const {
    const auto& state = model->store().state;
    for (const auto& [itemId, messageId] : kMessages) {
      bool finished = std::any_of(state.sessions.begin(), state.sessions.end(), [&](const WakeSession& s) {
        return s.threadKey == threadOf(messageId) && s.phase == WakeSession::Phase::finished;
      });
      if (!finished || held(itemId)) return false;
      if (realEngine->isRunning(chatKey(GetParam().kind, threadOf(messageId)))) return false;
    }
    bool open = std::any_of(state.sessions.begin(), state.sessions.end(), [](const WakeSession& s) {
      return s.phase == WakeSession::Phase::running || s.phase == WakeSession::Phase::starting;
    });
    return !open && state.waiting.empty() && model->wake().startingChats.empty();
  }
};

TEST_P(FullDiskTest, NothingIsSentUntilItCanBeRecordedAndEachMessageIsAnsweredOnce) {
  const FullDiskCase& c = GetParam();
  captureLog();
  clearCapturedLog();
  std::string path = fakeAgent(c.kind, c.kind == AgentKind::codex ? codexScript(record()) : claudeScript(record()));
  AgentsState seeded;
  seeded.connections[c.kind] = connection();
  seed(seeded);
  // A state file alone is worked around by the start journal, which is made
  // at its full size ahead and does not need new room: without it the
  // starts wait for that file. With the output files full, nothing helps.
  if (c.full == Full::agentsFile || c.full == Full::engineFile) withoutStartJournal();
  launch(path);
  ASSERT_TRUE(runUntil([&] { return fs::exists(engineStateFile()); }, 20s));

  fillDisk();
  // Two direct messages, one after the other.
  site.addInboxItem(messageItem(kMessages[0].first, "d1", kMessages[0].second));
  ASSERT_TRUE(runUntil([&] { return model->wake().startingChats.empty() && !model->store().state.waiting.empty(); },
                       20s))
      << logText();
  site.addInboxItem(messageItem(kMessages[1].first, "d2", kMessages[1].second));
  ASSERT_TRUE(runUntil([&] { return model->store().state.waiting.size() == 2; }, 20s)) << logText();
  runFor(600ms);  // several retries
  EXPECT_EQ(asked(c.kind).size(), 0u) << "nothing goes to the agent while its start cannot be recorded\n"
                                      << logText();
  EXPECT_TRUE(model->store().state.held.empty()) << "waiting for room is no failure";

  switch (c.end) {
    case End::staysUp:
      makeRoom();
      break;
    case End::kill:
      kill();
      makeRoom();
      launch(path);
      break;
    case End::quit:
      quit();
      makeRoom();
      launch(path);
      break;
  }
  ASSERT_TRUE(runUntil([&] { return settled(); }, 30s))
      << "waiting " << model->store().state.waiting.size() << ", held " << model->store().state.held.size() << "\n"
      << sessionsText() << logText();
  runFor(500ms);  // time enough for another turn, were one to follow
  for (const auto& [itemId, messageId] : kMessages) {
    SCOPED_TRACE(messageId);
    EXPECT_EQ(timesAsked(c.kind, messageId), 1u) << logText();
    EXPECT_EQ(noticesFor(itemId), 0u);
  }
  AgentsState saved = savedState();
  EXPECT_TRUE(saved.waiting.empty());
  EXPECT_TRUE(saved.held.empty());
  // The full disk was told once, not at each retry.
  if (c.full == Full::agentsFile || c.full == Full::all) {
    EXPECT_EQ(logged("could not save agents.json"), 1u) << logText();
  }
  if (c.full == Full::engineFile || c.full == Full::all) {
    EXPECT_EQ(logged("could not save agent-engine.json"), 1u) << logText();
  }
}

INSTANTIATE_TEST_SUITE_P(
    EachFile, FullDiskTest,
    ::testing::Values(FullDiskCase{"ClaudeAgentsFileFull", AgentKind::claude, Full::agentsFile, End::staysUp},
                      FullDiskCase{"ClaudeEngineFileFull", AgentKind::claude, Full::engineFile, End::staysUp},
                      FullDiskCase{"ClaudeOutputFull", AgentKind::claude, Full::agentLogs, End::staysUp},
                      FullDiskCase{"ClaudeDiskFull", AgentKind::claude, Full::all, End::staysUp},
                      FullDiskCase{"ClaudeDiskFullThenKilled", AgentKind::claude, Full::all, End::kill},
                      FullDiskCase{"ClaudeDiskFullThenQuit", AgentKind::claude, Full::all, End::quit},
                      FullDiskCase{"ClaudeAgentsFileFullThenKilled", AgentKind::claude, Full::agentsFile, End::kill},
                      FullDiskCase{"CodexAgentsFileFull", AgentKind::codex, Full::agentsFile, End::staysUp},
                      FullDiskCase{"CodexEngineFileFull", AgentKind::codex, Full::engineFile, End::staysUp},
                      FullDiskCase{"CodexOutputFull", AgentKind::codex, Full::agentLogs, End::staysUp},
                      FullDiskCase{"CodexDiskFull", AgentKind::codex, Full::all, End::staysUp},
                      FullDiskCase{"CodexDiskFullThenKilled", AgentKind::codex, Full::all, End::kill},
                      FullDiskCase{"CodexDiskFullThenQuit", AgentKind::codex, Full::all, End::quit},
                      FullDiskCase{"CodexEngineFileFullThenQuit", AgentKind::codex, Full::engineFile, End::quit}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

// A message for a thread whose turn is running, while the disk is full: it
// does not join the turn (its steer could not be recorded), and once there
// is room it is answered once, by a turn of its own.
class FullDiskSteerTest : public FullDiskTest {};

TEST_P(FullDiskSteerTest, AMessageForARunningTurnIsNotSteeredInUntilItCanBeRecorded) {
  const FullDiskCase& c = GetParam();
  captureLog();
  clearCapturedLog();
  // Turns last long enough for the second message to come while the first runs.
  json script = c.kind == AgentKind::codex ? codexScript(record()) : claudeScript(record());
  for (auto& rule : script["rules"])
    for (auto& step : rule["steps"])
      if (step.value("afterMs", 0) == 300) step["afterMs"] = 1500;
  std::string path = fakeAgent(c.kind, script);
  AgentsState seeded;
  seeded.connections[c.kind] = connection();
  seed(seeded);
  launch(path);
  ASSERT_TRUE(runUntil([&] { return fs::exists(engineStateFile()); }, 20s));
  std::string thread = threadOf("m1");
  site.addInboxItem(messageItem("0001", "d1", "m1"));
  ASSERT_TRUE(runUntil([&] { return realEngine->isRunning(chatKey(c.kind, thread)) && asked(c.kind).size() == 1; },
                       20s))
      << logText();
  fillDisk();
  site.addInboxItem(messageItem("0002", "d1", "m2", "ann", "human", std::string("m1")));
  ASSERT_TRUE(runUntil([&] { return !model->store().state.waiting.empty(); }, 20s)) << logText();
  // The running turn ends meanwhile; what waits still cannot start.
  ASSERT_TRUE(runUntil([&] { return !realEngine->isRunning(chatKey(c.kind, thread)); }, 20s)) << logText();
  runFor(500ms);
  EXPECT_EQ(timesAsked(c.kind, "m2"), 0u) << "nothing goes while it cannot be recorded\n" << logText();
  makeRoom();
  ASSERT_TRUE(runUntil(
      [&] {
        const auto& state = model->store().state;
        return timesAsked(c.kind, "m2") == 1 && state.waiting.empty() && model->wake().startingChats.empty() &&
               !realEngine->isRunning(chatKey(c.kind, thread));
      },
      30s))
      << logText();
  runFor(500ms);
  EXPECT_EQ(timesAsked(c.kind, "m1"), 1u);
  EXPECT_EQ(timesAsked(c.kind, "m2"), 1u);
  EXPECT_TRUE(model->store().state.held.empty());
}

INSTANTIATE_TEST_SUITE_P(
    BothKinds, FullDiskSteerTest,
    ::testing::Values(FullDiskCase{"Claude", AgentKind::claude, Full::all, End::staysUp},
                      FullDiskCase{"Codex", AgentKind::codex, Full::all, End::staysUp}),
    [](const ::testing::TestParamInfo<FullDiskCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
