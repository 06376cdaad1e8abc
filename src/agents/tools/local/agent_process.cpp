#include "agents/tools/local/agent_process.h"

#include <fcntl.h>
#include <glib.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "runtime/clean_spawn.h"
#include "runtime/awaitables.h"
#include "runtime/child_processes.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "runtime/owned_fd.h"

namespace veltrane::AgentProcess {
namespace {

std::string envOr(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  return value && *value ? std::string(value) : fallback;
}

struct Account {
  std::string home;
  std::string name;
  std::string shell;
};

Account account() {
  Account a;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  a.home = homeFolder();
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found) {
    a.name = found->pw_name ? found->pw_name : "";
    a.shell = found->pw_shell ? found->pw_shell : "";
  }
  if (a.name.empty()) a.name = g_get_user_name();
  return a;
}

// Spawns with a clean signal state and only descriptors 0, 1 and 2.
int spawnProcess(pid_t* pid, const std::string& executable, std::vector<std::string> argv,
                 std::vector<std::string> envp, const std::optional<std::string>& cwd, int out,
                 short extraFlags = 0) {
  SpawnActions actions;
  actions.open(0, "/dev/null", O_RDONLY);
  if (out >= 0)
    actions.dup2(out, 1).dup2(out, 2);
  else
    actions.open(1, "/dev/null", O_WRONLY).dup2(1, 2);
  if (cwd) actions.chdir(cwd->c_str());
  actions.closeFrom(3);
  return spawnClean(pid, executable, std::move(argv), std::move(envp), actions, extraFlags);
}

// Read afresh each time: GLib remembers the first answer for the process.
std::string temporaryFolder() { return envOr("TMPDIR", "/tmp"); }

}  // namespace

std::string homeFolder() {
  // HOME as set for this program wins, as for every other program on Linux
  // (GLib and the agents themselves read it so); the password database
  // answers when it is unset or not an absolute path.
  const char* env = std::getenv("HOME");
  if (env && env[0] == '/') return env;
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  return g_get_home_dir();
}

std::string loginShell() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_shell &&
      found->pw_shell[0] == '/')
    return found->pw_shell;
  return "/bin/sh";
}

std::string fixedPath(const std::optional<std::string>& toolFolder) {
  std::string path;
  if (toolFolder && !toolFolder->empty()) path = *toolFolder + ":";
  path += "/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin:" + account().home + "/.local/bin";
  return path;
}

Environment cleanEnvironment(const std::optional<std::string>& toolFolder) {
  Account a = account();
  std::string loginShell = a.shell.empty() ? "/bin/sh" : a.shell;
  return {
      {"HOME", a.home},
      {"USER", a.name},
      {"LOGNAME", a.name},
      {"SHELL", envOr("SHELL", loginShell)},
      {"LANG", envOr("LANG", "en_US.UTF-8")},
      {"TMPDIR", temporaryFolder()},
      {"PATH", fixedPath(toolFolder)},
  };
}

Result runBlocking(const std::string& executable, const std::vector<std::string>& arguments,
                   const std::optional<std::string>& cwd, double timeoutSeconds, bool keepOutput) {
  VELTRANE_ASSERT_MAY_BLOCK();
  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (const auto& [k, v] : cleanEnvironment(std::filesystem::path(executable).parent_path().string()))
    envp.push_back(k + "=" + v);

  std::filesystem::path outputFile = std::filesystem::path(temporaryFolder()) / ("veltrane-agent-" + randomUUID());
  OwnedFd out;
  if (keepOutput) out.reset(open(outputFile.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));

  Result result;
  pid_t pid = 0;
  // A group of its own, so that a command that runs too long is stopped
  // with whatever it started.
  if (spawnProcess(&pid, executable, argv, envp, cwd, out.get(), POSIX_SPAWN_SETPGROUP) == 0) {
    int status = 0;
    auto limit = std::chrono::ceil<std::chrono::milliseconds>(std::chrono::duration<double>(std::max(0.0, timeoutSeconds)));
    ChildProcesses::Waited waited = ChildProcesses::waitForExit(pid, limit, &status);
    if (waited == ChildProcesses::Waited::timedOut) {
      ChildProcesses::stopGroup(pid, kCommandKillDelay);
    } else if (waited == ChildProcesses::Waited::ended) {
      result.status = WIFEXITED(status) ? WEXITSTATUS(status) : (WIFSIGNALED(status) ? WTERMSIG(status) : status);
      if (out) {
        auto text = readFile(outputFile);
        if (text && g_utf8_validate(text->data(), static_cast<gssize>(text->size()), nullptr))
          result.output = std::move(*text);
      }
    }
  }
  out.reset();
  unlink(outputFile.c_str());
  return result;
}

Task<Result> run(std::string executable, std::vector<std::string> arguments, std::optional<std::string> cwd,
                 double timeoutSeconds, bool keepOutput) {
  // On the commands' own lane: a command that hangs until its limit holds
  // up other commands at most, never the log reading of the utility pool.
  auto job = awaitCallback<Result>([executable = std::move(executable), arguments = std::move(arguments),
                                    cwd = std::move(cwd), timeoutSeconds, keepOutput](Resolver<Result> r) mutable {
    commandPool().post([=] { r.resolve(runBlocking(executable, arguments, cwd, timeoutSeconds, keepOutput)); });
  });
  co_return co_await job;
}

std::string shellQuoted(const std::string& word) {
  std::string out = "'";
  for (char c : word) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

std::vector<std::string> exportLines(const Environment& environment) {
  std::vector<std::string> lines;
  for (const auto& [name, value] : environment) lines.push_back("export " + name + "=" + shellQuoted(value));
  return lines;
}

std::string terminalScript(const std::string& folder, const std::vector<std::string>& command,
                           const Environment& environment) {
  std::string script = "#!/bin/sh\nrm -f \"$0\"\n";
  auto exports = exportLines(environment);
  for (size_t i = 0; i < exports.size(); ++i) script += (i ? "\n" : "") + exports[i];
  script += "\ncd " + shellQuoted(folder) + " || exit 1\nexec ";
  for (size_t i = 0; i < command.size(); ++i) script += (i ? " " : "") + shellQuoted(command[i]);
  return script + "\n";
}

namespace {

// A terminal and the flag after which it runs a program with its arguments
// (none: the program follows the terminal's name), with the desktop whose
// own terminal it is, as XDG_CURRENT_DESKTOP names it.
struct Terminal {
  const char* program;
  const char* flag;
  const char* desktop;
};

// The desktop's chosen terminal first (the XDG default terminal where the
// desktop keeps one, then Debian's alternative), then the current
// desktop's own terminals, then the other common ones.
std::vector<Terminal> terminalsInOrder() {
  static constexpr Terminal kChosen[] = {
      {"xdg-terminal-exec", nullptr, nullptr},
      {"x-terminal-emulator", "-e", nullptr},
  };
  static constexpr Terminal kCommon[] = {
      {"kgx", "--", "GNOME"},  // GNOME Console
      {"ptyxis", "--", "GNOME"},
      {"gnome-terminal", "--", "GNOME"},
      {"konsole", "-e", "KDE"},
      {"xfce4-terminal", "-x", "XFCE"},
      {"mate-terminal", "-x", "MATE"},
      {"qterminal", "-e", "LXQt"},
      {"lxterminal", "-e", "LXDE"},
      {"tilix", "-e", nullptr},
      {"terminator", "-x", nullptr},
      {"alacritty", "-e", nullptr},
      {"kitty", nullptr, nullptr},
      {"foot", nullptr, nullptr},
      {"xterm", "-e", nullptr},
  };
  std::vector<std::string> desktops;
  std::string current = envOr("XDG_CURRENT_DESKTOP", "");
  for (size_t start = 0; start < current.size();) {
    size_t end = std::min(current.find(':', start), current.size());
    desktops.push_back(current.substr(start, end - start));
    start = end + 1;
  }
  std::vector<Terminal> order(std::begin(kChosen), std::end(kChosen));
  auto ofThisDesktop = [&](const Terminal& t) {
    return t.desktop && std::find(desktops.begin(), desktops.end(), t.desktop) != desktops.end();
  };
  for (bool own : {true, false})
    for (const Terminal& t : kCommon)
      if (ofThisDesktop(t) == own) order.push_back(t);
  return order;
}

}  // namespace

bool openInTerminal(const std::string& folder, const std::vector<std::string>& command,
                    const Environment& environment) {
  auto script = std::filesystem::path(temporaryFolder()) / ("veltrane-" + randomUUID().substr(0, 8) + ".command");
  // Owner only: the script may carry a worker's key.
  if (!writeFileAtomically(script, terminalScript(folder, command, environment), 0700)) return false;

  for (const Terminal& t : terminalsInOrder()) {
    char* found = g_find_program_in_path(t.program);
    if (!found) continue;
    std::string program = found;
    g_free(found);
    std::vector<std::string> argv{program};
    if (t.flag) argv.push_back(t.flag);
    argv.push_back(script.string());
    std::vector<std::string> envp;
    for (char** e = environ; e && *e; ++e) envp.emplace_back(*e);
    pid_t pid = 0;
    // A session of its own: the terminal outlives the application and the
    // terminal it may have been started from.
    if (spawnProcess(&pid, program, argv, envp, std::nullopt, -1, POSIX_SPAWN_SETSID) == 0) {
      ChildProcesses::reapWhenEnded(pid);
      return true;
    }
  }
  unlink(script.c_str());
  return false;
}

}  // namespace veltrane::AgentProcess
