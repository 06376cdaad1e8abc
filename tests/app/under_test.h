#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane::testing {

// The application as the tests start it: the real program with a test hook
// for the site's address.
inline const std::string kUnderTest = std::string(VELTRANE_BINARY_DIR) + "/bin/veltrane_under_test";

// Starts the program under test with `arguments`, both of its outputs going
// into `log`; the caller waits for it.
inline pid_t startUnderTest(const std::filesystem::path& log, const std::vector<std::string>& arguments = {}) {
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(fd, 1);
    dup2(fd, 2);
    std::vector<char*> argv{const_cast<char*>(kUnderTest.c_str())};
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  return pid;
}

}  // namespace veltrane::testing
