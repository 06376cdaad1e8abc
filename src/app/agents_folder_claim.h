#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "agents/state/agents_state.h"
#include "runtime/file_lock.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/timer.h"
#include "runtime/weak_factory.h"

namespace veltrane {

// Takes the agents' folder for this copy of Veltrane: the folder is the
// copy's that holds the advisory lock on its lock file (agents.lock in the
// application's folder). The file is opened and locked, and agents.json
// read, off the main loop; a lock another copy holds is tried again until
// it is let go, for a while. What it finds is handed on on the main loop,
// at most once, and never once this object has gone or been stopped: its
// waits on the utility pool cannot be cancelled, so its tasks hold it
// weakly and look for it again after each. Main thread only.
class AgentsFolderClaim {
 public:
  struct Timings {
    // How long a copy started while another holds the folder waits for
    // it: an updated copy that the old one started on its way out gets it
    // once the old one has quit, whose steps are bounded by seconds.
    std::chrono::milliseconds wait = std::chrono::seconds(60);
    // How often the lock is tried again meanwhile.
    std::chrono::milliseconds retry = std::chrono::milliseconds(250);
  };
  // `taken` gets the lock (taken, or open when it could not be locked at
  // all) and agents.json as read once the folder is this copy's.
  using Taken = std::function<void(FileLock lock, AgentsState state)>;

  AgentsFolderClaim(std::filesystem::path lockFile, Taken taken);
  AgentsFolderClaim(std::filesystem::path lockFile, Taken taken, Timings timings);
  AgentsFolderClaim(const AgentsFolderClaim&) = delete;
  AgentsFolderClaim& operator=(const AgentsFolderClaim&) = delete;

  // Starts the claim; once.
  void start();
  // The quit: nothing is tried or handed on from now on.
  void stop();

 private:
  static Task<void> claim(WeakRef<AgentsFolderClaim> weak, std::filesystem::path file);
  void retry();
  static Task<void> adopt(WeakRef<AgentsFolderClaim> weak);

  std::filesystem::path file_;
  Taken taken_;
  Timings timings_;
  bool stopped_ = false;
  // While another copy holds the lock: the file, open, and when to stop trying.
  FileLock waiting_;
  std::chrono::steady_clock::time_point waitEnds_;
  Timer retry_;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<AgentsFolderClaim> weak_{this};
};

}  // namespace veltrane
