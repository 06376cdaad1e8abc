#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrane {

// posix_spawn's file actions, destroyed with their owner. The add calls copy
// the paths they are given.
class SpawnActions {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&actions_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;

  SpawnActions& open(int fd, const char* path, int flags, mode_t mode = 0) {
    posix_spawn_file_actions_addopen(&actions_, fd, path, flags, mode);
    return *this;
  }
  SpawnActions& dup2(int from, int to) {
    posix_spawn_file_actions_adddup2(&actions_, from, to);
    return *this;
  }
  SpawnActions& chdir(const char* folder) {
    posix_spawn_file_actions_addchdir_np(&actions_, folder);
    return *this;
  }
  SpawnActions& closeFrom(int lowest) {
    posix_spawn_file_actions_addclosefrom_np(&actions_, lowest);
    return *this;
  }
  // 0, 1 and 2 on /dev/null and nothing else open: a child that must not
  // hold anything of ours.
  SpawnActions& nothingInherited() {
    return open(0, "/dev/null", O_RDONLY).open(1, "/dev/null", O_WRONLY).open(2, "/dev/null", O_WRONLY).closeFrom(3);
  }

  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// posix_spawn of `executable` (never looked up in PATH) with `argv` (the
// program's name first) and `envp` ("NAME=value"), after `actions`, with an
// empty signal mask and every signal at its default action, so nothing the
// application blocks or ignores reaches the child. `extraFlags` joins the
// spawn flags (POSIX_SPAWN_SETSID for a detached agent). Returns
// posix_spawn's result.
int spawnClean(pid_t* pid, const std::string& executable, std::vector<std::string> argv,
               std::vector<std::string> envp, const posix_spawn_file_actions_t* actions, short extraFlags = 0);
inline int spawnClean(pid_t* pid, const std::string& executable, std::vector<std::string> argv,
                      std::vector<std::string> envp, const SpawnActions& actions, short extraFlags = 0) {
  return spawnClean(pid, executable, std::move(argv), std::move(envp), actions.get(), extraFlags);
}

}  // namespace veltrane
