#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"
#include "support/proc_file.h"
#include "runtime/timer.h"
#include "support/main_loop_helpers.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Jobs that wait on one another, with a bound so that a fault fails the
// test instead of hanging it.
class Board {
 public:
  void add(int n = 1) {
    std::lock_guard lock(mutex_);  // notified under it: a waiter may end the board once it returns
    count_ += n;
    changed_.notify_all();
  }
  bool waitFor(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return count_ >= n; });
  }
  int count() {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

int threadsNamed(const std::string& name) {
  int found = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
    if (testing::readProcFile((task.path() / "comm").string()) == name + "\n") ++found;
  return found;
}

// Whether the threads named `name` come down to `count` within a generous
// bound. A joined thread is still listed in /proc/self/task for a moment:
// the join returns once the thread has cleared its id, which comes before
// the rest of its exit.
bool threadsNamedComeTo(const std::string& name, int count) {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (threadsNamed(name) != count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Several lanes on a pool of several threads: each lane runs its own jobs
// in the order given and never two of them at once.
TEST(SerialLane, KeepsTheOrderOfItsJobsBesideOtherLanes) {
  ThreadPool pool(4, "lane-order");
  constexpr int kLanes = 3, kJobs = 200;
  std::vector<std::vector<int>> seen(kLanes);
  std::vector<std::atomic<int>> running(kLanes);
  std::atomic<bool> overlapped = false;
  std::vector<std::unique_ptr<SerialLane>> lanes;
  for (int l = 0; l < kLanes; ++l) lanes.push_back(std::make_unique<SerialLane>(pool, "ai.veltrane.test-order"));
  for (int i = 0; i < kJobs; ++i)
    for (int l = 0; l < kLanes; ++l)
      lanes[l]->async([&, l, i] {
        if (running[l].fetch_add(1) != 0) overlapped = true;
        if (i % 50 == 0) std::this_thread::sleep_for(2ms);
        seen[l].push_back(i);
        running[l].fetch_sub(1);
      });
  for (auto& lane : lanes) lane->drain();
  for (int l = 0; l < kLanes; ++l) {
    ASSERT_EQ(seen[l].size(), size_t{kJobs});
    for (int i = 0; i < kJobs; ++i) EXPECT_EQ(seen[l][i], i);
  }
  EXPECT_FALSE(overlapped);
}

// A lane gives its thread back after each job: on a pool of one thread, two
// busy lanes take turns instead of one running all its jobs first.
TEST(SerialLane, TakesTurnsWithTheOtherLanesOfItsPool) {
  ThreadPool pool(1, "lane-turns");
  SerialLane a(pool, "ai.veltrane.test-a"), b(pool, "ai.veltrane.test-b");
  std::promise<void> start;
  pool.post([go = start.get_future().share()] { go.wait(); });  // holds the thread until all is queued
  std::string order;
  for (int i = 0; i < 3; ++i) {
    a.async([&] { order += 'a'; });
    b.async([&] { order += 'b'; });
  }
  start.set_value();
  a.drain();
  b.drain();
  EXPECT_EQ(order, "ababab");
}

// Lanes of the shared pool that wait for one another all run at once: a
// lane held up (a slow fsync) never keeps another lane from running.
TEST(SerialLane, LanesOfTheSharedPoolRunBesideEachOther) {
  constexpr int kLanes = 8;
  Board started;
  std::atomic<int> sawAll = 0;
  {
    std::vector<std::unique_ptr<SerialLane>> lanes;
    for (int l = 0; l < kLanes; ++l) {
      lanes.push_back(std::make_unique<SerialLane>("ai.veltrane.test-beside"));
      lanes.back()->async([&] {
        started.add();
        if (started.waitFor(kLanes)) ++sawAll;
      });
    }
  }
  EXPECT_EQ(sawAll.load(), kLanes);
}

// A pool adds threads only while every one is busy, and no more than its
// limit; a fixed pool keeps its number.
TEST(ThreadPool, GrowsWhileEveryThreadIsBusyUpToItsLimit) {
  struct Case {
    const char* name;
    unsigned threads, growTo;
    int jobs, expected;
  };
  for (const Case& c : {Case{"pool-grow", 0, 3, 5, 3}, Case{"pool-some", 1, 4, 2, 2}, Case{"pool-fixed", 2, 0, 5, 2}}) {
    SCOPED_TRACE(c.name);
    Board started, release;
    {
      ThreadPool pool(c.threads, c.name, c.growTo);
      for (int i = 0; i < c.jobs; ++i)
        pool.post([&] {
          started.add();
          release.waitFor(1);
        });
      ASSERT_TRUE(started.waitFor(c.expected));
      EXPECT_EQ(threadsNamed(c.name), c.expected);
      release.add();
    }  // the pool's end runs every job posted
    EXPECT_EQ(started.count(), c.jobs);
    EXPECT_TRUE(threadsNamedComeTo(c.name, 0)) << threadsNamed(c.name) << " left";
  }
}

TEST(SerialLane, SyncFromInsideTheLaneRunsInline) {
  AllowBlockingForQuit blocking;  // calls the blocking helpers directly
  ThreadPool pool(1, "lane-sync");
  SerialLane lane(pool, "ai.veltrane.test-sync"), other(pool, "ai.veltrane.test-other");
  bool inner = false, otherIsCurrent = true;
  lane.sync([&] { lane.sync([&] { inner = lane.isCurrent(); }); });
  EXPECT_TRUE(inner);
  // The same thread runs the other lane's jobs, but not as one of this lane's.
  other.sync([&] { otherIsCurrent = lane.isCurrent(); });
  EXPECT_FALSE(otherIsCurrent);
  EXPECT_FALSE(lane.isCurrent());
  EXPECT_THROW(lane.sync([] { throw std::runtime_error("job failed"); }), std::runtime_error);
}

// An owner's lane runs what is queued before its end returns, and lets go
// of what the jobs held; a pipe's lane returns at once and its jobs run
// later on their own.
TEST(SerialLane, EndingALaneRunsTheJobsAlreadyQueued) {
  for (auto atEnd : {SerialLane::AtEnd::finishQueued, SerialLane::AtEnd::leaveQueued}) {
    bool finish = atEnd == SerialLane::AtEnd::finishQueued;
    SCOPED_TRACE(finish ? "finishQueued" : "leaveQueued");
    Board ran, release;
    auto held = std::make_shared<int>(0);
    {
      SerialLane lane(lanePool(), "ai.veltrane.test-end", atEnd);
      if (!finish) lane.async([&] { release.waitFor(1); });
      for (int i = 0; i < 10; ++i)
        lane.async([&ran, held] {
          std::this_thread::sleep_for(1ms);
          ran.add();
        });
    }
    if (finish) {
      EXPECT_EQ(ran.count(), 10);
      EXPECT_EQ(held.use_count(), 1);
    } else {
      EXPECT_EQ(ran.count(), 0);
      release.add();
      EXPECT_TRUE(ran.waitFor(10));
    }
  }
}

// A job that does not return (an fsync on a failing disk) holds up its
// lane's end only for the lane's end wait: the end returns with the job
// still stuck, and what was queued after it runs once it returns, with
// what it holds.
TEST(SerialLane, EndingALaneWaitsForAStuckJobOnlyUpToItsEndWait) {
  Board release, ran;
  auto held = std::make_shared<int>(0);
  {
    SerialLane lane(lanePool(), "ai.veltrane.test-stuck", SerialLane::AtEnd::finishQueued, 100ms);
    lane.async([&release] { release.waitFor(1); });
    lane.async([&ran, held] { ran.add(); });
  }
  EXPECT_EQ(ran.count(), 0) << "the end waited for the stuck job";
  EXPECT_GT(held.use_count(), 1) << "the job still queued keeps what it holds";
  release.add();
  EXPECT_TRUE(ran.waitFor(1));
  for (int i = 0; i < 3000 && held.use_count() > 1; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(held.use_count(), 1);
}

TEST(Timer, RepeatsUntilStoppedAndAStoppedTimerNeverFires) {
  Timer timer;
  int fired = 0;
  timer.start(5ms, true, [&] {
    if (++fired == 3) timer.stop();
  });
  EXPECT_TRUE(testing::runUntil([&] { return fired == 3; }, 20s));
  EXPECT_FALSE(timer.isActive());
  // Until a timer started after it has fired several of its periods over.
  auto laterTimerFired = [] {
    Timer later;
    bool done = false;
    later.start(30ms, false, [&done] { done = true; });
    return testing::runUntil([&] { return done; }, 20s);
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
