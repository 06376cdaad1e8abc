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
#include "agents/engine/turn_book.h"
#include "runtime/process_pipe.h"
#include "runtime/task.h"

namespace veltrane {

class SerialLane;

// agent-engine.json, {"codex"?, "claudes", "turns"}, keys in that order.
struct EngineSavedState {
  std::optional<CodexServer::Saved> codex;
  std::map<std::string, ClaudeStream::Saved> claudes;
  std::map<std::string, EngineTurn> turns;
};

std::string encodeEngineState(const EngineSavedState& state);
// Throws on bad JSON or an unreadable record.
EngineSavedState decodeEngineState(const std::string& text);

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
  // without holding up the main loop.
  Task<void> written();
  // The same with a limit (at quit); false when the queue was still busy.
  bool flushWithin(std::chrono::milliseconds limit);

  // On the queue: reads the file at `path` (moving an unreadable one aside)
  // and finds which of its processes are still ours.
  static Restoring readForRestore(const std::filesystem::path& path);
  // The restore's job for the queue: makes the application's folder and its
  // logs folder when the file is the application's own, then reads the file.
  std::function<Restoring()> restoreReading() const;

 private:
  struct PendingWrite;
  // The path is worked out on the main thread without touching the disk;
  // the folders are made on the queue, before the file is read or written.
  static void makeOwnFolders(bool ownFile);
  const bool ownFile_;
  mutable std::filesystem::path path_;  // filled in on first use
  std::shared_ptr<PendingWrite> pending_;
  std::unique_ptr<SerialLane> queue_;
};

}  // namespace veltrane
