/*
 * Lets a caller sleep until a kick or a time limit. wait parks a resolver in waiter_ and starts
 * timer_. A kick or the timer ends the wait through resumeWaiter, which clears waiter_ so the wait
 * resolves only once. A kick that comes with no waiter is kept in pending_ for the next wait.
 */
#include "agents/wake/agent_kick.h"

#include <cassert>

#include "runtime/main_loop.h"

namespace veltrane {

Task<void> AgentKick::wait(std::chrono::milliseconds duration) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (pending_) {
    pending_ = false;
    lastKicked_ = true;
    co_return;
  }
  lastKicked_ = false;
  ++generation_;
  // Held weakly, so a timer or a cancellation that fires after this object is gone does nothing.
  std::weak_ptr<AgentKick> weak = weak_from_this();
  auto waiting = awaitCallback<void>(
      [weak, duration](Resolver<void> resolver) {
        auto self = weak.lock();
        if (!self) return resolver.resolve();
        self->waiter_ = resolver;
        self->timer_.start(duration, false, [weak] {
          if (auto kick = weak.lock()) kick->resumeWaiter(false);
        });
      },
      [weak] {
        if (auto self = weak.lock()) {
          self->waiter_.reset();
          self->timer_.stop();
        }
      });
  co_await waiting;
}

void AgentKick::kick() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (waiter_) {
    ++generation_;
    resumeWaiter(true);
  } else {
    pending_ = true;
  }
}

void AgentKick::resumeWaiter(bool kicked) {
  lastKicked_ = kicked;
  timer_.stop();
  if (auto waiter = std::exchange(waiter_, std::nullopt)) waiter->resolve();
}

}  // namespace veltrane
