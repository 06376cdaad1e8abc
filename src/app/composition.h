#pragma once

#include <string>
#include <vector>

namespace veltrane {

// Wires the real platform and services together and runs the application.
int runApplication(const std::vector<std::string>& arguments);

}  // namespace veltrane
