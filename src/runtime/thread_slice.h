#pragma once

#include <cstdint>

namespace veltrane {

// Asks the scheduler for a time slice of `nanoseconds` for the calling
// thread (0: the default slice), keeping its nice value. A thread that wakes
// for a moment at each event runs at once on a busy machine with a short
// slice, instead of waiting out a whole slice of what runs on the processor.
// Linux 6.12 and later take it with no privilege; elsewhere the call fails
// and nothing changes. Returns the slice in force afterwards, 0 when it
// cannot be read.
std::uint64_t askForSlice(std::uint64_t nanoseconds);

}  // namespace veltrane
