#pragma once

#include <sys/types.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"

namespace veltrane {

// Installing the application folder into an applications folder when it
// is started from anywhere else (the Downloads folder): a copy goes to the
// first usable candidate, its desktop entry is written, the relaunch helper
// starts the copy once this process has gone, and this process ends.
struct MoveToApplications {
  // The running program, and the build it is.
  std::filesystem::path executable;
  std::string currentVersion;
  // The places the copy may go, in order ("/opt/Veltrane", then
  // "~/Applications/Veltrane"); within the parent of the first one, or of
  // the second, counts as installed already.
  std::vector<std::filesystem::path> targets;
  // Where the copy's desktop entry goes ($XDG_DATA_HOME/applications).
  std::filesystem::path desktopEntries;
  platform::Defaults* defaults = nullptr;
  std::function<void(const std::string& message, const std::string& text)> showAlert;
  // Starts the installed copy's program once this process has gone.
  std::function<bool(const std::filesystem::path& program)> relaunch;
  // The programs other processes run (their /proc/<pid>/exe).
  std::function<std::vector<std::filesystem::path>()> otherPrograms;
  // Ends this process with status 0, from the main loop.
  std::function<void()> exit;

  // The standard candidates, entry folder and process list of this system.
  static MoveToApplications standard(std::filesystem::path executable, std::string currentVersion);

  // True when a copy elsewhere takes over and this process is about to end;
  // false when the application goes on starting from where it is. The same
  // in three steps, for a caller that copies off the main loop: whether a
  // move is due (quick), the copy (blocks; any thread), the outcome (main).
  bool moveToApplications();
  bool needsMove() const;
  std::optional<std::filesystem::path> install();
  bool finish(const std::optional<std::filesystem::path>& copy);

  // Helpers of the move.
  std::optional<std::filesystem::path> installCopy(const std::filesystem::path& source);
  bool isOlderCopy(const std::filesystem::path& target) const;
  static bool hasOwnIdentifier(const std::filesystem::path& target);
  std::optional<std::filesystem::path> runningCopy() const;
  // Copies `source` to `target` through a temporary ".Veltrane-installing-<id>"
  // folder beside it, replacing what is there in one step; throws on failure.
  static void copyApp(const std::filesystem::path& source, const std::filesystem::path& target);
  void writeDesktopEntry(const std::filesystem::path& copy) const;
  void showInstallFailureOnce();
};

// The programs that other processes of this user run, from /proc.
std::vector<std::filesystem::path> otherProcessPrograms();

}  // namespace veltrane
