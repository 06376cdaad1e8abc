#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "runtime/task.h"

namespace veltrane {

// Short command-line programs under a clean, fixed environment with a time
// limit (tool discovery, configuration, the process scan, background jobs),
// and the hand-off of a command to the user's terminal. Holds no state.
namespace AgentProcess {

struct Result {
  std::int32_t status = -1;  // the exit status, or -1: did not start or ran past its limit
  std::string output;        // standard output and error as UTF-8, or empty
};

using Environment = std::map<std::string, std::string>;

// The seven variables every short command and every agent process starts
// from: HOME, USER, LOGNAME, SHELL, LANG, TMPDIR and a fixed PATH. The PATH
// starts with `toolFolder` when given, so a tool installed as a script (for
// example one whose first line is "#!/usr/bin/env node") finds its
// interpreter beside it.
Environment cleanEnvironment(const std::optional<std::string>& toolFolder = std::nullopt);

// The user's home folder: HOME when it is an absolute path, else the
// password database's. The agents' own files and the HOME of every command
// are taken from here.
std::string homeFolder();

// The user's login shell from the password database, else "/bin/sh".
std::string loginShell();

// The fixed PATH, with `toolFolder` first when given.
std::string fixedPath(const std::optional<std::string>& toolFolder = std::nullopt);

// How long a command that ran past its limit has, after SIGTERM to its
// process group, before the group gets SIGKILL.
inline constexpr std::chrono::milliseconds kCommandKillDelay{2000};

// Runs `executable` (a full path, never looked up) with `arguments` in a
// process group of its own; blocks until it ends or `timeoutSeconds` pass
// (then its group is stopped, and nothing waits for it). Never throws.
Result runBlocking(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& cwd, double timeoutSeconds, bool keepOutput);

// The same on the commands' lane (commandPool: a bounded number at once,
// apart from the utility pool); cancelling the task does not shorten it.
Task<Result> run(std::string executable, std::vector<std::string> arguments, std::optional<std::string> cwd,
                 double timeoutSeconds, bool keepOutput);

// Opens `command` (executable first) in a new terminal window, in `folder`,
// with `environment` exported. The terminal is the one the desktop chose
// (xdg-terminal-exec, x-terminal-emulator), else the first found in PATH of
// the current desktop's own and then the other common ones. The script file
// is private to the user and deletes itself when it runs; it is removed at
// once when no terminal starts. Returns whether a terminal was asked to run it.
bool openInTerminal(const std::string& folder, const std::vector<std::string>& command,
                    const Environment& environment);

// The script that openInTerminal hands to the terminal.
std::string terminalScript(const std::string& folder, const std::vector<std::string>& command,
                           const Environment& environment);

// Single-quotes a word for the shell: it's -> 'it'\''s'.
std::string shellQuoted(const std::string& word);

// "export NAME=<quoted value>" per entry, in the map's order.
std::vector<std::string> exportLines(const Environment& environment);

}  // namespace AgentProcess
}  // namespace veltrane
