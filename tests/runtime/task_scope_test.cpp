#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <thread>

#include "runtime/awaitables.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::runFor;
using testing::runUntil;

// What became of one task's frame.
struct Trail {
  bool started = false;
  bool cancelled = false;
  bool finished = false;
  bool frameGone = false;
};
struct FrameGuard {
  Trail* trail;
  ~FrameGuard() { trail->frameGone = true; }
};

Task<void> sleeper(Trail* trail, std::chrono::milliseconds wait) {
  FrameGuard guard{trail};
  trail->started = true;
  try {
    co_await sleepFor(wait);
  } catch (const Cancelled&) {
    trail->cancelled = true;
    co_return;
  }
  trail->finished = true;
}

// Waits for an answer that is never given and cannot be cancelled.
Task<void> stuck(Trail* trail, std::optional<Resolver<int>>* resolver) {
  FrameGuard guard{trail};
  trail->started = true;
  auto waiting = awaitCallback<int>([resolver](Resolver<int> r) { *resolver = r; });
  co_await waiting;
  trail->finished = true;
}

TEST(TaskScope, TheOwnersTasksEndWithItAndLeaveItsListWhenDone) {
  Trail quick, slow;
  {
    TaskScope scope;
    scope.spawn(sleeper(&quick, 1ms));
    scope.spawn(sleeper(&slow, 30s));
    EXPECT_EQ(scope.size(), 2u);
    ASSERT_TRUE(runUntil([&] { return quick.frameGone; }));
    EXPECT_TRUE(quick.finished);
    EXPECT_EQ(scope.size(), 1u);
    EXPECT_TRUE(slow.started);
  }
  ASSERT_TRUE(runUntil([&] { return slow.frameGone; }));
  EXPECT_TRUE(slow.cancelled);
  EXPECT_FALSE(slow.finished);
}

TEST(TaskScope, CancelAllReachesTasksNotStartedYet) {
  Trail trail;
  TaskScope scope;
  scope.spawn(sleeper(&trail, 30s));
  scope.cancelAll();
  EXPECT_EQ(scope.size(), 0u);
  ASSERT_TRUE(runUntil([&] { return trail.frameGone; }));
  EXPECT_TRUE(trail.cancelled);
}

TEST(EndAllTasks, CancelsWhatStopsAndDestroysWhatDoesNot) {
  Trail stops, never, notStarted;
  std::optional<Resolver<int>> resolver;
  spawn(sleeper(&stops, 30s));
  spawn(stuck(&never, &resolver));
  ASSERT_TRUE(runUntil([&] { return stops.started && never.started; }));
  spawn(sleeper(&notStarted, 30s));
  EXPECT_EQ(liveTaskCount(), 3u);

  EXPECT_EQ(endAllTasks(300ms), 1u);
  EXPECT_EQ(liveTaskCount(), 0u);
  EXPECT_TRUE(stops.cancelled);
  EXPECT_TRUE(stops.frameGone);
  EXPECT_TRUE(never.frameGone);
  EXPECT_FALSE(never.finished);
  EXPECT_TRUE(notStarted.frameGone);

  // A late answer to a destroyed frame resumes nothing.
  ASSERT_TRUE(resolver);
  resolver->resolve(1);
  runFor(50ms);
  EXPECT_FALSE(never.finished);
}

// A callback a toolkit may still call after (or while) its owner goes.
struct CallbackOwner {
  explicit CallbackOwner(std::function<void()>& slot, int& calls, bool callWhileGoing)
      : slot_(slot), callWhileGoing_(callWhileGoing) {
    slot_ = [weak = weak_.weak(), &calls] {
      if (weak) ++calls;
    };
  }
  ~CallbackOwner() {
    weak_.invalidate();
    // Teardown that reaches a callback (a widget destroyed here emits a signal).
    if (callWhileGoing_) slot_();
  }
  std::function<void()>& slot_;
  bool callWhileGoing_;
  WeakFactory<CallbackOwner> weak_{this};
};

TEST(WeakRef, ReadsNullOnceItsOwnerIsGoing) {
  for (bool whileGoing : {false, true}) {
    SCOPED_TRACE(whileGoing ? "called during the owner's teardown" : "called after the owner went");
    std::function<void()> slot;
    int calls = 0;
    {
      CallbackOwner owner(slot, calls, whileGoing);
      slot();
      EXPECT_EQ(calls, 1);
    }
    slot();
    EXPECT_EQ(calls, 1);
  }
}

#ifndef NDEBUG
// Main-thread classes say so where they are used; off the main thread the
// program stops with a message instead of racing.
TEST(MainThreadAssertion, UseOffTheMainThreadStops) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  TaskScope scope;
  EXPECT_DEATH(std::thread([&] { scope.cancelAll(); }).join(), "called off the main thread");
  scope.cancelAll();  // on the main thread: fine
}
#endif

}  // namespace
}  // namespace veltrane
