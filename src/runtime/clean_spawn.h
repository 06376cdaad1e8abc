#pragma once

#include <spawn.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace veltrane {

// posix_spawn of `executable` (never looked up in PATH) with `argv` (the
// program's name first) and `envp` ("NAME=value"), after `actions`, with an
// empty signal mask and every signal at its default action, so nothing the
// application blocks or ignores reaches the child. `extraFlags` joins the
// spawn flags (POSIX_SPAWN_SETSID for a detached agent). Returns
// posix_spawn's result.
int spawnClean(pid_t* pid, const std::string& executable, std::vector<std::string> argv,
               std::vector<std::string> envp, const posix_spawn_file_actions_t* actions, short extraFlags = 0);

}  // namespace veltrane
