#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/app_helpers.h"

namespace veltrane {

// What the program answers on the terminal without starting the
// application: the usage for "--help" (or "-h"), the version for
// "--version" (before any "--"), with the name and version of `identity`.
// Empty when the application should start.
std::optional<std::string> terminalAnswer(const std::vector<std::string>& arguments, const AppIdentity& identity);

// The usage error for the first option this program does not know (before
// any "--"), worded as the desktop's option parser words it; empty when
// every option is known, or help or the version is asked for first.
std::optional<std::string> usageError(const std::vector<std::string>& arguments);

}  // namespace veltrane
