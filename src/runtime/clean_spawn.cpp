/*
 * Starts a program through posix_spawn with a clean signal state; cStrings turns the by-value
 * argument and environment copies into the null-ended pointer arrays posix_spawn takes.
 */
#include "runtime/clean_spawn.h"

#include <signal.h>

namespace veltrane {
namespace {

// The pointers point into `strings`, which must outlive the result.
std::vector<char*> cStrings(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

int spawnClean(pid_t* pid, const std::string& executable, std::vector<std::string> argv,
               std::vector<std::string> envp, const posix_spawn_file_actions_t* actions, short extraFlags) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  // Without these two flags posix_spawn ignores the mask and the default set given above.
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extraFlags));
  auto args = cStrings(argv);
  auto env = cStrings(envp);
  int rc = posix_spawn(pid, executable.c_str(), actions, &attr, args.data(), env.data());
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace veltrane
