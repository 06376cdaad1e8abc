#include "runtime/desktop_entry.h"

#include <string_view>

namespace veltrane {

std::string desktopExecArgument(const std::string& argument) {
  static constexpr std::string_view reserved = " \t\n\"'\\><~|&;$*?#()`";
  // First the Exec rules: quote when needed, with a backslash before the four
  // characters that need one inside quotes; "%" is a field code unless doubled.
  bool quote = argument.empty() || argument.find_first_of(reserved) != std::string::npos;
  std::string exec;
  if (quote) exec += '"';
  for (char c : argument) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) exec += '\\';
    if (c == '%') exec += '%';
    exec += c;
  }
  if (quote) exec += '"';
  // Then the key file's own escapes of a string value.
  std::string out;
  for (char c : exec) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out += c;
    }
  }
  return out;
}

std::string desktopExecLine(const std::vector<std::string>& arguments) {
  std::string line;
  for (const auto& argument : arguments) {
    if (!line.empty()) line += ' ';
    line += desktopExecArgument(argument);
  }
  return line;
}

}  // namespace veltrane
