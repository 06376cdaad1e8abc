#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <vector>

namespace veltrane {

// A process known by its id and its start time, so that a later look does
// not take another program that got the same id for it.
struct ProcessMark {
  std::int32_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot (/proc/<pid>/stat)

  static std::optional<ProcessMark> of(std::int32_t pid);
  // The same process still runs (a zombie counts as ended).
  bool runs() const;

  // Waits until every marked process has ended, at most `deadline`, then
  // kills the process groups of those still running and waits a little for
  // them to go. Blocks the calling thread: for the moment of quitting.
  static void awaitExit(const std::vector<ProcessMark>& marks, std::chrono::milliseconds deadline);
};

}  // namespace veltrane
