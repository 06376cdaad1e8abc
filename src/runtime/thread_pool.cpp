#include "runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace veltrane {

ThreadPool::ThreadPool(unsigned threads, std::string name, unsigned growTo)
    : name_(std::move(name)), growTo_(growTo) {
  if (name_.size() > 15) name_.resize(15);  // the kernel's limit
  // A pool that cannot grow needs a thread from the start.
  if (growTo_ <= threads) threads = growTo_ = std::max(1u, threads);
  std::lock_guard lock(mutex_);
  for (unsigned i = 0; i < threads; ++i) addThread();
}

ThreadPool::~ThreadPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    threads = std::move(threads_);
  }
  wake_.notify_all();
  for (auto& t : threads) t.join();
}

void ThreadPool::addThread() {
  threads_.emplace_back([this] { run(); });
  pthread_setname_np(threads_.back().native_handle(), name_.c_str());
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
    // Each thread not running a job takes one; a job more than they can
    // take gets a thread of its own while the pool may grow.
    if (!stopping_ && jobs_.size() > threads_.size() - busy_ && threads_.size() < growTo_) addThread();
  }
  wake_.notify_one();
}

void ThreadPool::run() {
  for (bool ran = false;; ran = true) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      if (ran) --busy_;
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
      ++busy_;
    }
    job();
  }
}

ThreadPool& utilityPool() {
  // Never destroyed: jobs may still be running while the process exits.
  static auto* pool = new ThreadPool(std::clamp(std::thread::hardware_concurrency(), 2u, 8u), "veltrane-util");
  return *pool;
}

ThreadPool& commandPool() {
  static auto* pool = new ThreadPool(kConcurrentCommands, "veltrane-cmd");
  return *pool;
}

ThreadPool& lanePool() {
  // Never destroyed, like the utility pool: a lane that is never destroyed
  // either (a process-wide one) may still have jobs at exit.
  static auto* pool = new ThreadPool(0, "veltrane-lane", kMaxLaneThreads);
  return *pool;
}

}  // namespace veltrane
