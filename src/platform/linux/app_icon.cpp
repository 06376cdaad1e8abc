/*
 * Looks for the hicolor icon folder first two levels above the running program's resolved path,
 * then in the build-time resources folder, returning whichever holds the scalable icon, else
 * empty.
 */
#include "platform/linux/app_icon.h"

#include <filesystem>

namespace veltrane::platform::linux_gtk {

std::string appIconFolder() {
  const auto icon = std::filesystem::path("hicolor") / "scalable" / "apps" / (std::string(kAppIconName) + ".svg");
  std::error_code error;
  auto program = std::filesystem::read_symlink("/proc/self/exe", error);
  if (!error) {
    // A program at /usr/bin/app gives /usr/share/icons.
    auto installed = program.parent_path().parent_path() / "share" / "icons";
    if (std::filesystem::exists(installed / icon, error)) return installed.string();
  }
  auto source = std::filesystem::path(VELTRANE_RESOURCES_DIR) / "icons";
  if (std::filesystem::exists(source / icon, error)) return source.string();
  return {};
}

}  // namespace veltrane::platform::linux_gtk
