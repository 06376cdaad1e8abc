#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "agents/engine/engine_timings.h"
#include "agents/engine/turn_book.h"
#include "agents/state/start_journal.h"
#include "runtime/process_pipe.h"
#include "runtime/task.h"

namespace veltrane {

class SerialLane;

// agent-engine.json, {"codex"?, "claudes", "turns", "startsJournaled"?,
// "startsUnbegun"?}, keys in that order.
struct EngineSavedState {
  std::optional<CodexServer::Saved> codex;
  std::map<std::string, ClaudeStream::Saved> claudes;
  std::map<std::string, EngineTurn> turns;
  // The journal's starts up to this number are in this state (written only
  // when not 0; see StartJournal).
  std::uint64_t startsJournaled = 0;
  // Starts past startsJournaled whose runs wrote an entry and began no turn
  // (a thread that could not be loaded or made): those entries are never
  // taken in (written only when not empty).
  std::vector<std::uint64_t> startsUnbegun;
};

std::string encodeEngineState(const EngineSavedState& state);
// Throws on bad JSON or an unreadable record.
EngineSavedState decodeEngineState(const std::string& text);

// Takes in the engine's side of the journal's entries past the file's
// startsJournaled but for those of startsUnbegun, oldest first: each names
// a start's turn record and its
// agent's (a claude's, or the Codex server's with the start's thread). A
// record the file already has for that start keeps what it says, and a
// later start's record is not replaced by an earlier one's.
void takeInJournal(EngineSavedState& file, const std::vector<StartJournalEntry>& entries);

// What the restore reads and checks off the main loop: the file, and a
// pipe for each saved process that is still ours (the files of the others
// are removed there too).
struct EngineRestoring {
  EngineSavedState file;
  std::shared_ptr<ProcessPipe> codexPipe;
  std::map<std::string, std::shared_ptr<ProcessPipe>> claudePipes;
  // Agents nobody recorded, to be stopped.
  std::vector<std::shared_ptr<ProcessPipe>> strays;
  // The file was there and could not be read: nothing in it can be known.
  bool unreadable = false;
  // What each claude that is gone had written for its chat's running turn,
  // read before its files went.
  std::map<std::string, ClaudeStream::Backlog> goneClaudes;
  // The turns a Codex server that is gone ended in its output, by chat key:
  // whether each failed.
  std::map<std::string, bool> goneCodexEnds;
  // The highest start number the file and the journal know of, and the
  // file's own (before the journal was taken in).
  std::uint64_t journalSeen = 0;
  std::uint64_t journaledInFile = 0;
  bool fileRead = false;
};

// The engine's state file and its own queue ("ai.veltrane.agent-engine"):
// writes coalesce there, the restore reads and checks the processes there,
// and the engine's launches run there too, so a launch and the save that
// names it keep their order. Main thread only, but for `readForRestore`.
class EngineStateFile {
 public:
  using Restoring = EngineRestoring;

  // agent-engine.json in the application's folder when `path` is empty.
  explicit EngineStateFile(std::filesystem::path path);
  // Writes what is queued (the queue's own end).
  ~EngineStateFile();
  EngineStateFile(const EngineStateFile&) = delete;
  EngineStateFile& operator=(const EngineStateFile&) = delete;

  std::filesystem::path path() const;
  SerialLane& queue() { return *queue_; }

  // Queues a write of `state`; a state handed in while one waits replaces
  // it, so a slow disk costs writes, never a backlog.
  void write(EngineSavedState state);
  // Waits until every queued job has run.
  void flush();
  // Ends once the jobs queued so far (the writes among them) have run,
  // without holding up the main loop: true when the newest state handed in
  // by then is on disk, false when its write failed (a full disk, say; the
  // next write hands in the state anew). With `room`, true only when the
  // disk of the agents' output files (AgentLogs beside the file) also has
  // room for what an agent writes next (hasRoomFor).
  Task<bool> written(bool room = false);
  // Whether a state handed in is not on disk yet (queued, or its write
  // failed).
  bool unsaved() const;
  // Whether the last write failed (and none has succeeded since).
  bool failing() const;
  // The same with a limit (at quit); false when the queue was still busy.
  bool flushWithin(std::chrono::milliseconds limit);

  // On the queue: reads the file at `path` (moving an unreadable one aside),
  // takes in the starts of the journal at `journal` (when given) that it
  // does not hold, and finds which of its processes are still ours.
  static Restoring readForRestore(const std::filesystem::path& path, const std::filesystem::path& journal = {});
  // The restore's job for the queue: when the file is the application's
  // own, makes the application's folder and its logs folder, reads the
  // file with the journal, then makes the journal ready for new starts.
  std::function<Restoring()> restoreReading() const;
  // The journal the drivers write starts into: none when the file is not
  // the application's own.
  std::shared_ptr<StartJournalTarget> journal() const { return journal_; }

 private:
  struct PendingWrite;
  // The path is worked out on the main thread without touching the disk;
  // the folders are made on the queue, before the file is read or written.
  static void makeOwnFolders(bool ownFile);
  const bool ownFile_;
  mutable std::filesystem::path path_;  // filled in on first use
  std::uint64_t handed_ = 0;  // writes handed in (main thread)
  std::shared_ptr<PendingWrite> pending_;
  std::shared_ptr<StartJournalTarget> journal_;
  std::unique_ptr<SerialLane> queue_;
};

}  // namespace veltrane
