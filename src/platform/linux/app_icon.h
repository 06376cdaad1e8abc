#pragma once

#include <string>

namespace veltrane::platform::linux_gtk {

// The application's icons in the hicolor theme: the full-colour one for
// windows, launchers and notifications, the one-colour one for the status area.
inline constexpr const char* kAppIconName = "ai.veltrane.app";
inline constexpr const char* kStatusIconName = "ai.veltrane.app-symbolic";

// The icon theme folder that came with this program: share/icons of the
// folder it runs from (an application folder, or the system's), else the
// source tree's resources/icons for a program run from its build tree.
// Empty when neither holds our icon.
std::string appIconFolder();

}  // namespace veltrane::platform::linux_gtk
