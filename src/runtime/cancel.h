#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <stdexcept>

namespace veltrane {

// Thrown by a cancelled sleep or wait, the way a cancelled task ends.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

// The cancellation flag of one task tree. The flag may be read from any
// thread; handlers are registered, removed and run on the main thread.
class CancelState {
 public:
  bool isCancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Sets the flag and runs every registered handler once.
  void cancel();

  // Runs `handler` on cancel; returns an id for `removeHandler`. When the
  // state is already cancelled the handler is not kept and 0 is returned.
  int addHandler(std::function<void()> handler);
  void removeHandler(int id);

 private:
  std::atomic<bool> cancelled_{false};
  std::map<int, std::function<void()>> handlers_;
  int nextId_ = 1;
};

using CancelStatePtr = std::shared_ptr<CancelState>;

}  // namespace veltrane
