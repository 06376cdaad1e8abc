#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <future>
#include <string>
#include <thread>

#include "runtime/child_processes.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

extern char** environ;

namespace veltrane {
namespace {

using namespace std::chrono_literals;

#ifndef NDEBUG
// A wait on the main thread ends the program in debug builds; the quit's
// allowance and any other thread may wait.
TEST(BlockingDeathTest, AWaitOnTheMainThreadEndsTheProgramUnlessTheQuitAllowsIt) {
  GTEST_FLAG_SET(death_test_style, "fast");
  SerialLane queue("ai.veltrane.test-blocking");
  EXPECT_DEATH(queue.sync([] {}), "sync may block and was called on the main thread");
  {
    AllowBlockingForQuit quitting;
    queue.sync([] {});
  }
  EXPECT_DEATH(queue.sync([] {}), "may block");
  std::thread([&] { queue.sync([] {}); }).join();
}
#endif

// The quit's bounded drain: a queue held up by a job that never ends in
// time gives up, and one that has run what was queued says so.
TEST(SerialLane, ABoundedDrainGivesUpOnAQueueThatIsHeldUp) {
  AllowBlockingForQuit quitting;
  SerialLane queue("ai.veltrane.test-drain");
  std::promise<void> release;
  auto released = release.get_future().share();
  bool ran = false;
  queue.async([released] { released.wait(); });
  queue.async([&ran] { ran = true; });
  EXPECT_FALSE(queue.drainFor(20ms));
  release.set_value();
  EXPECT_TRUE(queue.drainFor(60s));
  EXPECT_TRUE(ran);
}

pid_t spawnShell(const std::string& script, int input) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (input >= 0) posix_spawn_file_actions_adddup2(&actions, input, 0);
  std::string sh = "/bin/sh", c = "-c";
  char* argv[] = {sh.data(), c.data(), const_cast<char*>(script.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/bin/sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// A child's end is seen through its process descriptor: its status when it
// ends within the limit, a time-out (and the child left alone) when not, and
// "lost" once something else has collected it.
TEST(ChildProcesses, WaitForExitGivesTheStatusATimeOutOrLost) {
  AllowBlockingForQuit blocking;  // waits on the test's thread on purpose
  int status = 0;
  pid_t quick = spawnShell("exit 3", -1);
  ASSERT_GT(quick, 0);
  ASSERT_EQ(ChildProcesses::waitForExit(quick, 60s, &status), ChildProcesses::Waited::ended);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);

  int pipeFds[2];
  ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
  // Reads until its input closes: it ends only when the test lets it.
  pid_t waiting = spawnShell("cat >/dev/null; exit 4", pipeFds[0]);
  close(pipeFds[0]);
  ASSERT_GT(waiting, 0);
  EXPECT_EQ(ChildProcesses::waitForExit(waiting, 20ms, &status), ChildProcesses::Waited::timedOut);
  EXPECT_EQ(kill(waiting, 0), 0) << "a time-out leaves the child running";
  close(pipeFds[1]);
  ASSERT_EQ(ChildProcesses::waitForExit(waiting, 60s, &status), ChildProcesses::Waited::ended);
  EXPECT_EQ(WEXITSTATUS(status), 4);

  pid_t reaped = spawnShell("exit 0", -1);
  ASSERT_GT(reaped, 0);
  ASSERT_EQ(waitpid(reaped, &status, 0), reaped);
  EXPECT_EQ(ChildProcesses::waitForExit(reaped, 60s, &status), ChildProcesses::Waited::lost);
}

}  // namespace
}  // namespace veltrane
