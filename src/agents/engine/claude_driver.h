#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/claude_stream.h"
#include "agents/engine/engine_timings.h"
#include "agents/engine/turn_book.h"
#include "agents/turn_request.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

class SerialLane;

// Claude turns: a `claude` stream-json process per chat (ClaudeStream),
// launched on a lane of its own, reused while its signature and session
// match, and the stream's lines turned into the turns' ends and reports.
// Owned by the engine; starts its tasks in the engine's scope. Main thread
// only.
class ClaudeDriver : public std::enable_shared_from_this<ClaudeDriver> {
 public:
  struct Dependencies {
    // Whether another `claude` works on a continued session (or job); the
    // process scan of the session tooling when empty.
    std::function<Task<bool>(std::string jobId, std::string sessionId)> isStillWorking;
    // Stops an older background job of a chat; the session tooling's when empty.
    std::function<Task<void>(std::string jobId, std::string claudePath)> stopClaudeJob;
    // The site whose tool server a chat's tool file names.
    Url siteURL;
  };

  ClaudeDriver(TurnBook& book, const EngineTimings& timings, TaskScope& tasks, EngineHooks hooks,
               Dependencies deps);
  ~ClaudeDriver();
  ClaudeDriver(const ClaudeDriver&) = delete;
  ClaudeDriver& operator=(const ClaudeDriver&) = delete;

  // Starts the request's turn in the chat's live process or a new one; the
  // chat's Claude session id.
  Task<std::string> run(TurnRequest request);
  // Writes `text` into the chat's running turn; true when it was written.
  // `messageIds` join the turn's record, saved before the line goes.
  Task<bool> steer(std::string chatKey, std::string text, std::vector<std::string> messageIds);

  // Settles the chat's running turn read from the state file: taken once
  // claude has begun our line (or ended the turn); not taken when it stays
  // silent for the request limit, or ends, without beginning it: then it
  // is stopped (the line is never sent into it again) and the record goes.
  Task<StartSettling> settle(std::string chatKey);

  // Takes a process found again at restore; `running` says whether the
  // chat's saved turn runs (files of older versions keep no counters).
  void restore(const std::string& chatKey, std::shared_ptr<ProcessPipe> pipe, const ClaudeStream::Saved& saved,
               bool running);
  // Stops the chat's process; the turn it ran ends as failed.
  void stop(const std::string& chatKey);
  // Stops every process without a running turn.
  void stopIdle();
  // Stops processes that are gone, idle for longer than claudeIdle, or
  // silent for a whole request limit after our line; `now` is monotonic.
  void tend(std::chrono::steady_clock::time_point now);

  // Whether the chat's process runs; false for none, and for one that has
  // ended even while a run still judges its start (see isAwaitingStart).
  bool isAlive(const std::string& chatKey) const;
  // Whether a run that uses the chat's process has not returned yet: until
  // it does, that run decides whether its turn began, and a pass that finds
  // the process gone leaves the turn alone.
  bool isAwaitingStart(const std::string& chatKey) const;
  bool empty() const { return streams_.empty(); }
  std::map<std::string, ClaudeStream::Saved> saved() const;
  ClaudeStream* stream(const std::string& chatKey) const;

 private:
  // Ends a run given up between recording its turn and sending its line:
  // the turn is dropped unsent, and Cancelled thrown. Nothing otherwise.
  Task<void> dropIfGivenUp(std::string chatKey, std::shared_ptr<ClaudeStream> stream);
  void adopt(std::shared_ptr<ClaudeStream> stream, const std::string& chatKey);
  void handleMessage(const std::string& chatKey, const nlohmann::json& object);
  void handleResult(const std::string& chatKey, const nlohmann::json& object);
  void startSteeredEnd(const std::string& chatKey, std::uint64_t outputCount, bool failed);

  TurnBook& book_;
  // Launches (the tool file, the FIFO, the spawn), one at a time, on a lane
  // of their own: a wake never waits behind the state file's writes. A
  // launch queued when the driver goes still runs, and its process is
  // stopped unclaimed.
  std::unique_ptr<SerialLane> launches_;
  const EngineTimings& timings_;
  TaskScope& tasks_;
  EngineHooks hooks_;
  Dependencies deps_;
  std::map<std::string, std::shared_ptr<ClaudeStream>> streams_;
};

}  // namespace veltrane
