// The sweep that ends what a test started: agents run in sessions of their
// own, so nothing else ends them with the test's process.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

#include "support/main_loop_helpers.h"
#include "support/proc_file.h"
#include "support/process_sweep.h"
#include "support/temp_home.h"

extern char** environ;

namespace veltrane::testing {
namespace {

bool running(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// The process group, from /proc/<pid>/stat; 0 when it cannot be read.
pid_t groupOf(pid_t pid) {
  std::string stat = readProcFile("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  char state = '?';
  int parent = 0, group = 0;
  if (close == std::string::npos || std::sscanf(stat.c_str() + close + 1, " %c %d %d", &state, &parent, &group) != 3)
    return 0;
  return group;
}

pid_t spawnShell(const std::string& command, short flags) {
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, flags);
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
  int rc = posix_spawn(&pid, "/bin/sh", nullptr, &attributes, const_cast<char* const*>(argv), environ);
  posix_spawnattr_destroy(&attributes);
  return rc == 0 ? pid : -1;
}

pid_t readPid(const std::filesystem::path& file) {
  std::string text = readProcFile(file.string());
  return text.empty() ? -1 : static_cast<pid_t>(std::stol(text));
}

TEST(ProcessSweepTest, EndsAgentsInSessionsOfTheirOwnAndOrphansOfTheTestsHomeButNotItsOwnGroup) {
  TempHome home;
  // An agent as the engine starts one: a child in a session of its own,
  // with a child of its own in that session.
  pid_t agent = spawnShell("sleep 300 & echo $! > '" + (home.path() / "agent-child").string() + "'; wait",
                           POSIX_SPAWN_SETSID);
  // A process whose parent has gone: it now belongs to no one here, and
  // only its home tells it was the test's.
  pid_t parent = spawnShell("setsid sleep 300 </dev/null >/dev/null 2>&1 & echo $! > '" +
                                (home.path() / "orphan").string() + "'",
                            0);
  // One in the test's own group, as the web engine's processes are.
  pid_t sibling = spawnShell("exec sleep 300", 0);
  ASSERT_GT(agent, 0);
  ASSERT_GT(parent, 0);
  ASSERT_GT(sibling, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(parent, &status, 0), parent);
  ASSERT_TRUE(runUntil([&] { return readPid(home.path() / "agent-child") > 0 && readPid(home.path() / "orphan") > 0; }));
  pid_t agentChild = readPid(home.path() / "agent-child");
  pid_t orphan = readPid(home.path() / "orphan");
  // Its pid is known once forked, its session of its own only once setsid ran.
  ASSERT_TRUE(runUntil([&] { return running(orphan) && groupOf(orphan) == orphan; }));

  ProcessSweep(home.path().string()).endAll();

  for (pid_t pid : {agent, agentChild, orphan}) EXPECT_FALSE(running(pid)) << pid;
  EXPECT_TRUE(running(sibling));
  ::kill(sibling, SIGKILL);
  ::waitpid(sibling, &status, 0);
  ::waitpid(agent, &status, 0);
}

}  // namespace
}  // namespace veltrane::testing
