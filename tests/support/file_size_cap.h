#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <utility>

namespace veltrane::testing {

// This process's own file size limit, so that its writes fail as on a full
// disk (unprivileged, and whatever the file system); lifted at the end.
// Child processes started meanwhile inherit it.
class FileSizeCap {
 public:
  explicit FileSizeCap(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    oldHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit cap{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &cap);
  }
  ~FileSizeCap() { lift(); }
  FileSizeCap(const FileSizeCap&) = delete;
  FileSizeCap& operator=(const FileSizeCap&) = delete;
  void lift() {
    if (std::exchange(lifted_, true)) return;
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit old_{};
  sighandler_t oldHandler_ = SIG_DFL;
  bool lifted_ = false;
};

}  // namespace veltrane::testing
