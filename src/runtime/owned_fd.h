#pragma once

#include <unistd.h>

#include <utility>

namespace veltrane {

// One open file descriptor with one owner: closed exactly once, when the
// owner goes or `reset` replaces it, unless `release` hands it on first.
// Move-only, so two owners never close the same number (which, once reused,
// would close someone else's file).
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.release()) {}
  OwnedFd& operator=(OwnedFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  explicit operator bool() const { return valid(); }

  // Gives up ownership: the caller closes what is returned.
  int release() { return std::exchange(fd_, -1); }
  // Closes what is held, then holds `fd`. close's result is not looked at:
  // on Linux the descriptor is gone either way, and retrying could close a
  // number another thread has just been given.
  void reset(int fd = -1) {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }

 private:
  int fd_ = -1;
};

}  // namespace veltrane
