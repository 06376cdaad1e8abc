#include "update/relaunch_helper.h"

#include <fcntl.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/clean_spawn.h"
#include "runtime/log.h"

extern char** environ;

namespace veltrane {

const char* const kRelaunchHelperScript =
    "while kill -0 \"$1\" 2>/dev/null; do sleep 0.1; done\n"
    "exec \"$2\" </dev/null >/dev/null 2>&1";

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawn_file_actions_addchdir_np(&actions, "/");
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (char** e = environ; e && *e; ++e) envp.emplace_back(*e);
  pid_t pid = 0;
  int rc = spawnClean(&pid, program.string(), std::move(argv), std::move(envp), &actions, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool startRelaunchHelper(pid_t pid, const std::filesystem::path& program) {
  return startDetached("/bin/sh", {"-c", kRelaunchHelperScript, "veltrane-relaunch", std::to_string(pid), program.string()});
}

bool relaunchAfterExit(const std::filesystem::path& program) {
  if (startRelaunchHelper(getpid(), program)) return true;
  log::error(std::string("Veltrane could not start its relaunch helper: ") + std::strerror(errno));
  return startDetached(program, {});
}

}  // namespace veltrane
