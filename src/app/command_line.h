#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/app_helpers.h"

namespace veltrane {

// What the program answers on the terminal without starting the
// application: the usage for "--help" (or "-h"), the version for
// "--version", with the name and version of `identity`. Empty when the
// application should start.
std::optional<std::string> terminalAnswer(const std::vector<std::string>& arguments, const AppIdentity& identity);

}  // namespace veltrane
