/*
 * Ends the processes a test left running. A snapshot of /proc gives each live process's parent,
 * group and state. The test process's descendants are found by widening a set until it stops
 * growing, and processes whose environment names the folder are added to them. Each of their
 * groups outside the test's own is killed, and the call then waits up to 5 s for the kills to
 * land.
 */
#include "support/process_sweep.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>

#include "support/proc_file.h"

namespace veltrane::testing {
namespace {

struct ProcessInfo {
  pid_t parent = 0;
  pid_t group = 0;
  char state = '?';
};

// Parent, group and state from /proc/<pid>/stat (after the command's
// closing parenthesis, which may itself hold spaces and parentheses).
bool readStat(pid_t pid, ProcessInfo& info) {
  std::string text = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  // The command sits in parentheses and may hold spaces and parentheses itself, so the fields are
  // read after the last closing one.
  auto close = text.rfind(')');
  if (close == std::string::npos) return false;
  int parent = 0, group = 0;
  char state = '?';
  if (std::sscanf(text.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3) return false;
  info = {parent, group, state};
  return true;
}

std::vector<pid_t> allProcesses() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit entry names are processes; pid 1 is skipped.
    if (end && *end == '\0' && pid > 1) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

bool goneOrZombie(pid_t pid) {
  ProcessInfo info;
  // An unreadable stat counts as gone; state Z or X means the process has ended.
  return !readStat(pid, info) || info.state == 'Z' || info.state == 'X';
}

}  // namespace

int ProcessSweep::endAll() const {
  const pid_t self = ::getpid();
  const pid_t ownGroup = ::getpgrp();
  std::map<pid_t, ProcessInfo> processes;
  for (pid_t pid : allProcesses()) {
    ProcessInfo info;
    if (pid != self && readStat(pid, info) && info.state != 'Z') processes[pid] = info;
  }
  // This process's descendants, whatever group or session they made.
  std::set<pid_t> ours;
  // Repeats until a full pass adds nothing, since the map is ordered by pid and a child may come
  // before its parent.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, info] : processes)
      if (!ours.contains(pid) && (info.parent == self || ours.contains(info.parent))) grew = ours.insert(pid).second;
  }
  if (!folder_.empty()) {
    for (const auto& [pid, info] : processes) {
      if (ours.contains(pid)) continue;
      std::string environment = readProcFile("/proc/" + std::to_string(pid) + "/environ");
      std::string value = "=" + folder_;
      // The value must end at the folder, at a slash below it or at the entry's end, so a sibling
      // folder whose name merely starts the same way does not match.
      for (auto at = environment.find(value); at != std::string::npos; at = environment.find(value, at + 1)) {
        auto next = at + value.size();
        if (next == environment.size() || environment[next] == '/' || environment[next] == '\0') {
          ours.insert(pid);
          break;
        }
      }
    }
  }
  std::set<pid_t> groups;
  std::vector<pid_t> ended;
  for (pid_t pid : ours) {
    const ProcessInfo& info = processes[pid];
    // The test's own group and groups 0 and 1 are never signalled.
    if (info.group == ownGroup || info.group <= 1) continue;
    if (groups.insert(info.group).second) ::kill(-info.group, SIGKILL);
    ::kill(pid, SIGKILL);
    ended.push_back(pid);
  }
  // SIGKILL cannot be caught; what is left is a moment of the kernel's.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (pid_t pid : ended)
    while (!goneOrZombie(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return static_cast<int>(groups.size());
}

}  // namespace veltrane::testing
