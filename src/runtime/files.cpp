/*
 * Disk helpers: atomic writes through a locked temporary file, removal of temporaries left by
 * killed writers, bounded reads of regular files, free-space checks, folder creation, moving
 * unreadable files aside and random ids. writeFileAtomically and removeStaleTemporaries agree
 * through flock on the temporary: a writer holds it from creation until the rename, and clean-up
 * removes only what it can lock. A test hook, guarded by one mutex, can make writes and space
 * checks act as they would on a full disk.
 */
#include "runtime/files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>

#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/owned_fd.h"

namespace veltrane {

namespace {

// Heap objects that are never deleted: their destructors never run, so they stay usable until the
// process ends.
std::mutex& fullDiskMutex = *new std::mutex;
FullDiskForTesting& fullDisk = *new FullDiskForTesting;

// Asks the test hook under the mutex; with no hook set, the disk never counts as full.
bool looksFull(const std::filesystem::path& path) {
  std::lock_guard lock(fullDiskMutex);
  return fullDisk.failing && fullDisk.failing(path);
}

}  // namespace

// Takes the same mutex as looksFull, so a check that is running sees either the old hook or the
// new one.
void setFullDiskForTesting(FullDiskForTesting full) {
  std::lock_guard lock(fullDiskMutex);
  fullDisk = std::move(full);
}

bool hasRoomFor(const std::filesystem::path& folder, std::uint64_t margin) {
  VELTRANE_ASSERT_MAY_BLOCK();
  struct statvfs vfs {};
  // A statvfs failure counts as room. Example: 4096-byte blocks with 4000 available give
  // 16,384,000 bytes, under the default margin of 16,777,216, so there is no room.
  bool room = !looksFull(folder) && (statvfs(folder.c_str(), &vfs) != 0 ||
                                     static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize >= margin);
  // Told once, until there is room again.
  static std::atomic<bool> full{false};
  // The static flag is shared by every folder: only a change from room to none logs the error, and
  // only the change back logs the recovery.
  if (!room && !full.exchange(true))
    log::error("The disk of " + folder.string() + " is nearly full; what would write there waits until it has room again.");
  if (room && full.exchange(false)) log::info("The disk of " + folder.string() + " has room again.");
  return room;
}

bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode, std::string* error) {
  VELTRANE_ASSERT_MAY_BLOCK();
  auto fail = [&](const std::string& what) {
    if (error) *error = what + ": " + std::strerror(errno);
    return false;
  };
  auto folder = path.parent_path();
  // mkostemp replaces the six X's; a path with no folder puts the temporary in the current one.
  const std::string model =
      (folder.empty() ? std::filesystem::path(".") : folder) / ("." + path.filename().string() + ".XXXXXX");
  std::string pattern;
  OwnedFd fd;
  // The lock is held until the file is in place: a clean-up (at another
  // start, or a load beside this save) sees it is being written. One that
  // came between the making and the lock has removed the new file, which
  // then has no name left: another is made, a bounded number of times.
  for (int tries = 0; tries < 16 && !fd; ++tries) {
    // mkostemp rewrites its buffer, so each try starts again from the model.
    pattern = model;
    fd = OwnedFd(mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd) return fail("cannot create a temporary file beside " + path.string());
    // A blocking lock: if a clean-up holds the new file locked, this waits until it lets go.
    flock(fd.get(), LOCK_EX);
    struct stat st {};
    // No links left means a clean-up unlinked it before the lock came; closing it lets the loop
    // try a new name.
    if (fstat(fd.get(), &st) == 0 && st.st_nlink == 0) fd.reset();
  }
  if (!fd) {
    errno = ENOENT;
    return fail("the temporary files beside " + path.string() + " were removed as they were made");
  }
  // Closes and unlinks the temporary while keeping the errno of the failed step, so the message
  // gives that cause and not one from close or unlink.
  auto abandon = [&](const std::string& what) {
    int saved = errno;
    fd.reset();
    if (!pattern.empty()) unlink(pattern.c_str());
    errno = saved;
    return fail(what);
  };
  if (fchmod(fd.get(), mode) != 0) return abandon("cannot set the mode of " + pattern);
  // The test hook fails here with ENOSPC after the temporary exists, so it is removed just as a
  // real failed write would remove it.
  if (looksFull(path)) {
    errno = ENOSPC;
    return abandon("cannot write " + pattern);
  }
  const char* p = data.data();
  size_t left = data.size();
  // write may take less than was asked; the loop moves on by what was written and retries on
  // EINTR.
  while (left > 0) {
    ssize_t n = write(fd.get(), p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return abandon("cannot write a temporary file beside " + path.string());
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  // Flushed before the rename, so the name is never given to contents that are still only in
  // memory.
  if (fsync(fd.get()) != 0) return abandon("cannot flush a temporary file beside " + path.string());
  // rename replaces any existing file in one step; the lock goes when `fd` closes on return.
  if (rename(pattern.c_str(), path.c_str()) != 0) return abandon("cannot move the new file onto " + path.string());
  // Flushed and in place: closing (when `fd` goes) gives nothing more to check.
  return true;
}

size_t removeStaleTemporaries(const std::filesystem::path& file) {
  VELTRANE_ASSERT_MAY_BLOCK();
  namespace fs = std::filesystem;
  // Example: for settings.json the candidates are ".settings.json." followed by six letters or
  // digits, as mkostemp makes them.
  const std::string prefix = "." + file.filename().string() + ".";
  fs::path folder = file.parent_path().empty() ? fs::path(".") : file.parent_path();
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return 0;
  size_t removed = 0;
  for (const auto& entry : it) {
    std::string name = entry.path().filename().string();
    if (name.size() != prefix.size() + 6 || !name.starts_with(prefix)) continue;
    if (!std::all_of(name.begin() + static_cast<long>(prefix.size()), name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }))
      continue;
    // O_NONBLOCK keeps the open from waiting on a FIFO of that name; O_NOFOLLOW skips links.
    OwnedFd fd(open(entry.path().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!fd) continue;
    struct stat st {};
    struct stat now {};
    // Removed only while locked here, and only the very file that was opened.
    bool stale = fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) && flock(fd.get(), LOCK_EX | LOCK_NB) == 0 &&
                 lstat(entry.path().c_str(), &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
    // It is unlinked while the lock is held here; a writer waiting on that lock then finds no
    // links and makes another file.
    if (stale && unlink(entry.path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::optional<std::string> readFile(const std::filesystem::path& path, size_t limit, ReadFailure* why) {
  VELTRANE_ASSERT_MAY_BLOCK();
  auto fail = [&](ReadFailure reason) -> std::optional<std::string> {
    if (why) *why = reason;
    return std::nullopt;
  };
  // O_NONBLOCK: opening a FIFO would otherwise wait for a writer for ever.
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  // Only ENOENT counts as missing; any other open error, permissions included, is unreadable.
  if (!fd) return fail(errno == ENOENT ? ReadFailure::missing : ReadFailure::unreadable);
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return fail(ReadFailure::unreadable);
  if (!S_ISREG(st.st_mode)) return fail(ReadFailure::notAFile);
  // Refused before any read when the size already passes the limit; the loop below still checks,
  // since the file may grow while it is read.
  if (st.st_size < 0 || static_cast<uintmax_t>(st.st_size) > limit) return fail(ReadFailure::tooLarge);
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    // One byte past the limit is enough to know a growing file is too large.
    size_t room = limit - std::min(limit, out.size()) + 1;
    // Example: a limit of 10 with 8 bytes held gives room 3; if all 3 arrive, the size is 11 and
    // the file is refused as too large.
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, room));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(ReadFailure::unreadable);
    }
    // 0 is the end of the file; the total may differ from the size fstat reported.
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) return fail(ReadFailure::tooLarge);
  }
  return out;
}

std::string describeReadFailure(ReadFailure why, size_t limit) {
  switch (why) {
    case ReadFailure::missing:
      return "it is missing";
    case ReadFailure::notAFile:
      return "it is not a regular file";
    case ReadFailure::tooLarge:
      // Example: 16,777,216 gives "larger than 16 MiB"; 1,500,000 is not a whole number of MiB and
      // is given in bytes.
      if (limit >= (1u << 20) && limit % (1u << 20) == 0) return "it is larger than " + std::to_string(limit >> 20) + " MiB";
      return "it is larger than " + std::to_string(limit) + " bytes";
    case ReadFailure::unreadable:
      break;
  }
  return "it cannot be read";
}

bool makeFolders(const std::filesystem::path& folder, mode_t mode) {
  VELTRANE_ASSERT_MAY_BLOCK();
  std::error_code ec;
  // A folder already there, or a link to one, is accepted as it is, and its mode is left
  // unchanged.
  if (std::filesystem::is_directory(folder, ec)) return true;
  // Parents are made first, each with 0755; the comparison with parent_path() stops the recursion
  // at the root.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (!makeFolders(folder.parent_path(), 0755)) return false;
  }
  // EEXIST is accepted in case another maker got there first; the final check then rejects
  // something at the name that is not a folder.
  if (mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return false;
  return std::filesystem::is_directory(folder, ec);
}

std::optional<std::filesystem::path> moveAsideUnreadable(const std::filesystem::path& file, const std::string& stem,
                                                         const std::string& extension) {
  VELTRANE_ASSERT_MAY_BLOCK();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto aside = file.parent_path() / (stem + ".unreadable-" + shortRandomId() + extension);
    // RENAME_NOREPLACE fails with EEXIST instead of overwriting; another random name is then
    // tried, five in all, while any other error gives up at once.
    if (renameat2(AT_FDCWD, file.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) == 0) return aside;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

namespace {
// getrandom may return fewer bytes than asked or be interrupted; the loop keeps asking until all
// `n` are filled.
void randomBytes(unsigned char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // the kernel's random source is missing: nothing safe to do
    }
    got += static_cast<size_t>(r);
  }
}
}  // namespace

std::string randomUUID() {
  unsigned char b[16];
  randomBytes(b, sizeof b);
  // Marks the bytes as a random (version 4) UUID and sets its variant bits.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the 8-4-4-4-12 grouping of 32 hexadecimal digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string shortRandomId() {
  // The first 8 characters come from the first four bytes, which are fully random and never
  // include a dash.
  std::string s = randomUUID().substr(0, 8);
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace veltrane
