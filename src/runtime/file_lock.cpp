#include "runtime/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

namespace veltrane {

FileLock FileLock::take(const std::filesystem::path& file) {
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
  int result;
  do {
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result == 0) {
    lock.outcome_ = Outcome::taken;
  } else if (errno == EWOULDBLOCK) {
    lock.outcome_ = Outcome::heldElsewhere;
  } else {
    lock.error_ = errno;
  }
  if (!lock.taken()) lock.fd_.reset();
  return lock;
}

}  // namespace veltrane
