/*
 * Moves the application folder into an install target when it runs from anywhere else. needsMove
 * decides whether a move is due, install picks or makes the copy and writes its desktop entry, and
 * finish relaunches the copy and exits, or shows a one-time alert. installCopy first takes an
 * existing copy of this app that is not older, then a target whose program another process runs,
 * and only then copies. When it copies, targets already holding this identifier are tried first,
 * and any folder with another identifier is skipped. copyApp builds the copy in a hidden temporary
 * folder beside the target and moves it in with one renameat2 call.
 */
#include "update/move_to_applications.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <stdexcept>

#include "runtime/desktop_entry.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/xdg_folders.h"
#include "update/app_folder.h"
#include "update/relaunch_helper.h"

namespace veltrane {
namespace {

bool isWithin(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Purely lexical, with no symlinks resolved, and a folder is not within itself. For example,
  // /opt/X against /opt gives "X", so it is within; /optional/X gives "../optional/X", so it is
  // not.
  auto rel = path.lexically_normal().lexically_relative(folder.lexically_normal());
  return !rel.empty() && *rel.begin() != ".." && rel != ".";
}

}  // namespace

MoveToApplications MoveToApplications::standard(std::filesystem::path executable, std::string currentVersion) {
  MoveToApplications move;
  move.executable = std::move(executable);
  move.currentVersion = std::move(currentVersion);
  // The order here is the order installCopy tries the targets in when it copies.
  move.targets = {std::filesystem::path("/opt") / kAppFolderName, homeOrRoot() / "Applications" / kAppFolderName};
  move.desktopEntries = xdgBaseFolder(XdgBase::Data) / "applications";
  move.relaunch = relaunchAfterExit;
  move.otherPrograms = otherProcessPrograms;
  return move;
}

std::vector<std::filesystem::path> otherProcessPrograms() {
  std::vector<std::filesystem::path> programs;
  std::error_code ec;
  auto self = std::to_string(getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = entry.path().filename().string();
    // Skips non-numeric entries such as "self" and this process's own pid. A process whose exe
    // link cannot be read is left out.
    if (name.find_first_not_of("0123456789") != std::string::npos || name == self) continue;
    std::error_code link;
    auto program = std::filesystem::read_symlink(entry.path() / "exe", link);
    if (!link) programs.push_back(program);
  }
  return programs;
}

// The copy is attempted only when a move is due, and the result is then true only when finish has
// a copy to hand over to.
bool MoveToApplications::moveToApplications() { return needsMove() && finish(install()); }

bool MoveToApplications::needsMove() const {
  auto folder = appFolderOf(executable);
  // The build tree and a system package stay where they are.
  if (!folder || isSystemPackagePath(*folder)) return false;
  // Anywhere within a target's parent counts as installed, so /opt/Other/Veltrane under /opt is
  // not moved.
  for (const auto& target : targets)
    if (*folder == target || isWithin(*folder, target.parent_path())) return false;
  return true;
}

std::optional<std::filesystem::path> MoveToApplications::install() {
  auto folder = appFolderOf(executable);
  if (!folder) return std::nullopt;
  auto copy = installCopy(*folder);
  // The desktop entry is written only when a copy exists, whether freshly made or found.
  if (copy) writeDesktopEntry(*copy);
  return copy;
}

bool MoveToApplications::finish(const std::optional<std::filesystem::path>& copy) {
  // The caller goes on starting from the current place, and the user hears of it at most once.
  if (!copy) {
    showInstallFailureOnce();
    return false;
  }
  // Both callbacks are optional. With a copy, the result is true whatever relaunch returns.
  if (relaunch) relaunch(appFolderExecutable(*copy));
  if (exit) exit();
  return true;
}

bool MoveToApplications::hasOwnIdentifier(const std::filesystem::path& target) {
  auto info = readAppFolderInfo(target);
  std::optional<std::string> theirs = info ? info->identifier : std::nullopt;
  // Missing folder info or a missing identifier compares unequal, so such a folder counts as not
  // ours.
  return theirs == std::optional<std::string>(kAppIdentifier);
}

bool MoveToApplications::isOlderCopy(const std::filesystem::path& target) const {
  auto info = readAppFolderInfo(target);
  // Missing info counts as "0", as does an empty current version. With no info and current "1200",
  // "0" < "1200", so the folder counts as older.
  std::string theirs = info ? info->version : "0";
  std::string ours = currentVersion.empty() ? "0" : currentVersion;
  return compareVersions(theirs, ours) < 0;
}

std::optional<std::filesystem::path> MoveToApplications::runningCopy() const {
  if (!otherPrograms) return std::nullopt;
  for (const auto& program : otherPrograms())
    for (const auto& target : targets)
      if (program == appFolderExecutable(target)) return target;
  return std::nullopt;
}

std::optional<std::filesystem::path> MoveToApplications::installCopy(const std::filesystem::path& source) {
  // A copy of ours that is not older is used as it is.
  for (const auto& target : targets)
    if (hasOwnIdentifier(target) && !isOlderCopy(target)) return target;
  if (auto running = runningCopy()) return running;
  // Targets of ours come first, then the rest, each group keeping the order of targets.
  std::vector<std::filesystem::path> ordered;
  for (const auto& target : targets)
    if (hasOwnIdentifier(target)) ordered.push_back(target);
  for (const auto& target : targets)
    if (!hasOwnIdentifier(target)) ordered.push_back(target);
  for (const auto& target : ordered) {
    std::error_code ec;
    // symlink_status makes a dangling symlink count as present, so a link not shown to be ours is
    // skipped rather than written through.
    bool empty = !std::filesystem::exists(std::filesystem::symlink_status(target, ec));
    // Never over a folder that is not ours.
    if (!empty && !hasOwnIdentifier(target)) continue;
    try {
      copyApp(source, target);
      return target;
    } catch (const std::exception& e) {
      log::error("Veltrane could not install to " + target.string() + ": " + e.what());
    }
  }
  return std::nullopt;
}

void MoveToApplications::copyApp(const std::filesystem::path& source, const std::filesystem::path& target) {
  auto parent = target.parent_path();
  if (!makeFolders(parent, 0755)) throw std::runtime_error(std::string("cannot create the folder: ") + std::strerror(errno));
  // Placed in the target's own parent so both renameat2 paths share one folder. The random id
  // keeps parallel installs apart.
  auto temporary = parent / (".Veltrane-installing-" + randomUUID());
  // Removes the temporary path on every exit. After an exchange it holds the old copy, which goes
  // too; after a plain move nothing is left at that path.
  struct Cleanup {
    std::filesystem::path path;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } cleanup{temporary};
  // copy_symlinks copies links inside the folder as links instead of following them.
  std::filesystem::copy(source, temporary,
                        std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(target, ec))) {
    // One step: the target holds the old copy or the new one, never neither.
    if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0)
      throw std::runtime_error(std::string("cannot replace the folder: ") + std::strerror(errno));
  } else if (renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
    throw std::runtime_error(std::string("cannot move the copy into place: ") + std::strerror(errno));
  }
}

void MoveToApplications::writeDesktopEntry(const std::filesystem::path& copy) const {
  auto program = appFolderExecutable(copy);
  auto shipped = readFile(copy / "share" / "applications" / "ai.veltrane.app.desktop");
  std::string text;
  if (shipped) {
    // The shipped entry, started from the copy's own program.
    std::istringstream lines(*shipped);
    std::string line;
    while (std::getline(lines, line)) {
      if (line.starts_with("Exec=")) {
        auto codes = line.find(" %");
        // Field codes from the first " %" on are kept: "Exec=veltrane %u" becomes Exec= followed
        // by the copy's quoted program and " %u".
        line = "Exec=" + desktopExecArgument(program.string()) + (codes == std::string::npos ? "" : line.substr(codes));
      } else if (line.starts_with("TryExec=")) {
        line = "TryExec=" + desktopExecArgument(program.string());
      } else if (line.starts_with("Icon=")) {
        // The copy's icon is not in a folder the desktop searches: named by its path.
        auto icon = copy / "share" / "icons" / "hicolor" / "scalable" / "apps" / (line.substr(5) + ".svg");
        std::error_code missing;
        if (std::filesystem::exists(icon, missing)) line = "Icon=" + icon.string();
      }
      text += line + "\n";
    }
  } else {
    // Without a shipped entry, a minimal one still registers the program as handler of the
    // ai.veltrane.app URL scheme.
    text = "[Desktop Entry]\nType=Application\nName=Veltrane\nExec=" + desktopExecArgument(program.string()) +
           " %u\nMimeType=x-scheme-handler/ai.veltrane.app;\nTerminal=false\n";
  }
  std::string error;
  // Failure here is only logged, and the install still counts as done.
  if (!makeFolders(desktopEntries, 0755) ||
      !writeFileAtomically(desktopEntries / "ai.veltrane.app.desktop", text, 0644, &error))
    log::error("Veltrane could not write its desktop entry: " + error);
}

void MoveToApplications::showInstallFailureOnce() {
  // With no defaults nothing is stored or shown. The flag is set before the alert, so the alert
  // appears at most once even with no showAlert.
  if (!defaults || defaults->boolean("SelfInstallFailureShown").value_or(false)) return;
  defaults->setBool("SelfInstallFailureShown", true);
  if (showAlert)
    showAlert("Veltrane could not move itself to your applications folder",
              "It will keep working from where it is now. To install it, drag Veltrane into your applications folder.");
}

}  // namespace veltrane
