#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/process_pipe.h"
#include "runtime/task.h"

namespace veltrane {

// The engine's link to one chat's `claude` process in print mode with
// stream-json on both sides. Keeps what the Claude turn logic needs between
// lines. Main thread only.
class ClaudeStream : public std::enable_shared_from_this<ClaudeStream> {
 public:
  // What survives a restart, under "claudes" in agent-engine.json.
  struct Saved {
    // Which turn the lines after `pipe.read` belong to, as it stood when
    // that offset was handled: without it a restart could take the re-read
    // init of our own turn for one claude began by itself. Missing in files
    // of older versions (then the restore guesses as before).
    struct Turns {
      int pendingInputs = 0;
      bool ourTurnOpen = false;
      bool selfStartNext = false;
      bool initSeen = false;
      bool started = false;
      bool steered = false;
      // A turn of ours ended with a steering line not begun, and whether
      // it failed: its steered end is still to be decided (see
      // ClaudeStream::steeredEndFailed). Written only when present.
      std::optional<bool> steeredEndFailed;
      // The message being streamed and the index of its last content block,
      // so a thought keeps its id across a restart.
      std::optional<std::string> messageId;
      std::optional<long long> lastIndex;

      bool operator==(const Turns&) const = default;
    };

    ProcessPipe::Saved pipe;
    std::string sessionId;
    std::string signature;
    std::optional<Turns> turns;
    // Launched to resume `sessionId`: a claude that ends before it began a
    // turn could not resume it, and that end is no answer to our line.
    bool resumed = false;

    bool operator==(const Saved&) const = default;
  };

  using MessageHandler = std::function<void(const nlohmann::json&)>;

  static std::shared_ptr<ClaudeStream> make(std::shared_ptr<ProcessPipe> pipe, Saved saved);
  ~ClaudeStream();

  // Writes one user message line; sets lastUsed. True when it was written.
  Task<bool> send(std::string text);
  // One object from the process: records content-block indexes, then hands
  // the object on.
  void handle(const nlohmann::json& object);
  // The pipe's lines reach `handle`, and reading starts.
  void attach();

  // What to save now: `saved` with the pipe's handled offset and the turn
  // counters that go with it.
  Saved current() const;
  // Takes back the counters of a saved stream.
  void restoreTurns(const Saved::Turns& turns);

  // What a claude that is gone wrote after its saved offset, read from its
  // output file (inside AgentLogs only, and at most kBacklogLimit bytes):
  // whether it began a turn for our last line (an "init" at or past
  // `receiptsFrom` that is not one of its own turns), and how the turn
  // that answers it ended, when it did. Reads the disk: off the main loop.
  struct Backlog {
    bool begun = false;
    std::optional<bool> endedFailed;
    // Once claude began a turn for a line of ours in what was read: how
    // many lines written to it were still not begun after the last such
    // turn (the steered lines before those reached it).
    std::optional<int> linesLeft;
  };
  static Backlog readBacklog(const Saved& saved, std::optional<std::uint64_t> receiptsFrom,
                             const std::filesystem::path& logsFolder);
  static constexpr std::uint64_t kBacklogLimit = 64u << 20;

  ProcessPipe& pipe() { return *pipe_; }
  bool isAlive() const;

  Saved saved;
  MessageHandler onMessage;
  bool started = false;
  // The times below are on the monotonic clock: a sleep or a step of the
  // wall clock neither stops a healthy claude nor spares a stuck one.
  using Time = std::chrono::steady_clock::time_point;
  Time lastUsed;
  std::optional<std::string> messageId;
  bool steered = false;
  // Our turn's result came with a steering line not begun (claude may have
  // taken that line into the turn it ended, or begin a turn for it): the
  // turn ends as this says once claude stays quiet, unless it begins that
  // line's turn first. Saved, so a relaunch takes the wait up again.
  std::optional<bool> steeredEndFailed;
  Time lastOutputAt{};  // the distant past
  // When our last line was written (or, for a restored stream with a line
  // not begun yet, when it was restored).
  Time lastSentAt{};
  // A tending pass found the process stopped (SIGSTOP): its time stopped
  // does not count against it.
  bool seenStopped = false;
  // Monotonic count of every line handed on, for the steered-end decision.
  std::uint64_t outputCount = 0;
  std::map<std::string, long long> lastIndexes;

  // Which of claude's turns answer our own lines. claude begins one turn
  // ("system"/"init") per user line, and one of its own when a background
  // task ends ("system"/"task_notification" first); each ends at a "result".
  int pendingInputs = 0;       // lines written that claude has not begun yet
  bool ourTurnOpen = false;    // claude is answering one of our lines
  bool selfStartNext = false;  // the next turn is claude's own
  bool initSeen = false;
  bool resumed = false;        // launched to resume a session
  bool resumeFailed = false;   // and ended before it began a turn
  // Runs that use this process and have not returned yet (each writes its
  // line and, for a launch that resumes, waits to see whether the session
  // began): while there is one, the run, not the tending, decides what the
  // process's end means. Runs reusing one process can overlap, hence a count.
  int startWatches = 0;
  bool awaitingStart() const { return startWatches > 0; }

 private:
  ClaudeStream(std::shared_ptr<ProcessPipe> pipe, Saved saved);
  std::shared_ptr<ProcessPipe> pipe_;
};

void to_json(nlohmann::json& j, const ClaudeStream::Saved::Turns& turns);
void from_json(const nlohmann::json& j, ClaudeStream::Saved::Turns& turns);
void to_json(nlohmann::json& j, const ClaudeStream::Saved& saved);
void from_json(const nlohmann::json& j, ClaudeStream::Saved& saved);

}  // namespace veltrane
