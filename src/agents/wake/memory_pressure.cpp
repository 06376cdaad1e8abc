/*
 * Judges memory shortage in two steps: isLow parses the pressure file's text first and reads
 * /proc/meminfo only when that file is missing or says nothing; both parsers work on text alone.
 */
#include "agents/wake/memory_pressure.h"

#include <fstream>
#include <sstream>

namespace veltrane::MemoryPressure {
namespace {

std::optional<std::string> slurp(const char* path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace

std::optional<bool> lowFromPressure(const std::string& text) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (!line.starts_with("some ")) continue;
    auto at = line.find("avg10=");
    if (at == std::string::npos) return std::nullopt;
    try {
      // The offset 6 skips "avg10="; "some avg10=12.50 avg60=..." parses as 12.5, above 10, so
      // low.
      return std::stod(line.substr(at + 6)) > kStallPercent;
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

std::optional<bool> lowFromMeminfo(const std::string& text) {
  std::istringstream lines(text);
  std::string name;
  double total = -1, available = -1;
  // Each line is a name, a number, then a unit that getline drops; MemAvailable 600000 of MemTotal
  // 16000000 is 3.75%, under 5, so low.
  while (lines >> name) {
    double value = 0;
    if (!(lines >> value)) break;
    if (name == "MemTotal:") total = value;
    if (name == "MemAvailable:") available = value;
    std::string rest;
    std::getline(lines, rest);
  }
  // A missing field or a zero total gives none, so nothing is divided by zero.
  if (total <= 0 || available < 0) return std::nullopt;
  return available * 100.0 / total < kAvailablePercent;
}

bool isLow() {
  if (auto text = slurp("/proc/pressure/memory"))
    if (auto low = lowFromPressure(*text)) return *low;
  if (auto text = slurp("/proc/meminfo"))
    if (auto low = lowFromMeminfo(*text)) return *low;
  return false;
}

}  // namespace veltrane::MemoryPressure
