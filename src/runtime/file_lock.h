#pragma once

#include <filesystem>

#include "runtime/owned_fd.h"

namespace veltrane {

// An advisory lock (flock) on one file, held while this object lives and
// released with it, or by the kernel when the process ends however it
// ends. The descriptor is closed on exec, so a program started meanwhile
// never holds it on. The file may be opened first (which touches the disk)
// and locked later (which does not), as often as it takes.
class FileLock {
 public:
  enum class Outcome {
    taken,
    // Another open of the file (another process, as a rule) holds it.
    heldElsewhere,
    // The file could not be opened or locked; `error()` says why.
    unavailable,
    // Open, not locked (yet, or any more).
    open,
  };

  // Opens (making it, 0600, when missing) and locks `file` without waiting.
  // A link in its place is not followed. Only a lock taken keeps the file open.
  static FileLock take(const std::filesystem::path& file);
  // Opens `file` as `take` does, without locking it.
  static FileLock open(const std::filesystem::path& file);

  // Locks the open file without waiting, when it is not locked already:
  // one system call, no disk access. A lock held elsewhere leaves the file
  // open for another try; an error closes it.
  Outcome lock();
  // Lets go of the lock taken; the file stays open.
  void unlock();

  FileLock() = default;
  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;

  Outcome outcome() const { return outcome_; }
  bool taken() const { return outcome_ == Outcome::taken; }
  // The errno of an `unavailable` outcome.
  int error() const { return error_; }

 private:
  OwnedFd fd_;
  Outcome outcome_ = Outcome::unavailable;
  int error_ = 0;
};

}  // namespace veltrane
