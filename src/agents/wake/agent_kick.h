#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "runtime/awaitables.h"
#include "runtime/task.h"
#include "runtime/timer.h"

namespace veltrane {

// Wakes a kind's listen loop early: the inbox stream kicks, the loop waits.
// A kick while nobody waits is kept (once) for the next wait. Main thread only.
class AgentKick : public std::enable_shared_from_this<AgentKick> {
 public:
  static std::shared_ptr<AgentKick> make() { return std::shared_ptr<AgentKick>(new AgentKick()); }

  // Returns when kicked or when `duration` has passed; at once when a kick
  // is pending. A cancelled task stops waiting with `Cancelled`.
  Task<void> wait(std::chrono::milliseconds duration);
  void kick();

  // Whether the last wait ended by a kick rather than by its time.
  bool lastWaitKicked() const { return lastKicked_; }
  // For tests: whether a wait is running.
  bool isWaiting() const { return waiter_.has_value(); }

 private:
  AgentKick() = default;
  void resumeWaiter(bool kicked);

  std::optional<Resolver<void>> waiter_;
  bool pending_ = false;
  bool lastKicked_ = false;
  // The running wait's time limit; restarting it for the next wait means
  // the end of an earlier wait's time can never end a later wait.
  Timer timer_;
};

}  // namespace veltrane
