#pragma once

#include <chrono>
#include <functional>

namespace veltrane {

// A main-loop timer. Stopping it, or destroying it, guarantees the handler
// will not run again, so an owner may hold one as a plain member.
class Timer {
 public:
  Timer() = default;
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  void start(std::chrono::milliseconds interval, bool repeating, std::function<void()> handler);
  void stop();
  bool isActive() const { return source_ != 0; }

 private:
  static int fire(void* data);
  unsigned source_ = 0;
  bool repeating_ = false;
  std::function<void()> handler_;
};

}  // namespace veltrane
