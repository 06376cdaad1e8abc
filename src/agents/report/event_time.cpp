/*
 * Converts between Date values and the UTC text form of trace times with plain integer calendar
 * arithmetic. format splits milliseconds into whole days and the time within the day, then turns
 * the days into a civil date. parse checks the fixed layout field by field, validates the date,
 * applies any offset and turns the civil date back into days. Both directions share day-count
 * helpers that use a year starting on March 1, so the leap day falls last.
 */
#include "agents/report/event_time.h"

#include <cstdint>
#include <cstdio>

namespace veltrane {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's method),
// so no time zone or locale of the process is involved.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months of the previous year, so a leap day is the last day of
  // its year; for 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306, and the result is 0.
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year: the shifted months add 153 days per five months, so January
  // (shifted index 10) starts at day (1530 + 2) / 5 = 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Floors toward minus infinity for days before the era start, so the day of era stays within
  // 0..146096.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  // Shifted months 10 and 11 are January and February, which belong to the next calendar year,
  // hence the year bump that follows.
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : days[m - 1];
}

// Reads exactly count ASCII digits starting at at into out. It returns false when the text is too
// short or any character is not 0-9, and out stays untouched then. No sign is accepted, so the
// value is never negative.
bool digits(std::string_view text, size_t at, size_t count, int& out) {
  if (at + count > text.size()) return false;
  int value = 0;
  for (size_t i = at; i < at + count; ++i) {
    char c = text[i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  out = value;
  return true;
}

}  // namespace

std::string EventTimeFormatter::format(Date date) const {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(date.time_since_epoch()).count();
  // Floor division, so times before 1970 land on the previous day: ms = -1 gives days = -1 and
  // inDay = 86399999, printed as 1969-12-31T23:59:59.999Z.
  int64_t days = ms >= 0 ? ms / 86400000 : -((-ms + 86399999) / 86400000);
  int64_t inDay = ms - days * 86400000;
  int64_t year;
  unsigned month, day;
  civilFromDays(days, year, month, day);
  char text[96];  // room for any values the types can hold, not only sensible dates
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<long long>(year), month, day,
                static_cast<int>(inDay / 3600000), static_cast<int>(inDay / 60000 % 60),
                static_cast<int>(inDay / 1000 % 60), static_cast<int>(inDay % 1000));
  return text;
}

std::optional<Date> EventTimeFormatter::parse(std::string_view t) const {
  int year, month, day, hour, minute, second;
  // The four-digit year is read before the length check because digits checks its own bounds; once
  // the size is at least 20, every fixed index up to the dot is in range.
  if (!digits(t, 0, 4, year) || t.size() < 20 || t[4] != '-' || !digits(t, 5, 2, month) || t[7] != '-' ||
      !digits(t, 8, 2, day) || t[10] != 'T' || !digits(t, 11, 2, hour) || t[13] != ':' ||
      !digits(t, 14, 2, minute) || t[16] != ':' || !digits(t, 17, 2, second) || t[19] != '.')
    return std::nullopt;
  // The month is checked first, so daysInMonth only indexes its table with 1..12; 2023-02-29 is
  // rejected and 2024-02-29 accepted.
  if (month < 1 || month > 12 || day < 1 || static_cast<unsigned>(day) > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59)
    return std::nullopt;
  size_t at = 20;
  int64_t nanos = 0;
  int fractionDigits = 0;
  while (at < t.size() && t[at] >= '0' && t[at] <= '9') {
    if (++fractionDigits > 9) return std::nullopt;
    nanos = nanos * 10 + (t[at] - '0');
    ++at;
  }
  if (fractionDigits == 0) return std::nullopt;
  // Pads the fraction to nine digits: ".25" reads as 25 and becomes 250000000 ns.
  for (int i = fractionDigits; i < 9; ++i) nanos *= 10;
  int offsetMinutes = 0;
  // "Z" must be the last character; an offset must take exactly six characters and end the text.
  if (at + 1 == t.size() && t[at] == 'Z') {
    // UTC
  } else if (at + 6 == t.size() && (t[at] == '+' || t[at] == '-') && t[at + 3] == ':') {
    int oh, om;
    if (!digits(t, at + 1, 2, oh) || !digits(t, at + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offsetMinutes = (oh * 60 + om) * (t[at] == '-' ? -1 : 1);
  } else {
    return std::nullopt;
  }
  // The offset is subtracted to reach UTC: 10:00:00+02:00 gives 08:00:00 on the same day.
  int64_t seconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                    hour * 3600 + minute * 60 + second - offsetMinutes * 60;
  using namespace std::chrono;
  return Date(duration_cast<Date::duration>(std::chrono::seconds(seconds) + std::chrono::nanoseconds(nanos)));
}

const EventTimeFormatter& eventTimeFormatter() {
  // A function-local static, built once on first use even when callers arrive concurrently.
  static const EventTimeFormatter formatter;
  return formatter;
}

}  // namespace veltrane
