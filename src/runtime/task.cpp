/*
 * Keeps the main thread's list of spawned, detached coroutines, and starts, forgets and winds them
 * down at quit. `spawn` gives each task an id and a new cancel state, records it, and posts its
 * first resume to the main loop. The final awaiter calls `forgetDetached` when the task ends.
 * `endAllTasks` cancels the live tasks in rounds, turning the loop until the list is empty or the
 * deadline passes, then destroys the frames that are left.
 */
#include "runtime/task.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <vector>

#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

struct LiveTask {
  std::coroutine_handle<> handle;
  CancelStatePtr cancel;
};

// Every spawned task that has not ended, by id; main thread only.
std::map<uint64_t, LiveTask>& liveTasks() {
  static std::map<uint64_t, LiveTask> tasks;
  return tasks;
}
uint64_t nextTaskId = 1;

}  // namespace

namespace detail {
void forgetDetached(uint64_t id) noexcept { liveTasks().erase(id); }

void reportDetachedError(std::exception_ptr error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const Cancelled&) {
  } catch (const std::exception& e) {
    log::error(std::string("Veltrane task ended with an error: ") + e.what());
  } catch (...) {
    log::error("Veltrane task ended with an unknown error.");
  }
}
}  // namespace detail

TaskHandle spawn(Task<void> task) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto h = task.release();
  auto state = std::make_shared<CancelState>();
  // An empty task, such as a moved-from one, gets a handle that cancels nothing, and it is never
  // listed.
  if (!h) return TaskHandle(state);
  uint64_t id = nextTaskId++;
  h.promise().cancel = state;
  h.promise().detached = true;
  h.promise().detachedId = id;
  liveTasks().emplace(id, LiveTask{h, state});
  // By id: the task may be ended by `endAllTasks` before its first turn.
  postToMain([id] {
    auto found = liveTasks().find(id);
    if (found != liveTasks().end()) found->second.handle.resume();
  });
  return TaskHandle(state);
}

size_t liveTaskCount() { return liveTasks().size(); }

size_t endAllTasks(std::chrono::milliseconds deadline) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A cancel may spawn nothing new that outlives this: tasks spawned while
  // winding down are cancelled in the next round.
  auto until = g_get_monotonic_time() + std::chrono::duration_cast<std::chrono::microseconds>(deadline).count();
  bool timedOut = false;
  // The timer wakes the blocking loop iteration below when no other source fires, so waiting
  // cannot outlast the deadline; the monotonic check covers a timer that fires late.
  guint timer = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<int64_t>(0, deadline.count())),
      [](gpointer flag) -> gboolean {
        *static_cast<bool*>(flag) = true;
        return G_SOURCE_REMOVE;
      },
      &timedOut, nullptr);
  while (!liveTasks().empty() && !timedOut && g_get_monotonic_time() < until) {
    std::vector<CancelStatePtr> states;
    for (auto& [id, task] : liveTasks())
      if (!task.cancel->isCancelled()) states.push_back(task.cancel);
    for (auto& state : states) state->cancel();
    g_main_context_iteration(nullptr, TRUE);
  }
  if (!timedOut) g_source_remove(timer);
  size_t destroyed = 0;
  while (!liveTasks().empty()) {
    auto first = liveTasks().begin();
    auto handle = first->second.handle;
    // Erased before destroying, since destroying a suspended frame skips the final awaiter that
    // would forget it, and the frame's destructors may change the map.
    liveTasks().erase(first);
    handle.destroy();
    ++destroyed;
  }
  if (destroyed > 0)
    log::error("Veltrane ended " + std::to_string(destroyed) + " task(s) that did not stop in time at quit.");
  return destroyed;
}

Task<void> checkCancellation() {
  auto state = co_await currentCancelState();
  if (state && state->isCancelled()) throw Cancelled();
}

}  // namespace veltrane
