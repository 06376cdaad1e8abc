#pragma once

#include <string>
#include <vector>

namespace veltrane {

// One argument of a desktop entry's Exec line, quoted as the desktop entry
// rules ask and escaped once more for the key file's string value, so that
// a path with blanks, quotes or backslashes starts the program it names.
std::string desktopExecArgument(const std::string& argument);

// The arguments joined into an Exec value.
std::string desktopExecLine(const std::vector<std::string>& arguments);

}  // namespace veltrane
