#pragma once

#include <string>
#include <vector>

namespace veltrane {

// Wires the real platform and services together and runs the application.
int runApplication(const std::vector<std::string>& arguments);

// The program's entry once its identity is installed: the updater self-check
// for an exact "--check-updater" argument, else the application.
int programMain(const std::vector<std::string>& arguments);

}  // namespace veltrane
