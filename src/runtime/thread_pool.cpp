#include "runtime/thread_pool.h"

#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <utility>

#include "runtime/main_loop.h"

namespace veltrane {

ThreadPool::ThreadPool(unsigned threads, std::string name) {
  if (name.size() > 15) name.resize(15);  // the kernel's limit
  for (unsigned i = 0; i < std::max(1u, threads); ++i) {
    threads_.emplace_back([this] { run(); });
    pthread_setname_np(threads_.back().native_handle(), name.c_str());
  }
}

ThreadPool::~ThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& t : threads_) t.join();
}

void ThreadPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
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

struct SerialLane::State {
  std::mutex mutex;
  std::deque<std::function<void()>> jobs;
  bool scheduled = false;  // a pool job will run the next one
  std::thread::id current;
  ThreadPool* pool = nullptr;
};

SerialLane::SerialLane(ThreadPool& pool, std::string label)
    : pool_(pool), label_(std::move(label)), state_(std::make_shared<State>()) {
  state_->pool = &pool;
}

void SerialLane::async(std::function<void()> job) {
  bool schedule;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    schedule = !std::exchange(state_->scheduled, true);
  }
  if (schedule) pool_.post([state = state_] { runOne(state); });
}

// One job per pool turn, so that a busy lane does not keep a thread from
// the other lanes of the pool.
void SerialLane::runOne(const std::shared_ptr<State>& state) {
  std::function<void()> job;
  {
    std::lock_guard lock(state->mutex);
    job = std::move(state->jobs.front());
    state->jobs.pop_front();
    state->current = std::this_thread::get_id();
  }
  job();
  bool more;
  {
    std::lock_guard lock(state->mutex);
    state->current = {};
    more = !state->jobs.empty();
    state->scheduled = more;
  }
  if (more) state->pool->post([state] { runOne(state); });
}

void SerialLane::drain() {
  VELTRANE_ASSERT_MAY_BLOCK();
  assert(!isCurrent());
  std::mutex mutex;
  std::condition_variable done;
  bool ran = false;
  async([&] {
    std::lock_guard lock(mutex);
    ran = true;
    done.notify_all();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return ran; });
}

bool SerialLane::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->current == std::this_thread::get_id();
}

}  // namespace veltrane
