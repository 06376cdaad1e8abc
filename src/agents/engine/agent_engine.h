#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/engine/engine_timings.h"
#include "agents/engine/turn_book.h"
#include "agents/report/agent_live_reporter.h"
#include "agents/turn_request.h"
#include "base/agent_kind.h"
#include "runtime/awaitables.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

class ClaudeDriver;
class ClaudeStream;
class CodexDriver;
class CodexServer;
class EngineStateFile;
class SerialLane;
struct EngineRestoring;

// Runs agent turns on this computer: every Codex chat through the one
// long-lived `codex app-server` process, every Claude chat through a
// `claude` stream-json process of its own. The processes run detached
// (ProcessPipe), so a running turn survives a restart of the application;
// agent-engine.json says where to find them again. The engine owns its
// parts: the turn book, the state file, a driver per kind; it restores,
// tends, saves and stops. Main thread only.
class AgentEngine : public std::enable_shared_from_this<AgentEngine> {
 public:
  using Phase = EngineTurn::Phase;
  using Turn = EngineTurn;
  using Timings = EngineTimings;
  // Makes the live reporter of a turn's chat; without it turns run unreported.
  using ReporterFactory = LiveReporterFactory;

  struct Dependencies {
    ReporterFactory makeReporter;
    Timings timings;
    // The site whose tool server the agents are pointed at.
    Url siteURL;
    // agent-engine.json in the application's folder when empty.
    std::filesystem::path stateFile;
    // Whether another `claude` works on a continued session (or job); the
    // process scan of the session tooling when empty.
    std::function<Task<bool>(std::string jobId, std::string sessionId)> isStillWorking;
    // Stops an older background job of a chat; the session tooling's when empty.
    std::function<Task<void>(std::string jobId, std::string claudePath)> stopClaudeJob;
  };

  using TurnEnded = TurnBook::TurnEnded;

  // What became of a start recorded before a restart (see settle).
  // `unknowable`: no record, because agent-engine.json could not be read.
  enum class StartFate { taken, unknown, notTaken, none, unknowable };
  struct SettledStart {
    StartFate fate = StartFate::none;
    Phase phase = Phase::failed;
    std::vector<std::string> messageIds;
    std::string sessionId;
  };

  static std::shared_ptr<AgentEngine> make();
  // The application's one engine is made by its composition root.
  static std::shared_ptr<AgentEngine> make(Dependencies deps);

  // Cancels every task the engine started. Processes are left as they are:
  // call stopIdle first to stop the idle ones.
  ~AgentEngine();
  AgentEngine(const AgentEngine&) = delete;
  AgentEngine& operator=(const AgentEngine&) = delete;

  // Set once, before the first restore; called once per ended turn.
  void setOnTurnEnded(TurnEnded handler);

  // Reads agent-engine.json (on the engine's queue) and reattaches live
  // processes; once per engine. Turns begun meanwhile wait for it.
  void restore();
  // Ends when a restore under way is done (at once without one).
  Task<void> restored();

  // Start a turn; each returns the chat's agent-side session id (the Codex
  // thread id or the Claude session id). Throw AgentSessionStarter::Failure,
  // CodexServer::Failure, or a launch error.
  Task<std::string> runCodex(TurnRequest request);
  Task<std::string> runClaude(TurnRequest request);

  // Hands a further message to the chat's running turn; true when handed
  // over. `messageIds` join the turn's record, on disk before it goes.
  Task<bool> steer(std::string chatKey, std::string text, std::vector<std::string> messageIds = {});

  // Settles the chat's start `startId` as the state file had it at launch:
  // `taken` (the agent has it; the turn's phase says how it stands),
  // `unknown` (Codex cannot tell; the turn runs until it shows a sign of
  // life or its limit ends it), `notTaken` (the agent never had it: its
  // record is gone) or `none` (no record of that start). Waits for the
  // restore, and for a restored claude with our line unbegun, until it
  // begins it or stays silent for the request limit (then it is stopped).
  // An empty `startId` takes whatever turn the chat has (older files).
  Task<SettledStart> settle(std::string chatKey, std::string startId);

  bool isRunning(const std::string& chatKey) const;
  // Some turn runs, or may (the restore is under way): the updater's
  // quiet-moment test.
  bool hasRunningTurn() const;
  const std::map<std::string, Turn>& turns() const;
  std::optional<Turn> turn(const std::string& chatKey) const;

  // Stops every process without a running turn and saves.
  void stopIdle();
  // At quit: stopIdle, then waits (at most killDelay) for the stopped
  // processes to end and kills those still there; ends the engine's tasks
  // and waits (at most quitFlush) for the state file to be written.
  // Processes with a running turn keep running and are reattached at the
  // next launch.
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

  // For tests and the tending: the parts' current processes and reporters.
  CodexServer* codex() const;
  ClaudeStream* claude(const std::string& chatKey) const;
  // The queue agent-engine.json is written on (a test holds it to hold a save).
  SerialLane& stateQueue() const;
  const std::map<std::string, std::shared_ptr<AgentLiveReporter>>& reporters() const;
  bool isTending() const { return static_cast<bool>(tending_); }
  // Lines were handled whose read offsets are not saved yet (the save runs
  // once the main loop has handed over what it holds).
  bool saveIsDue() const { return saveScheduled_; }

 private:
  explicit AgentEngine(Dependencies deps);
  // Saves once the lines being handed over now have been handled: the saved
  // read offsets follow what was handled, so a kill re-handles (and shows
  // again) next to nothing. Calls in one main-loop turn make one save.
  void saveSoon();
  void startTending();
  EngineHooks hooks();
  void finishRestore(EngineRestoring restoring);

  Dependencies deps_;
  std::unique_ptr<EngineStateFile> file_;
  std::unique_ptr<TurnBook> book_;
  std::shared_ptr<CodexDriver> codex_;
  std::shared_ptr<ClaudeDriver> claudes_;
  bool restored_ = false;
  // The state file is being read: saves wait (they would write an empty
  // state over it), and so do new turns.
  bool restoring_ = false;
  std::vector<Resolver<void>> restoreWaiters_;
  // agent-engine.json was there but could not be read at the restore: no
  // start can be settled from it.
  bool fileUnreadable_ = false;
  bool saveScheduled_ = false;
  // A failed write of agent-engine.json is tried again every saveRetry
  // until the newest state is on disk (one such loop at a time).
  static Task<void> retryFailedSaves(std::weak_ptr<AgentEngine> weak);
  bool retryingSaves_ = false;
  // The journal's starts this engine has written (and read at the restore),
  // and those whose runs have not ended: the file holds every start up to
  // the highest written one below the lowest of those. A number the file
  // counts is one the journal has (or had) an entry for, so the wake side,
  // which takes in every entry, never numbers a start with it again.
  struct JournalMarks {
    std::multiset<std::uint64_t> pending;
    std::uint64_t seen = 0;
    // Written starts whose runs began no turn, while the file cannot count
    // them yet (saved as startsUnbegun).
    std::set<std::uint64_t> unbegun;
    std::uint64_t through() const { return pending.empty() ? seen : std::min(seen, *pending.begin() - 1); }
  };
  // Marks the request's start pending for as long as what it returns lives
  // (none for a start that is not to be journaled).
  std::shared_ptr<void> journalPending(const TurnRequest& request);
  // Whether, at the run's start, a start going through the state files
  // cannot be recorded (agent-engine.json's writes fail).
  std::function<bool()> unrecordableNow(const TurnRequest& request);
  std::shared_ptr<JournalMarks> journalMarks_ = std::make_shared<JournalMarks>();
  TaskHandle tending_;
  TaskScope tasks_;  // the restore, the tending loop and the steered-end waits
};

}  // namespace veltrane
