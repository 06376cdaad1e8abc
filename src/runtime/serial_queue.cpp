#include "runtime/serial_queue.h"

#include <cassert>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>

#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/thread_pool.h"

namespace veltrane {

// Shared with the pool's jobs, which may outlive the lane (AtEnd::leaveQueued).
struct SerialLane::State {
  ThreadPool* pool = nullptr;
  std::mutex mutex;
  std::condition_variable idle;  // `busy` went false
  std::deque<std::function<void()>> jobs;
  bool busy = false;  // a pool job is posted or running for this lane
  std::thread::id current;

  // The pool's job holds the state, so it outlives a lane ended meanwhile.
  static void post(const std::shared_ptr<State>& self) {
    self->pool->post([self] { runOne(self); });
  }

  // One job per pool turn, so that a busy lane takes turns with the other
  // lanes of its pool instead of keeping a thread to itself.
  static void runOne(const std::shared_ptr<State>& self) {
    std::function<void()> job;
    {
      std::lock_guard lock(self->mutex);
      job = std::move(self->jobs.front());
      self->jobs.pop_front();
      self->current = std::this_thread::get_id();
    }
    job();
    job = nullptr;  // what it holds goes before the lane may be ended
    bool more;
    {
      std::lock_guard lock(self->mutex);
      self->current = {};
      more = !self->jobs.empty();
      self->busy = more;
    }
    if (more)
      post(self);
    else
      self->idle.notify_all();
  }
};

SerialLane::SerialLane(std::string label) : SerialLane(lanePool(), std::move(label)) {}

SerialLane::SerialLane(ThreadPool& pool, std::string label, AtEnd atEnd, std::chrono::milliseconds endWait)
    : label_(std::move(label)), atEnd_(atEnd), endWait_(endWait), state_(std::make_shared<State>()) {
  state_->pool = &pool;
}

SerialLane::~SerialLane() {
  if (atEnd_ == AtEnd::leaveQueued) return;
  VELTRANE_ASSERT_MAY_BLOCK();
  assert(!isCurrent());
  std::unique_lock lock(state_->mutex);
  if (state_->idle.wait_for(lock, endWait_, [this] { return !state_->busy; })) return;
  lock.unlock();
  // The jobs hold what they use and run whenever the stuck one returns.
  log::error("Veltrane stopped waiting for the lane " + label_ + " after " + std::to_string(endWait_.count()) +
             " ms: a job of it has not returned (a disk that does not answer?); what is still queued runs later.");
}

void SerialLane::async(std::function<void()> job) {
  bool post;
  {
    std::lock_guard lock(state_->mutex);
    state_->jobs.push_back(std::move(job));
    post = !std::exchange(state_->busy, true);
  }
  if (post) State::post(state_);
}

void SerialLane::sync(const std::function<void()>& job) {
  VELTRANE_ASSERT_MAY_BLOCK();
  wait(job);
}

void SerialLane::wait(const std::function<void()>& job) {
  if (isCurrent()) {
    job();
    return;
  }
  std::promise<void> done;
  std::exception_ptr error;
  async([&] {
    try {
      job();
    } catch (...) {
      error = std::current_exception();
    }
    done.set_value();
  });
  done.get_future().wait();
  if (error) std::rethrow_exception(error);
}

void SerialLane::drain() {
  VELTRANE_ASSERT_MAY_BLOCK();
  wait([] {});
}

bool SerialLane::drainFor(std::chrono::milliseconds limit) {
  VELTRANE_ASSERT_MAY_BLOCK();
  if (isCurrent()) return true;
  // Shared with the job, which may run after this wait has given up.
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  async([ran] { ran->set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

bool SerialLane::isCurrent() const {
  std::lock_guard lock(state_->mutex);
  return state_->current == std::this_thread::get_id();
}

}  // namespace veltrane
