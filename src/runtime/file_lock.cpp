#include "runtime/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace veltrane {

FileLock FileLock::open(const std::filesystem::path& file) {
  FileLock lock;
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  // A lock needs no write access: a file already there in a folder that
  // cannot be written to is locked as it is.
  if (fd < 0 && (errno == EACCES || errno == EROFS)) fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    lock.error_ = errno;
    return lock;
  }
  lock.fd_.reset(fd);
  lock.outcome_ = Outcome::open;
  return lock;
}

FileLock::Outcome FileLock::lock() {
  if (outcome_ == Outcome::taken || !fd_) return outcome_;
  int result;
  do {
    result = ::flock(fd_.get(), LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    outcome_ = Outcome::taken;
  } else if (errno == EWOULDBLOCK) {
    outcome_ = Outcome::heldElsewhere;
  } else {
    error_ = errno;
    outcome_ = Outcome::unavailable;
    fd_.reset();
  }
  return outcome_;
}

void FileLock::unlock() {
  if (outcome_ != Outcome::taken) return;
  ::flock(fd_.get(), LOCK_UN);
  outcome_ = Outcome::open;
}

FileLock FileLock::take(const std::filesystem::path& file) {
  FileLock lock = open(file);
  if (lock.lock() != Outcome::taken) lock.fd_.reset();
  return lock;
}

}  // namespace veltrane
