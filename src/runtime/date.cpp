#include "runtime/date.h"

#include <algorithm>
#include <cmath>

namespace veltrane {

double toReferenceSeconds(Date date) {
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(date.time_since_epoch()).count();
  return static_cast<double>(micros) / 1e6 - kReferenceDateUnixSeconds;
}

Date fromReferenceSeconds(double seconds) {
  double unix = seconds + kReferenceDateUnixSeconds;
  // Keep nonsense from a damaged file inside what the clock can hold.
  if (!std::isfinite(unix)) unix = 0;
  unix = std::clamp(unix, -9e9, 9e9);  // what nanoseconds since 1970 can hold
  auto micros = static_cast<long long>(std::llround(unix * 1e6));
  return Date(std::chrono::duration_cast<Date::duration>(std::chrono::microseconds(micros)));
}

double secondsBetween(Date from, Date to) { return std::chrono::duration<double>(to - from).count(); }

}  // namespace veltrane
