#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace veltrane {

// Starts the relaunch helper for process `pid` (this process, in practice):
// a child in a session of its own that holds a pidfd of `pid`, waits until
// that process has ended (a zombie whose parent has not reaped it counts as
// ended, and a new process given the same pid does not count), then runs
// `program` detached, its output to nowhere. True when the helper started.
// Not waited for.
bool startRelaunchHelper(pid_t pid, const std::filesystem::path& program);

// The helper for this process; when it cannot start, logs why and starts
// `program` at once. True when either started.
bool relaunchAfterExit(const std::filesystem::path& program);

// Starts `program` with `arguments` detached, in a session of its own, from
// "/", with its input and output on the null device; true when started.
bool startDetached(const std::filesystem::path& program, const std::vector<std::string>& arguments);

}  // namespace veltrane
