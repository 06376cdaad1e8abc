#include "update/relaunch_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "runtime/clean_spawn.h"
#include "runtime/log.h"
#include "runtime/owned_fd.h"

extern char** environ;

namespace veltrane {

bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments) {
  SpawnActions actions;
  actions.nothingInherited().chdir("/");
  std::vector<std::string> argv{program.string()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (char** e = environ; e && *e; ++e) envp.emplace_back(*e);
  pid_t pid = 0;
  int rc = spawnClean(&pid, program.string(), std::move(argv), std::move(envp), actions, POSIX_SPAWN_SETSID);
  if (rc != 0) errno = rc;
  return rc == 0;
}

bool startRelaunchHelper(pid_t pid, const std::filesystem::path& program) {
  // A pidfd names the process itself: it becomes readable once the process
  // has exited, reaped or not, and a later process with the same number is
  // another one.
  OwnedFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (!pidfd) return false;
  OwnedFd null(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!null) {
    int saved = errno;
    pidfd.reset();
    errno = saved;
    return false;
  }
  // Everything the child needs is made before the fork: after it, in a
  // process with threads, the child may only make async-signal-safe calls.
  std::string path = program.string();
  std::vector<char*> argv{path.data(), nullptr};
  pid_t child = fork();
  if (child == 0) {
    setsid();
    struct sigaction plain {};
    plain.sa_handler = SIG_DFL;
    for (int s = 1; s < NSIG; ++s) sigaction(s, &plain, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    dup2(null.get(), 0);
    dup2(null.get(), 1);
    dup2(null.get(), 2);
    if (pidfd.get() != 3) dup2(pidfd.get(), 3);
    // Nothing of this process's stays open while it waits: a socket or lock
    // held here would outlive the process that owns it.
    syscall(SYS_close_range, 4u, ~0u, 0u);
    if (chdir("/") != 0) _exit(127);
    struct pollfd gone {3, POLLIN, 0};
    while (poll(&gone, 1, -1) < 0 && errno == EINTR) {
    }
    close(3);
    execve(path.c_str(), argv.data(), environ);
    _exit(127);
  }
  int saved = errno;
  pidfd.reset();
  null.reset();
  errno = saved;
  return child > 0;
}

bool relaunchAfterExit(const std::filesystem::path& program) {
  if (startRelaunchHelper(getpid(), program)) return true;
  log::error(std::string("Veltrane could not start its relaunch helper: ") + std::strerror(errno));
  return startDetached(program, {});
}

}  // namespace veltrane
