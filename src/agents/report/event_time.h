#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "runtime/date.h"

namespace veltrane {

// The one format of every time in a trace event, and of the times the
// agents write in their session logs: an internet date-time in UTC with
// fractional seconds, such as 2025-01-31T08:15:42.250Z.
class EventTimeFormatter {
 public:
  // Always UTC, three fractional digits (truncated) and "Z".
  std::string format(Date date) const;

  // Strict: "YYYY-MM-DDTHH:MM:SS", a "." with 1 to 9 digits, then "Z" or
  // an offset "+HH:MM" / "-HH:MM". Anything else (no fraction, spaces, a
  // date that does not exist) gives nothing.
  std::optional<Date> parse(std::string_view text) const;
};

// Shared and stateless, so any thread may use it.
const EventTimeFormatter& eventTimeFormatter();

}  // namespace veltrane
