#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "runtime/clean_spawn.h"

extern char** environ;

namespace veltrane::testing {

// This process's environment with `changes` made ("NAME" → value; an empty
// value removes the variable).
inline std::vector<std::string> environmentWith(const std::map<std::string, std::string>& changes = {}) {
  std::vector<std::string> out;
  for (char** entry = environ; *entry; ++entry) {
    std::string line = *entry;
    if (!changes.contains(line.substr(0, line.find('=')))) out.push_back(std::move(line));
  }
  for (const auto& [name, value] : changes)
    if (!value.empty()) out.push_back(name + "=" + value);
  return out;
}

// Where a started program's outputs go: unset, they are the test's own.
struct Outputs {
  std::filesystem::path out;
  std::filesystem::path err;  // the same file as `out` when equal
};

// Starts `argv[0]` (a path, not looked up) with `argv` and `environment`,
// its outputs into `outputs`. The tests' processes have threads (lanes, the
// stand-in server, GLib's), so nothing forks them: a forked child that
// needs a lock another thread held at the fork (the allocator's, a
// sanitizer's) would wait for ever before it got to exec. Returns the
// child's pid, or -1.
inline pid_t startProgram(const std::vector<std::string>& argv, std::vector<std::string> environment = environmentWith(),
                          const Outputs& outputs = {}) {
  SpawnActions actions;
  constexpr int kWrite = O_WRONLY | O_CREAT | O_TRUNC;
  if (!outputs.out.empty()) actions.open(STDOUT_FILENO, outputs.out.c_str(), kWrite, 0600);
  if (!outputs.err.empty()) {
    if (outputs.err == outputs.out)
      actions.dup2(STDOUT_FILENO, STDERR_FILENO);
    else
      actions.open(STDERR_FILENO, outputs.err.c_str(), kWrite, 0600);
  }
  pid_t pid = -1;
  if (spawnClean(&pid, argv.at(0), argv, std::move(environment), actions) != 0) return -1;
  return pid;
}

}  // namespace veltrane::testing
