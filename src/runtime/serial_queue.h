#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace veltrane {

// A named queue of jobs run one after another, in the order given, on one
// worker thread of its own (state-file writes, an agent pipe's reader).
class SerialQueue {
 public:
  explicit SerialQueue(std::string label);
  ~SerialQueue();  // runs the jobs already queued, then stops the thread
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> job);
  // Runs `job` on the queue and waits for it; inline when already on it.
  void sync(const std::function<void()>& job);
  // Waits until every job queued before this call has run.
  void drain();
  // The same, for at most `limit` (the quit path's wait); returns whether
  // they have all run.
  bool drainFor(std::chrono::milliseconds limit);
  bool isCurrent() const;

 private:
  void run();
  void wait(const std::function<void()>& job);

  std::string label_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace veltrane
