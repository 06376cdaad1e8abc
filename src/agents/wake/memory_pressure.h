#pragma once

#include <optional>
#include <string>

namespace veltrane {

// Whether this computer is short of memory, from the kernel's pressure stall
// information where it exists, else from MemAvailable. A value that cannot
// be read counts as enough memory.
namespace MemoryPressure {

// Low when some task stalled on memory for more than 10% of the last 10 s
// ("some avg10" of /proc/pressure/memory).
inline constexpr double kStallPercent = 10.0;
// Low when less than 5% of the memory is available (no pressure file).
inline constexpr double kAvailablePercent = 5.0;

bool isLow();
// The rules on the files' texts; none when the text does not say.
std::optional<bool> lowFromPressure(const std::string& text);
std::optional<bool> lowFromMeminfo(const std::string& text);

}  // namespace MemoryPressure
}  // namespace veltrane
