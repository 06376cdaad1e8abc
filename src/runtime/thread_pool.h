#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane {

// A small pool of worker threads for independent background jobs.
class ThreadPool {
 public:
  // `name` (at most 15 bytes) names the threads, as tools like top show them.
  explicit ThreadPool(unsigned threads, std::string name = "veltrane-pool");
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The process's shared utility pool: log reading and other short jobs.
ThreadPool& utilityPool();

// The lane of short commands (tool discovery, configuration, the process
// scan). A command can hang until its time limit, so commands run apart
// from the utility pool and at most this many at once; more wait their turn.
ThreadPool& commandPool();
inline constexpr unsigned kConcurrentCommands = 4;

// Jobs run one after another, in the order given, on threads of a shared
// pool: a serial queue without a thread of its own. A job runs after the
// lane is gone when it was queued before; it must hold what it needs.
class SerialLane {
 public:
  SerialLane(ThreadPool& pool, std::string label);
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  const std::string& label() const { return label_; }
  void async(std::function<void()> job);
  // Waits until every job queued before this call has run (not from a job
  // of this lane).
  void drain();
  bool isCurrent() const;

 private:
  struct State;
  static void runOne(const std::shared_ptr<State>& state);

  ThreadPool& pool_;
  std::string label_;
  std::shared_ptr<State> state_;
};

}  // namespace veltrane
