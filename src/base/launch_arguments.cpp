#include "base/launch_arguments.h"

#include <algorithm>

namespace veltrane {
namespace {
// The arguments before any "--": after it nothing is an option.
std::vector<std::string>::const_iterator endOfOptions(const std::vector<std::string>& arguments) {
  return std::find(arguments.begin() + (arguments.empty() ? 0 : 1), arguments.end(), "--");
}

bool hasExactly(const std::vector<std::string>& arguments, const std::string& wanted) {
  if (arguments.size() < 2) return false;
  auto end = endOfOptions(arguments);
  return std::find(arguments.begin() + 1, end, wanted) != end;
}
}  // namespace

bool hasCheckUpdaterArgument(const std::vector<std::string>& arguments) {
  return hasExactly(arguments, "--check-updater");
}

bool hasLoginItemArgument(const std::vector<std::string>& arguments) { return hasExactly(arguments, kLoginItemArgument); }

std::vector<std::string> applicationArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.push_back(arguments.empty() ? std::string("veltrane") : arguments.front());
  if (arguments.empty()) return out;
  auto end = endOfOptions(arguments);
  for (auto it = arguments.begin() + 1; it != end; ++it)
    if (!it->starts_with("-")) out.push_back(*it);
  // After "--" every argument is a link, whatever it looks like. The
  // application object would take one that starts with "-" for an option
  // (and end on it); given as "./-x" it is the same relative path GLib
  // makes of any argument that is not an address.
  if (end != arguments.end())
    for (auto it = end + 1; it != arguments.end(); ++it) out.push_back(it->starts_with("-") ? "./" + *it : *it);
  return out;
}

}  // namespace veltrane
