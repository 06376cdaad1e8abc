#pragma once

#include <future>

namespace veltrane::testing {

// Holds whatever waits on it (a job on a lane, a search on a pool) until
// opened; opened at the latest when it goes, so a failed test leaves no
// thread waiting.
class Gate {
 public:
  Gate() : opened_(promise_.get_future().share()) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;
  ~Gate() { open(); }

  void open() {
    if (!open_) promise_.set_value();
    open_ = true;
  }
  // For the held side: copyable, waits until the gate opens.
  std::shared_future<void> opened() const { return opened_; }

 private:
  std::promise<void> promise_;
  std::shared_future<void> opened_;
  bool open_ = false;
};

}  // namespace veltrane::testing
