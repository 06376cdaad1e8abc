#pragma once

// The engine's tests run the real engine against the fake `codex` and
// `claude` (tests/support/fake_agent): real processes, FIFOs and output
// files in a throw-away home, with the engine's long times shortened.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/agent_engine.h"
#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "agents/report/agent_live_reporter.h"
#include "agents/state/agents_state.h"
#include "runtime/files.h"
#include "base/site_requests.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane::testing {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// The site the live reporters post to: every post answered 200.
class AcceptingSite : public SiteRequests {
 public:
  std::vector<nlohmann::json> posts;
  Task<SiteReply> request(std::string, std::string, std::optional<nlohmann::json> body,
                          std::optional<std::string>) override {
    if (body) posts.push_back(*body);
    co_return SiteReply{200, "{}"};
  }
};

struct EndedTurn {
  AgentKind kind;
  std::string threadKey;
  bool failed;
  bool operator==(const EndedTurn&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const EndedTurn& e) {
  return out << toString(e.kind) << " " << e.threadKey << (e.failed ? " failed" : " finished");
}

// Real-shaped lines of `codex app-server`.
namespace codexLines {

inline json answer(json result) { return {{"id", "${id}"}, {"result", std::move(result)}}; }
inline json notice(const std::string& method, json params) {
  return {{"method", method}, {"params", std::move(params)}};
}
inline json turnStarted(const std::string& turnId) {
  return notice("turn/started", {{"threadId", "${threadId}"},
                                 {"turn", {{"id", turnId}, {"items", json::array()}, {"status", "inProgress"},
                                           {"error", nullptr}}}});
}
inline json turnCompleted(const std::string& turnId, const std::string& status = "completed") {
  return notice("turn/completed", {{"threadId", "${threadId}"},
                                   {"turn", {{"id", turnId}, {"items", json::array()}, {"status", status},
                                             {"error", nullptr}}}});
}
inline json initializeAnswer() { return answer({{"userAgent", "codex_cli_rs/0.169.0 (Debian 12; x86_64) fake"}}); }
inline json threadAnswer(const std::string& threadId) {
  return answer({{"thread", {{"id", threadId}, {"preview", ""}, {"modelProvider", "openai"}, {"createdAt", 1765500000}}},
                 {"model", "gpt-5.1-codex"},
                 {"reasoningEffort", nullptr}});
}
inline json turnAnswer(const std::string& turnId) {
  return answer({{"turn", {{"id", turnId}, {"items", json::array()}, {"status", "inProgress"}, {"error", nullptr}}}});
}

// initialize, thread/start (thread "thr-1"), thread/resume; turn/start
// answered, then turn/started 30 ms later, then `during`, then turn/completed
// `afterMs` later when `completes`; turn/steer and thread/loaded/list.
inline json script(json during = json::array(), bool completes = true, int afterMs = 50) {
  json turnSteps = json::array({{{"line", turnAnswer("turn-1")}}, {{"afterMs", 30}, {"line", turnStarted("turn-1")}}});
  for (auto& step : during) turnSteps.push_back(step);
  if (completes) turnSteps.push_back({{"afterMs", afterMs}, {"line", turnCompleted("turn-1")}});
  return {{"rules",
           json::array({
               {{"match", {{"method", "initialize"}}}, {"steps", json::array({{{"line", initializeAnswer()}}})}},
               {{"match", {{"method", "thread/start"}}}, {"steps", json::array({{{"line", threadAnswer("thr-1")}}})}},
               {{"match", {{"method", "thread/resume"}}},
                {"steps", json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})}},
               {{"match", {{"method", "turn/start"}}}, {"steps", turnSteps}},
               {{"match", {{"method", "turn/steer"}}},
                {"steps", json::array({{{"line", answer({{"turnId", "turn-1"}})}}})}},
               // Whether an adopted or quiet server still answers.
               {{"match", {{"method", "thread/loaded/list"}}},
                {"steps", json::array({{{"line", answer({{"data", json::array()}, {"nextCursor", nullptr}})}}})}},
           })}};
}

}  // namespace codexLines

// Real-shaped lines of `claude -p --output-format stream-json`.
namespace claudeLines {

inline json init() {
  return {{"type", "system"},      {"subtype", "init"},          {"cwd", "/"}, {"session_id", "${session}"},
          {"tools", json::array()}, {"model", "claude-sonnet-4-5"}, {"permissionMode", "dontAsk"},
          {"uuid", "${seq}"}};
}
inline json result(std::optional<std::string> subtype = "success", std::optional<bool> isError = false) {
  json r = {{"type", "result"}, {"duration_ms", 1200}, {"num_turns", 1}, {"result", "Done."},
            {"session_id", "${session}"}, {"uuid", "${seq}"}};
  if (subtype) r["subtype"] = *subtype;
  if (isError) r["is_error"] = *isError;
  return r;
}
inline json assistantTool(const std::string& id, const std::string& name, json input = json::object(),
                          std::optional<std::string> parent = std::nullopt) {
  return {{"type", "assistant"},
          {"message", {{"id", "msg-" + id}, {"role", "assistant"},
                       {"content", json::array({{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", input}}})}}},
          {"parent_tool_use_id", parent ? json(*parent) : json()},
          {"session_id", "${session}"}};
}
inline json taskNotification() {
  return {{"type", "system"}, {"subtype", "task_notification"}, {"task_id", "task-1"}, {"status", "completed"},
          {"session_id", "${session}"}};
}

// Every user line: init, then `then`.
inline json answering(json steps) {
  json all = json::array({{{"line", init()}}});
  for (auto& s : steps) all.push_back(s);
  return all;
}

inline json script(json rules) { return {{"rules", std::move(rules)}}; }
inline json rule(json steps, std::optional<int> times = std::nullopt) {
  json r = {{"match", {{"type", "user"}}}, {"steps", std::move(steps)}};
  if (times) r["times"] = *times;
  return r;
}

}  // namespace claudeLines

class EngineTest : public ::testing::Test {
 protected:
  EngineTest() { fs::create_directories(bin()); }

  ~EngineTest() override {
    // What the application's quit does last: tasks still waiting (a
    // reporter's final report, say) end now instead of outliving the test.
    endAllTasks(std::chrono::seconds(1));
    // Every fake this test started, by its id, whatever state it is in.
    for (const auto& entry : fs::directory_iterator(bin())) {
      if (entry.path().extension() != ".pids") continue;
      std::ifstream pids(entry.path());
      for (pid_t pid; pids >> pid;)
        if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  fs::path bin() const { return home.path() / "bin"; }
  fs::path file(const std::string& name) const { return home.path() / name; }

  // A fake agent under `name` (for example "codex") driven by `script`.
  std::string fake(const std::string& name, json script) {
    fs::path path = bin() / name;
    if (!fs::exists(path)) fs::create_symlink(FAKE_AGENT, path);
    std::ofstream(path.string() + ".json") << script.dump();
    return path.string();
  }

  // The lines the fake under `name` read, as JSON.
  std::vector<json> readLines(const std::string& record) const {
    std::vector<json> lines;
    std::ifstream in(file(record));
    for (std::string line; std::getline(in, line);) lines.push_back(json::parse(line, nullptr, false));
    return lines;
  }

  std::vector<pid_t> pidsOf(const std::string& name) const {
    std::vector<pid_t> out;
    std::ifstream in(bin() / (name + ".pids"));
    for (pid_t pid; in >> pid;) out.push_back(pid);
    return out;
  }

  static bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text;
    std::getline(stat, text);
    auto close = text.rfind(')');
    return close == std::string::npos || close + 2 >= text.size() || text[close + 2] != 'Z';
  }

  static AgentEngine::Timings shortTimings() {
    AgentEngine::Timings t;
    t.tending = 100ms;
    t.claudeIdle = 60s;
    t.codexIdle = 60s;
    t.steeredEnd = 300ms;
    t.request = 3s;
    t.resumeStartWait = 5s;
    t.resumeStartPoll = 20ms;
    t.killDelay = 500ms;
    return t;
  }

  std::shared_ptr<AgentEngine> makeEngine(AgentEngine::Timings timings = shortTimings()) {
    AgentEngine::Dependencies deps;
    deps.siteURL = testing::standInSiteURL();
    deps.timings = timings;
    deps.makeReporter = [this](AgentLiveReporter::Place place, std::string runId, bool resumed,
                               std::optional<std::string> key) {
      AgentLiveReporter::Dependencies r;
      r.site = site;
      if (key) r.secrets.push_back(*key);
      r.timings.coalescing = 10ms;
      r.timings.finalPauses = {10ms};
      auto reporter = AgentLiveReporter::make(std::move(place), std::move(runId), resumed, std::move(r));
      made.push_back(reporter);
      return reporter;
    };
    deps.isStillWorking = [this](std::string job, std::string session) -> Task<bool> {
      stillWorkingAsked.push_back({job, session});
      co_return stillWorking;
    };
    deps.stopClaudeJob = [this](std::string job, std::string) -> Task<void> {
      stoppedJobs.push_back(job);
      co_return;
    };
    auto engine = AgentEngine::make(std::move(deps));
    engine->setOnTurnEnded([this](AgentKind kind, const std::string& threadKey, bool failed) {
      ended.push_back({kind, threadKey, failed});
    });
    return engine;
  }

  TurnRequest request(AgentKind kind, const std::string& agentPath,
                               const std::string& threadKey = "ticket:T1") {
    TurnRequest r;
    r.wake.kind = kind;
    r.wake.threadKey = threadKey;
    r.wake.place = threadKey;
    r.wake.item.id = "inbox-1";
    r.wake.item.content = "Please look at the build";
    r.chatKey = chatKey(kind, threadKey);
    r.startId = "start-" + threadKey;
    r.messageIds = {"message-1"};
    r.folder = home.path().string();
    r.prompt = "Hello from the inbox";
    r.access = WakeAccess::editFolder;
    r.approvals = WakeApprovals::never;
    r.identity = {"worker-1", "key-secret-1"};
    r.agentPath = agentPath;
    return r;
  }

  // Restores, and waits until the state file has been read and applied.
  static void restoreNow(const std::shared_ptr<AgentEngine>& engine) {
    engine->restore();
    runTask(engine->restored());
  }

  bool waitForEnds(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    return runUntil([&] { return ended.size() >= count; }, timeout);
  }

  TempHome home;
  std::shared_ptr<AcceptingSite> site = std::make_shared<AcceptingSite>();
  std::vector<std::shared_ptr<AgentLiveReporter>> made;
  std::vector<EndedTurn> ended;
  bool stillWorking = false;
  std::vector<std::pair<std::string, std::string>> stillWorkingAsked;
  std::vector<std::string> stoppedJobs;
};

}  // namespace veltrane::testing
