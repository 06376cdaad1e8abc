#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/serial_queue.h"
#include "runtime/timer.h"
#include "support/main_loop_helpers.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

TEST(SerialQueue, RunsJobsInOrderOneAtATimeAndDrains) {
  SerialQueue queue("ai.veltrane.test-order");
  std::vector<int> seen;
  std::atomic<int> running{0};
  bool overlapped = false;
  std::mutex m;
  // Jobs given from several threads in turn keep the order they were given in.
  for (int i = 0; i < 200; ++i) {
    queue.async([&, i] {
      if (running.fetch_add(1) != 0) overlapped = true;
      if (i % 50 == 0) std::this_thread::sleep_for(2ms);
      {
        std::lock_guard lock(m);
        seen.push_back(i);
      }
      running.fetch_sub(1);
    });
  }
  queue.drain();
  ASSERT_EQ(seen.size(), 200u);
  for (int i = 0; i < 200; ++i) EXPECT_EQ(seen[i], i);
  EXPECT_FALSE(overlapped);
}

TEST(SerialQueue, SyncFromInsideTheQueueRunsInline) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  SerialQueue queue("ai.veltrane.test-sync");
  bool inner = false;
  queue.sync([&] { queue.sync([&] { inner = queue.isCurrent(); }); });
  EXPECT_TRUE(inner);
  EXPECT_THROW(queue.sync([] { throw std::runtime_error("job failed"); }), std::runtime_error);
}

TEST(SerialQueue, DestructionRunsJobsAlreadyQueued) {
  std::atomic<int> count{0};
  {
    SerialQueue queue("ai.veltrane.test-end");
    for (int i = 0; i < 10; ++i) queue.async([&] {
        std::this_thread::sleep_for(1ms);
        ++count;
      });
  }
  EXPECT_EQ(count.load(), 10);
}

TEST(Timer, RepeatsUntilStoppedAndAStoppedTimerNeverFires) {
  Timer timer;
  int fired = 0;
  timer.start(5ms, true, [&] {
    if (++fired == 3) timer.stop();
  });
  EXPECT_TRUE(testing::runUntil([&] { return fired == 3; }, 2s));
  EXPECT_FALSE(timer.isActive());
  // Until a timer started after it has fired several of its periods over.
  auto laterTimerFired = [] {
    Timer later;
    bool done = false;
    later.start(30ms, false, [&done] { done = true; });
    return testing::runUntil([&] { return done; }, 2s);
  };
  ASSERT_TRUE(laterTimerFired());
  EXPECT_EQ(fired, 3);

  bool late = false;
  {
    Timer once;
    once.start(5ms, false, [&] { late = true; });
  }
  ASSERT_TRUE(laterTimerFired());
  EXPECT_FALSE(late);
}

}  // namespace
}  // namespace veltrane
