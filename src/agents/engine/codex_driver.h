#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/codex_server.h"
#include "agents/engine/engine_timings.h"
#include "agents/engine/turn_book.h"
#include "agents/turn_request.h"
#include "runtime/awaitables.h"
#include "runtime/date.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

class SerialLane;

class EngineStateFile;

// Codex turns: every chat through the one `codex app-server` (CodexServer),
// launched on the engine's queue, its handshake awaited by every run that
// needs it, its notifications turned into the turns' ends and reports.
// Owned by the engine; main thread only.
class CodexDriver : public std::enable_shared_from_this<CodexDriver> {
 public:
  // The server's agent is pointed at `site`'s tool server.
  CodexDriver(TurnBook& book, EngineStateFile& file, const EngineTimings& timings, EngineHooks hooks, Url site);
  ~CodexDriver();
  CodexDriver(const CodexDriver&) = delete;
  CodexDriver& operator=(const CodexDriver&) = delete;

  // Starts the request's turn on a live, initialised server (launching one
  // when needed); the chat's Codex thread id. A request that never reached
  // a turn because its server stopped answering is tried once more on the
  // next server.
  Task<std::string> run(TurnRequest request);
  // Hands `text` to the chat's running turn; true when the server took it.
  // `messageIds` join the turn's record, saved before the request goes.
  Task<bool> steer(std::string chatKey, std::string text, std::vector<std::string> messageIds);
  // Settles the chat's running turn read from the state file: taken when
  // its Codex turn id is known or the thread lists our message; not taken
  // (its record dropped) when the thread answers without it; unknown when
  // Codex cannot tell (then a turn that shows no sign of life within the
  // request limit ends as failed).
  Task<StartSettling> settle(std::string chatKey);

  // Takes a server found again at restore.
  void adopt(std::shared_ptr<CodexServer> server);
  // Asks the server whether it answers; runs wait for the answer when
  // `holdRuns`. One that does not answer within the request limit is
  // stopped (unless its process is only stopped, see serverStalled).
  void checkAnswers(bool holdRuns);
  // Stops the server; its running turns end as failed.
  void stop();
  // At quit: no server is launched from now on, and one whose launch is
  // under way is stopped as soon as it is made.
  void quit() { quitting_ = true; }
  // Stops a server that is gone, or idle for longer than codexIdle.
  void tend(std::chrono::steady_clock::time_point now);

  bool isAlive() const { return server_ && server_->isAlive(); }
  std::optional<CodexServer::Saved> saved() const;
  CodexServer* server() const { return server_.get(); }

 private:
  // A server being launched and initialised: later turns wait for it
  // instead of taking its unfinished handshake for a dead one.
  struct Startup {
    std::shared_ptr<CodexServer> server;
    std::vector<Resolver<void>> waiters;
  };

  // How a thread's connection to Veltrane's tool server started, as Codex
  // tells it after the thread's start or resume.
  struct ToolServerStart {
    std::string status;
    std::string error;
  };
  static constexpr std::chrono::milliseconds kToolServerPoll{20};
  static constexpr std::size_t kToolServerStartsKept = 64;

  // One try of a run: the server it used, and whether its turn/start was
  // sent or its recorded turn was ended unsent (from then on the turn
  // counts as begun and is never tried again).
  // A start's journal entry, written while the thread is made (startTurn).
  struct EarlyEntry;
  struct Attempt {
    std::shared_ptr<CodexServer> server;
    bool turnAsked = false;
    // The start's journal entry.
    std::shared_ptr<EarlyEntry> early;
  };

  Task<std::shared_ptr<CodexServer>> ensureServer(TurnRequest request);
  Task<std::string> startTurn(TurnRequest request, std::shared_ptr<Attempt> attempt);
  // An entry journaled for a run that failed with no record of its start
  // in the book, once its write is over: the file counts it, and never
  // takes in its turn.
  static Task<void> countUnbegun(std::weak_ptr<CodexDriver> weak, std::shared_ptr<EarlyEntry> early,
                                 std::string chatKey, std::string startId);
  // Asks for the request's turn in `threadId`: records it (with the id of
  // its message) and waits until that is on disk (in the journal, when
  // `early` was written), then sends turn/start.
  Task<std::string> sendTurn(TurnRequest request, std::shared_ptr<CodexServer> server, std::string threadId,
                             std::shared_ptr<Attempt> attempt, std::shared_ptr<EarlyEntry> early);
  // The thread's turn that carries the message `clientMessageId`: its
  // "turn" object, null when the thread has none, nothing when Codex could
  // not tell.
  Task<std::optional<nlohmann::json>> turnWithMessage(std::shared_ptr<CodexServer> server, std::string threadId,
                                                      std::string clientMessageId);
  // Waits (bounded) while the thread's tool server is starting; why it did
  // not start, or nothing when it did or nothing was told.
  Task<std::optional<std::string>> toolServerFailure(std::string threadId, std::shared_ptr<CodexServer> server);
  void noteToolServerStart(const nlohmann::json& params);
  void release(const std::shared_ptr<Startup>& startup);
  // A request of `server` timed out: a server that stopped answering while
  // its process runs on (its output cannot be written, say) is stopped, so
  // the next run starts a new one; a stopped process is waited for.
  void serverStalled(const std::shared_ptr<CodexServer>& server, const CodexServer::Failure& failure);
  void handleNotification(const std::string& method, const nlohmann::json& params);

  TurnBook& book_;
  EngineStateFile& file_;
  const EngineTimings& timings_;
  EngineHooks hooks_;
  Url site_;
  // Starts' journal entries, written while their threads are made. A write
  // queued when the driver goes still runs.
  std::unique_ptr<SerialLane> journal_;
  std::shared_ptr<CodexServer> server_;
  std::shared_ptr<Startup> startup_;
  bool checkingAnswers_ = false;  // a check whether the server answers is under way
  bool quitting_ = false;
  // The last server serverStalled stopped: the runs that had not reached a
  // turn on it go to the next one. A server stopped as idle, at quit or for
  // any other reason hands nothing on.
  std::weak_ptr<CodexServer> stalledOut_;
  // The process a "stopped, waiting for it" line was logged for, and when
  // a tending pass last found the server's process stopped.
  std::int32_t toldStoppedPid_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastSeenStopped_;
  std::map<std::string, ToolServerStart> toolServerStarts_;  // by Codex thread id
  std::set<std::string> checking_;  // threads whose run has not yet looked at their tool server
  // Restored turns Codex could not tell about, by chat key, since when: a
  // line about their thread is a sign of life; none within the request
  // limit ends the turn as failed.
  std::map<std::string, std::chrono::steady_clock::time_point> unknownSince_;
  TaskScope tasks_;  // the checks whether the server answers
};

}  // namespace veltrane
