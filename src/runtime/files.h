#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace veltrane {

// Every function here but the random ids works on the disk and may wait for
// it: call them on a queue (`runOn`), never from a main-loop callback; debug
// builds check it (VELTRANE_ASSERT_MAY_BLOCK, runtime/main_loop.h).

// Writes `data` to a temporary file in the destination's folder, gives it
// `mode`, flushes it to disk and renames it into place, so a reader sees the
// old file or the new one and never a part. The temporary file is locked
// (flock) until it is in place, so `removeStaleTemporaries` leaves it alone;
// one that clean-up removed before the lock was taken is made again. Returns
// false (with `error` set when given) and leaves no temporary file behind on
// failure.
bool writeFileAtomically(const std::filesystem::path& path, std::string_view data, mode_t mode,
                         std::string* error = nullptr);

// Whether the disk under `folder` has room for what an agent writes there
// next: at least `margin` bytes free to unprivileged writers. A folder that
// cannot be looked at counts as having room (its writes tell then).
inline constexpr std::uint64_t kOutputRoomMargin = 16u << 20;
bool hasRoomFor(const std::filesystem::path& folder, std::uint64_t margin = kOutputRoomMargin);

// Tests: makes the disk look full. While `failing` says so for a path,
// writeFileAtomically fails there as a full disk fails it (ENOSPC), and
// hasRoomFor says no for a folder. Empty: the disk as it is.
struct FullDiskForTesting {
  std::function<bool(const std::filesystem::path& file)> failing;
};
void setFullDiskForTesting(FullDiskForTesting full);

// Removes what writes of `file` by `writeFileAtomically` left behind when
// the process was killed mid-write: files named "." + its name + "." and six
// letters or digits beside it, regular, and not locked by a write still
// going on. Returns how many were removed. Meant for the start, off the main
// loop, on the queue that writes `file`.
size_t removeStaleTemporaries(const std::filesystem::path& file);

// Why `readFile` gave nothing.
enum class ReadFailure {
  missing,     // nothing at the path
  notAFile,    // a folder, a FIFO, a device...: never read, it could hang or never end
  tooLarge,    // more bytes than the reader's limit
  unreadable,  // there, but open or read failed
};

// Enough for any settings or state file this application reads; a reader
// that expects more (or much less) says so.
inline constexpr size_t kReadFileLimit = 16u << 20;

// The whole file, or nothing (with the reason in `why` when given). Only a
// regular file is read (opened without waiting, so a FIFO cannot hold the
// caller), and only up to `limit` bytes: a larger one is refused, not cut.
std::optional<std::string> readFile(const std::filesystem::path& path, size_t limit = kReadFileLimit,
                                    ReadFailure* why = nullptr);

// "is not a regular file" and the like, for log lines about `file`.
std::string describeReadFailure(ReadFailure why, size_t limit = kReadFileLimit);

// Creates `folder` and its missing parents; a folder made here gets `mode`.
bool makeFolders(const std::filesystem::path& folder, mode_t mode);

// Moves a file this version cannot read out of the way, to
// "<stem>.unreadable-<8 random characters><extension>" beside it and never
// over another file, so a new file written in its place costs nothing it
// held. Returns where it went, or nothing when it could not be moved.
std::optional<std::filesystem::path> moveAsideUnreadable(const std::filesystem::path& file, const std::string& stem,
                                                         const std::string& extension = ".json");

// 8 lower-case hexadecimal characters of a fresh random UUID, and a whole
// UUID in its usual upper-case form with dashes.
std::string shortRandomId();
std::string randomUUID();

}  // namespace veltrane
