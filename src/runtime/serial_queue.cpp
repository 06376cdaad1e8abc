#include "runtime/serial_queue.h"

#include <pthread.h>

#include <future>
#include <memory>

#include "runtime/main_loop.h"

namespace veltrane {

SerialQueue::SerialQueue(std::string label) : label_(std::move(label)) {
  thread_ = std::thread([this] { run(); });
  // Thread names are cut to 15 bytes by the kernel; the tail is the useful part.
  std::string name = label_.size() > 15 ? label_.substr(label_.size() - 15) : label_;
  pthread_setname_np(thread_.native_handle(), name.c_str());
}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void SerialQueue::async(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void SerialQueue::sync(const std::function<void()>& job) {
  VELTRANE_ASSERT_MAY_BLOCK();
  wait(job);
}

void SerialQueue::wait(const std::function<void()>& job) {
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

void SerialQueue::drain() {
  // Not checked (yet): owners' destructors and tests still drain their
  // queues on the main thread.
  wait([] {});
}

bool SerialQueue::drainFor(std::chrono::milliseconds limit) {
  VELTRANE_ASSERT_MAY_BLOCK();
  if (isCurrent()) return true;
  // Shared with the job, which may run after this wait has given up.
  auto ran = std::make_shared<std::promise<void>>();
  auto future = ran->get_future();
  async([ran] { ran->set_value(); });
  return future.wait_for(limit) == std::future_status::ready;
}

bool SerialQueue::isCurrent() const { return std::this_thread::get_id() == thread_.get_id(); }

void SerialQueue::run() {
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

}  // namespace veltrane
