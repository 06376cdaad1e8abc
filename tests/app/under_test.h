#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <string>
#include <vector>

#include "support/spawned_program.h"

namespace veltrane::testing {

// The application as the tests start it: the real program with a test hook
// for the site's address.
inline const std::string kUnderTest = std::string(VELTRANE_BINARY_DIR) + "/bin/veltrane_under_test";

// Starts the program under test with `arguments`, both of its outputs going
// into `log`; the caller waits for it.
inline pid_t startUnderTest(const std::filesystem::path& log, const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> argv{kUnderTest};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return startProgram(argv, environmentWith(), {log, log});
}

// Asks the program under test to quit (SIGTERM) and collects it; one that
// has not ended within `limit` is killed, so a hang at quit fails the test
// instead of holding it up for good. Gives waitpid's status.
inline int endUnderTest(pid_t pid, std::chrono::seconds limit = std::chrono::seconds(20)) {
  kill(pid, SIGTERM);
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return status;
}

}  // namespace veltrane::testing
