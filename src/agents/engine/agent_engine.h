#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/report/agent_live_reporter.h"
#include "base/agent_kind.h"
#include "agents/state/agent_records.h"
#include "agents/tools/agent_session_starter.h"
#include "runtime/date.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

class CodexServer;
class ClaudeStream;
class SerialQueue;

// Runs agent turns on this computer: every Codex chat through the one
// long-lived `codex app-server` process, every Claude chat through a
// `claude` stream-json process of its own. The processes run detached
// (AgentPipe), so a running turn survives a restart of the application;
// agent-engine.json says where to find them again. Main thread only.
class AgentEngine : public std::enable_shared_from_this<AgentEngine> {
 public:
  enum class Phase { running, finished, failed };

  // One chat's latest turn, running or ended; kept in agent-engine.json.
  struct Turn {
    AgentKind kind = AgentKind::claude;
    std::string threadKey;
    std::string workerId;
    std::string sessionId;  // the Codex thread id or the Claude session id
    Date startedAt;
    Phase phase = Phase::running;
    std::optional<std::string> liveRunId;
    std::optional<std::string> codexTurnId;

    bool operator==(const Turn&) const = default;
  };

  // What a session start hands in.
  struct Request {
    WakeItem wake;
    std::string chatKey;
    std::optional<std::string> continuing;  // the agent-side session to continue
    std::optional<std::string> legacyClaudeJob;
    std::string folder;
    std::string prompt;
    std::optional<std::string> model;
    std::optional<std::string> effort;
    WakeAccess access = WakeAccess::readAndReply;
    WakeApprovals approvals = WakeApprovals::never;
    AgentSessionStarter::Identity identity;
    std::string agentPath;
  };

  // The shipped times; tests build the engine with short ones.
  struct Timings {
    std::chrono::milliseconds tending{5000};
    std::chrono::milliseconds claudeIdle{300000};
    std::chrono::milliseconds codexIdle{600000};
    std::chrono::milliseconds steeredEnd{3000};
    std::chrono::milliseconds request{60000};
    std::chrono::milliseconds resumeStartWait{20000};
    std::chrono::milliseconds resumeStartPoll{100};
    std::chrono::milliseconds pruneAge{std::chrono::hours(24 * 7)};
    // SIGTERM to SIGKILL when an agent process is stopped.
    std::chrono::milliseconds killDelay{5000};
  };

  // Makes the live reporter of a turn's chat; without it turns run unreported.
  // `workerKey` is known for a turn begun now, not for one found at restore.
  using ReporterFactory = std::function<std::shared_ptr<AgentLiveReporter>(
      AgentLiveReporter::Place place, std::string runId, bool resumed, std::optional<std::string> workerKey)>;

  struct Dependencies {
    ReporterFactory makeReporter;
    Timings timings;
    // agent-engine.json in the application's folder when empty.
    std::filesystem::path stateFile;
    // Whether another `claude` works on a continued session (or job); the
    // process scan of the session tooling when empty.
    std::function<Task<bool>(std::string jobId, std::string sessionId)> isStillWorking;
    // Stops an older background job of a chat; the session tooling's when empty.
    std::function<Task<void>(std::string jobId, std::string claudePath)> stopClaudeJob;
  };

  using TurnEnded = std::function<void(AgentKind kind, const std::string& threadKey, bool failed)>;

  static std::shared_ptr<AgentEngine> make();
  // The application's one engine is made by its composition root.
  static std::shared_ptr<AgentEngine> make(Dependencies deps);

  // Cancels every task the engine started. Processes are left as they are:
  // call stopIdle first to stop the idle ones.
  ~AgentEngine();
  AgentEngine(const AgentEngine&) = delete;
  AgentEngine& operator=(const AgentEngine&) = delete;

  // Set once, before the first restore; called once per ended turn.
  void setOnTurnEnded(TurnEnded handler) { onTurnEnded_ = std::move(handler); }

  // Reads agent-engine.json (on the engine's queue) and reattaches live
  // processes; once per engine. Turns begun meanwhile wait for it.
  void restore();
  // Ends when a restore under way is done (at once without one).
  Task<void> restored();

  // Start a turn; each returns the chat's agent-side session id (the Codex
  // thread id or the Claude session id). Throw AgentSessionStarter::Failure,
  // CodexServer::Failure, or a launch error.
  Task<std::string> runCodex(Request request);
  Task<std::string> runClaude(Request request);

  // Hands a further message to the chat's running turn; true when handed over.
  Task<bool> steer(std::string chatKey, std::string text);

  bool isRunning(const std::string& chatKey) const;
  // Some turn runs, or may (the restore is under way): the updater's
  // quiet-moment test.
  bool hasRunningTurn() const;
  const std::map<std::string, Turn>& turns() const { return turns_; }
  std::optional<Turn> turn(const std::string& chatKey) const;

  // Stops every process without a running turn and saves.
  void stopIdle();
  // At quit: stopIdle, then waits (at most killDelay) for the stopped
  // processes to end and kills those still there; ends the engine's tasks
  // and waits for the state file to be written. Processes with a running
  // turn keep running and are reattached at the next launch.
  void stopAtQuit();
  // Before a chat is opened in a terminal: stops its idle Claude process.
  void stopIdleClaude(const std::string& chatKey);

  // Ends a running turn once (nothing for an ended or unknown one).
  void endTurn(const std::string& chatKey, bool failed);

  // Queues a write of agent-engine.json; writes happen in order.
  void save();
  // Waits until every queued write is on disk.
  void flushSaves();

  // One tending pass; true while something is left to tend.
  bool tendingPass();

  const Timings& timings() const { return deps_.timings; }
  // The state file's path.
  std::filesystem::path stateFile() const;

  // What the tests and the tending look at.
  CodexServer* codex() const { return codex_.get(); }
  ClaudeStream* claude(const std::string& chatKey) const;
  const std::map<std::string, std::shared_ptr<AgentLiveReporter>>& reporters() const { return reporters_; }
  bool isTending() const { return static_cast<bool>(tending_); }
  // Lines were handled whose read offsets are not saved yet (the save runs
  // once the main loop has handed over what it holds).
  bool saveIsDue() const;

 private:
  explicit AgentEngine(Dependencies deps);
  struct Internals;
  struct Private;
  friend struct Internals;

  TurnEnded onTurnEnded_;
  std::map<std::string, Turn> turns_;
  std::map<std::string, std::shared_ptr<AgentLiveReporter>> reporters_;
  std::shared_ptr<CodexServer> codex_;
  std::map<std::string, std::shared_ptr<ClaudeStream>> claudes_;
  bool restored_ = false;
  TaskHandle tending_;
  mutable Dependencies deps_;  // stateFile is filled in on first use
  std::unique_ptr<SerialQueue> queue_;  // "ai.veltrane.agent-engine": writes of the state file
  std::unique_ptr<Private> private_;
  TaskScope tasks_;  // the tending loop and the steered-end waits
};

std::string_view toString(AgentEngine::Phase phase);

// agent-engine.json's turn records: the first six keys required, the last
// two written only when present.
void to_json(nlohmann::json& j, const AgentEngine::Turn& turn);
void from_json(const nlohmann::json& j, AgentEngine::Turn& turn);

}  // namespace veltrane
