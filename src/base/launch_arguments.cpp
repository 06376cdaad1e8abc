#include "base/launch_arguments.h"

#include <algorithm>

namespace veltrane {
namespace {
bool hasExactly(const std::vector<std::string>& arguments, const std::string& wanted) {
  return arguments.size() > 1 && std::find(arguments.begin() + 1, arguments.end(), wanted) != arguments.end();
}
}  // namespace

bool hasCheckUpdaterArgument(const std::vector<std::string>& arguments) {
  return hasExactly(arguments, "--check-updater");
}

bool hasLoginItemArgument(const std::vector<std::string>& arguments) { return hasExactly(arguments, kLoginItemArgument); }

std::vector<std::string> applicationArguments(const std::vector<std::string>& arguments) {
  std::vector<std::string> out;
  out.push_back(arguments.empty() ? std::string("veltrane") : arguments.front());
  for (size_t i = 1; i < arguments.size(); ++i)
    if (!arguments[i].starts_with("-")) out.push_back(arguments[i]);
  return out;
}

}  // namespace veltrane
