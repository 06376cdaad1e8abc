#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace veltrane {

// The self-contained application folder "Veltrane" that is installed and
// updated whole: its program at "bin/veltrane", what the program loads at run
// time under "share/veltrane", and "share/veltrane/app-info.ini", which says
// whose folder it is and which build it holds.
struct AppFolderInfo {
  // The application's identifier; none when the file does not give one.
  std::optional<std::string> identifier;
  // The build number ("0" when the file does not give one) and its short version.
  std::string version = "0";
  std::string shortVersion;
};

inline constexpr const char* kAppIdentifier = "ai.veltrane.app";

// The folder's name where it is installed, and the program and the info
// file within any application folder.
inline constexpr const char* kAppFolderName = "Veltrane";
std::filesystem::path appFolderExecutable(const std::filesystem::path& root);
std::filesystem::path appFolderInfoFile(const std::filesystem::path& root);

// What the folder's info file says; none when there is no readable file.
std::optional<AppFolderInfo> readAppFolderInfo(const std::filesystem::path& root);
std::string appFolderInfoText(const AppFolderInfo& info);

// The running program's path, taken on first use (before an update can
// move the folder it came from) and kept.
const std::filesystem::path& runningExecutable();

// The application folder `executable` runs from: the folder above its "bin"
// when that folder has an info file. None for the build tree.
std::optional<std::filesystem::path> appFolderOf(const std::filesystem::path& executable);

// A folder installed by the system's package manager, which updates it.
bool isSystemPackagePath(const std::filesystem::path& path);

// Build numbers compared as whole numbers within text, so "10" comes after
// "9"; negative, zero or positive like strcmp.
int compareVersions(const std::string& a, const std::string& b);

}  // namespace veltrane
