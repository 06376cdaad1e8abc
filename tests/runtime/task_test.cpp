/*
 * Tests the coroutine Task type by driving tasks on the main loop through runTask, runUntil and
 * runFor. The tests cover awaited children returning values in order, exceptions reaching the
 * awaiter, and work on a lane or in the background resuming on the main thread. They also cover
 * spawned tasks starting only on a later loop turn, and cancellation reaching sleeps, awaited
 * children, later waits and callback waits that have a cancel hook.
 */
#include <gtest/gtest.h>

#include <thread>

#include "runtime/awaitables.h"
#include "runtime/main_loop.h"
#include "runtime/task.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::runUntil;

Task<int> addLater(int a, int b) {
  co_await sleepFor(10ms);
  co_return a + b;
}

// Traced: addLater(1, 2) gives 3, then addLater(3, 4) gives 7, the value the test expects; each
// child finishes before the next starts.
Task<int> sumOfChildren() {
  int x = co_await addLater(1, 2);
  int y = co_await addLater(x, 4);
  co_return y;
}

// The throw comes after a suspension, so the exception leaves the coroutine on a later loop turn
// and has to reach runTask through the awaiter.
Task<void> fails() {
  co_await sleepFor(1ms);
  throw std::runtime_error("boom");
}

TEST(Task, ChildrenRunInOrderAndReturnValues) { EXPECT_EQ(runTask(sumOfChildren()), 7); }

TEST(Task, ExceptionsReachTheAwaiter) {
  EXPECT_THROW(runTask(fails()), std::runtime_error);
}

TEST(Task, ResumesOnTheMainThreadAfterWorkOnOtherThreads) {
  SerialLane queue("ai.veltrane.test");
  auto body = [](SerialLane* q) -> Task<std::pair<bool, bool>> {
    bool jobOffMain = co_await runOn(*q, [] { return !isMainThread(); });
    bool backgroundOffMain = co_await inBackground([] { return !isMainThread(); });
    EXPECT_TRUE(backgroundOffMain);
    // isMainThread() is read after both awaits, so it shows where the task resumed rather than
    // where the jobs ran.
    co_return std::pair{jobOffMain, isMainThread()};
  };
  auto [jobOffMain, resumedOnMain] = runTask(body(&queue));
  EXPECT_TRUE(jobOffMain);
  EXPECT_TRUE(resumedOnMain);
}

TEST(Task, SpawnRunsOnlyAfterTheCallerReturns) {
  bool ran = false;
  auto body = [](bool* flag) -> Task<void> {
    *flag = true;
    co_return;
  };
  spawn(body(&ran));
  // spawn does not run the body inside the call, so the flag is still false until the loop turns.
  EXPECT_FALSE(ran);
  EXPECT_TRUE(runUntil([&] { return ran; }, 10s));
}

TEST(Task, CancelledSleepEndsEarlyWithTheCancellationError) {
  struct Outcome {
    bool cancelled = false;
    bool done = false;
  } outcome;
  auto body = [](Outcome* o) -> Task<void> {
    try {
      co_await sleepFor(30s);
    } catch (const Cancelled&) {
      o->cancelled = true;
    }
    o->done = true;
  };
  auto started = std::chrono::steady_clock::now();
  TaskHandle handle = spawn(body(&outcome));
  testing::runFor(20ms);
  handle.cancel();
  // The sleep does not resume inside cancel(); it ends on the next turn of the loop.
  EXPECT_FALSE(outcome.done);
  EXPECT_TRUE(runUntil([&] { return outcome.done; }, 10s));
  EXPECT_TRUE(outcome.cancelled);
  // The 5s bound shows the 30s sleep was cut short by the cancel rather than waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
}

TEST(Task, CancellationReachesAwaitedChildrenAndLaterWaits) {
  struct Outcome {
    int cancelledWaits = 0;
    bool done = false;
  } outcome;
  auto child = []() -> Task<void> { co_await sleepFor(30s); };
  auto body = [child](Outcome* o) -> Task<void> {
    try {
      co_await child();
    } catch (const Cancelled&) {
      ++o->cancelledWaits;
    }
    // Once cancelled, a further wait ends at once.
    try {
      co_await sleepFor(30s);
    } catch (const Cancelled&) {
      ++o->cancelledWaits;
    }
    o->done = true;
  };
  TaskHandle handle = spawn(body(&outcome));
  testing::runFor(10ms);
  handle.cancel();
  EXPECT_TRUE(runUntil([&] { return outcome.done; }, 10s));
  // The child's sleep throws Cancelled into the body, and the second sleep throws at once because
  // the task stays cancelled, giving two.
  EXPECT_EQ(outcome.cancelledWaits, 2);
}

TEST(Task, CallbackWaitIsCancellableOnlyWithACancelHook) {
  // A callback completed from another thread resumes the task on the main thread.
  auto fromThread = []() -> Task<bool> {
    // The resolver is copied into a detached thread, so the resolve happens off the main thread;
    // the check after the await shows the task still resumed on the main thread.
    int v = co_await awaitCallback<int>([](Resolver<int> r) { std::thread([r] { r.resolve(41); }).detach(); });
    co_return v == 41 && isMainThread();
  };
  EXPECT_TRUE(runTask(fromThread()));

  struct State {
    std::optional<Resolver<int>> resolver;
    bool aborted = false;
    bool cancelled = false;
    int resumptions = 0;
  } state;
  auto cancellable = [](State* s) -> Task<void> {
    try {
      // The second lambda is the cancel hook; handle.cancel() reaches it, which sets aborted.
      auto waiting = awaitCallback<int>([s](Resolver<int> r) { s->resolver = r; }, [s] { s->aborted = true; });
      co_await waiting;
    } catch (const Cancelled&) {
      s->cancelled = true;
    }
    ++s->resumptions;
  };
  TaskHandle handle = spawn(cancellable(&state));
  ASSERT_TRUE(runUntil([&] { return state.resolver.has_value(); }, 10s));
  handle.cancel();
  EXPECT_TRUE(runUntil([&] { return state.resumptions > 0; }, 10s));
  EXPECT_TRUE(state.cancelled);
  EXPECT_TRUE(state.aborted);
  // A late completion after the cancel is ignored: the task is not resumed again.
  state.resolver->resolve(1);
  testing::runFor(100ms);
  // resumptions staying at 1 shows the resolve after the cancel does not resume the task again.
  EXPECT_EQ(state.resumptions, 1);
}

}  // namespace
}  // namespace veltrane
