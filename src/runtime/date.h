#pragma once

#include <chrono>

namespace veltrane {

using Date = std::chrono::system_clock::time_point;

// State files keep dates as seconds since 2001-01-01 00:00:00 UTC.
inline constexpr double kReferenceDateUnixSeconds = 978307200.0;

double toReferenceSeconds(Date date);
Date fromReferenceSeconds(double seconds);
double secondsBetween(Date from, Date to);

}  // namespace veltrane
