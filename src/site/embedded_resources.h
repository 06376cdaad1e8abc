#pragma once

#include <optional>
#include <string_view>

namespace veltrane {

// Files of resources/ built into the program (the bridge scripts and the
// style sheet), by file name; none when the build carries no such file.
std::optional<std::string_view> embeddedResource(std::string_view name);

}  // namespace veltrane
