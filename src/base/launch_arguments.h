#pragma once

#include <string>
#include <vector>

namespace veltrane {

// The argument our autostart entry adds, so a launch at login can be told
// from one the user made.
inline constexpr const char* kLoginItemArgument = "--login-item";

// True when one argument after the program's name, before any "--", is
// exactly "--check-updater" (or our autostart argument).
bool hasCheckUpdaterArgument(const std::vector<std::string>& arguments);
bool hasLoginItemArgument(const std::vector<std::string>& arguments);

// What the application object is given: the program's name and the
// addresses to open. Options are ours alone (or unknown) and are left out,
// so that no option can stop the application from starting; every argument
// after "--" is an address.
std::vector<std::string> applicationArguments(const std::vector<std::string>& arguments);

}  // namespace veltrane
