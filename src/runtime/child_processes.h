#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>

namespace veltrane {

// Ends and collects child processes without a thread or a wait per child:
// one watcher thread for the whole program waits on process descriptors
// (pidfds; a short poll where the kernel has none), so no wait is unbounded
// and a stop's SIGKILL comes on time even while the application quits.
namespace ChildProcesses {

// Collects the exit status of our child `pid` once it ends, so that it never
// stays a zombie. Waits for nothing.
void reapWhenEnded(pid_t pid);

// Stops the process group that `leader` leads (the process alone when it
// leads none): SIGTERM to the group now, and SIGKILL to what is left of the
// group once `grace` has passed. `isOurs` is asked once, after the process
// has been pinned and before any signal, whether `leader` is still the
// process meant (an id can be reused); nothing is signalled when it says
// no. Our own child is also reaped. Returns whether the signal was sent.
bool stopGroup(pid_t leader, std::chrono::milliseconds grace, const std::function<bool()>& isOurs = nullptr);

enum class Waited {
  ended,     // `status` holds its wait status
  timedOut,  // still running after the limit; nothing was done to it
  lost,      // it can no longer be waited for (something else reaped it)
};

// Waits for our child `pid` to end, for at most `limit`, on its process
// descriptor (a short poll where the kernel has none). Blocks the caller,
// so never on the main thread.
Waited waitForExit(pid_t pid, std::chrono::milliseconds limit, int* status);

// For the application's quit, after its last stopGroup: waits up to
// `deadline` for the groups being stopped to end, then sends SIGKILL at
// once to every one that is still there. Returns whether none was left to
// kill.
bool finishPendingStopsBeforeQuit(std::chrono::milliseconds deadline);

// Groups being stopped that have not ended yet (for tests).
int pendingStops();

}  // namespace ChildProcesses
}  // namespace veltrane
