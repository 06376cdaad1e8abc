/*
 * Prepares, checks and swaps in an unpacked update beside the application folder.
 * makeStagingFolder creates a folder next to it with a hidden prefix derived from the folder's
 * name. checkStagedCopy confirms the unpacked copy's identifier and version, and that its program
 * runs and exits with 0 or 1. swapInStagedCopy then exchanges the two folders in one renameat2
 * call. removeUpdateLeftovers deletes anything with the same prefix, including the old copy that a
 * swap leaves under the staging name.
 */
#include "update/update_installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/child_processes.h"
#include "runtime/clean_spawn.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "runtime/owned_fd.h"
#include "update/app_folder.h"

// The process environment, passed whole to the check program.
extern char** environ;

namespace veltrane {
namespace {

std::string leftoverPrefix(const std::filesystem::path& appFolder) {
  // For "/opt/App" the prefix is ".App-update-".
  return "." + appFolder.filename().string() + "-update-";
}

}  // namespace

std::optional<std::filesystem::path> makeStagingFolder(const std::filesystem::path& appFolder) {
  VELTRANE_ASSERT_MAY_BLOCK();
  // Five tries at a fresh random name: a name already taken tries again, and any other mkdir error
  // gives up at once.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto folder = appFolder.parent_path() / (leftoverPrefix(appFolder) + shortRandomId());
    if (mkdir(folder.c_str(), 0755) == 0) return folder;
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

void removeUpdateLeftovers(const std::filesystem::path& appFolder) {
  VELTRANE_ASSERT_MAY_BLOCK();
  std::error_code ec;
  auto prefix = leftoverPrefix(appFolder);
  // A parent folder that cannot be listed yields no entries. Each removal's own error is ignored,
  // so one stuck leftover does not stop the others.
  for (const auto& entry : std::filesystem::directory_iterator(appFolder.parent_path(), ec)) {
    if (!entry.path().filename().string().starts_with(prefix)) continue;
    std::error_code removing;
    std::filesystem::remove_all(entry.path(), removing);
  }
}

Result<> checkStagedCopy(const std::filesystem::path& staged, const std::string& version,
                         std::chrono::milliseconds limit) {
  VELTRANE_ASSERT_MAY_BLOCK();
  auto info = readAppFolderInfo(staged);
  if (!info || info->identifier != std::string(kAppIdentifier))
    return Failure{"The update is not a Veltrane application folder."};
  if (info->version != version) return Failure{"The update holds build " + info->version + ", not " + version + "."};
  auto program = appFolderExecutable(staged);
  struct stat st {};
  if (stat(program.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || access(program.c_str(), X_OK) != 0)
    return Failure{"The update has no program."};
  // The copy must run at all (its libraries load) before it replaces this one.
  SpawnActions actions;
  actions.nothingInherited();
  std::vector<std::string> envp;
  // The environment is copied into strings because spawnClean takes its own vector.
  for (char** e = environ; e && *e; ++e) envp.emplace_back(*e);
  pid_t pid = 0;
  int rc = spawnClean(&pid, program.string(), {program.string(), "--check-updater"}, std::move(envp), actions,
                      POSIX_SPAWN_SETPGROUP);
  if (rc != 0) return Failure{"The update's program does not start."};
  int status = 0;
  switch (ChildProcesses::waitForExit(pid, limit, &status)) {
    case ChildProcesses::Waited::ended:
      break;
    case ChildProcesses::Waited::lost:
      return Failure{"The update's program does not start."};
    case ChildProcesses::Waited::timedOut:
      // Killed with whatever it started, and collected once it has gone.
      kill(-pid, SIGKILL);
      // The child is reaped later instead of being waited for here past `limit`.
      ChildProcesses::reapWhenEnded(pid);
      return Failure{"The update's program does not answer."};
  }
  // The self-check answers 0 or 1; anything else is a program that failed to run.
  if (!WIFEXITED(status) || WEXITSTATUS(status) > 1) return Failure{"The update's program does not start."};
  return {};
}

Result<> swapInStagedCopy(const std::filesystem::path& appFolder,
                          const std::filesystem::path& staged) {
  VELTRANE_ASSERT_MAY_BLOCK();
  // What was unpacked reaches the disk before it takes the old copy's place.
  if (OwnedFd folder(open(staged.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); folder) syncfs(folder.get());
  // RENAME_EXCHANGE needs both paths to exist and swaps them atomically, so appFolder is never
  // missing in between.
  if (renameat2(AT_FDCWD, staged.c_str(), AT_FDCWD, appFolder.c_str(), RENAME_EXCHANGE) != 0)
    return Failure{std::string("The update could not take the old copy's place: ") + std::strerror(errno)};
  return {};
}

}  // namespace veltrane
