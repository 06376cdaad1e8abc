#pragma once

// The benchmarks start the programs they time in a process group of their
// own (or a session, which leads one); this ends such a group.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

// SIGTERM to the group led by `pid`, SIGKILL to it once `pid` has not ended
// within `grace`, and SIGKILL again at the end for whatever of the group is
// left (the web engine's helpers). `pid` is reaped.
inline void endProcessGroup(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10)) {
  kill(-pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + grace;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(-pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid, SIGKILL);
}
