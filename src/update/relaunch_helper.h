#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane {

// The relaunch helper's script: wait, polling every 0.1 s, until the process
// $1 has gone, then start the program $2 detached, its output to nowhere.
extern const char* const kRelaunchHelperScript;

// Starts the helper in a session of its own for process `pid` and the
// installed copy's program; true when it was started. Not waited for.
bool startRelaunchHelper(pid_t pid, const std::filesystem::path& program);

// The helper for this process; when it cannot start, logs why and starts
// `program` at once. True when either started.
bool relaunchAfterExit(const std::filesystem::path& program);

// Starts `program` with `arguments` detached, in a session of its own, from
// "/", with its input and output on the null device; true when started.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace veltrane
