#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {

// Worker threads for independent background jobs, taken in the order posted.
class ThreadPool {
 public:
  // `threads` start at once. A pool made with `growTo` above that adds a
  // thread whenever a job is posted and every thread is busy, up to `growTo`
  // in all; the threads it adds stay. `name` (at most 15 bytes) names the
  // threads, as tools like top show them.
  explicit ThreadPool(unsigned threads, std::string name = "veltrane-pool", unsigned growTo = 0);
  ~ThreadPool();  // runs the jobs already posted, then stops the threads
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void addThread();  // with mutex_ held
  void run();

  std::string name_;
  unsigned growTo_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::size_t busy_ = 0;  // threads running a job
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's shared utility pool: log reading and other short jobs.
ThreadPool& utilityPool();

// The pool of short commands (tool discovery, configuration, the process
// scan). A command can hang until its time limit, so commands run apart
// from the utility pool and at most this many at once; more wait their turn.
ThreadPool& commandPool();
inline constexpr unsigned kConcurrentCommands = 4;

// The threads the program's serial lanes borrow (state files, settings,
// traces, updates: file work that may wait on a slow disk's fsync). It grows
// while every thread is busy, so a lane held up by a long wait does not hold
// up the others (short of kMaxLaneThreads held up at once), and it makes no
// thread before a job comes.
ThreadPool& lanePool();
inline constexpr unsigned kMaxLaneThreads = 16;

}  // namespace veltrane
