#pragma once

#include <optional>
#include <string>
#include <vector>

namespace veltrane {

// What the program answers on the terminal without starting the
// application: the usage for "--help" (or "-h"), the version for
// "--version". Empty when the application should start.
std::optional<std::string> terminalAnswer(const std::vector<std::string>& arguments);

}  // namespace veltrane
