#include <gtest/gtest.h>
#include <fcntl.h>
#include <glib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include "runtime/awaitables.h"
#include "runtime/child_processes.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/task.h"
#include "support/allow_blocking_in_test.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

extern char** environ;

namespace veltrane {
namespace {

using namespace std::chrono_literals;

#ifndef NDEBUG
// Calls `call` from a main-loop callback and turns the loop until it has run.
void callFromTheLoop(const std::function<void()>& call) {
  bool called = false;
  postToMain([&] {
    call();
    called = true;
  });
  while (!called) g_main_context_iteration(nullptr, TRUE);
}

// What may block ends the program on the main thread while the loop runs a
// callback or the application runs, unless an allowance lives; a test's own
// body between turns of the loop, a queue's thread and any other thread may
// block. The lanes below own threads, so each death runs in a fresh copy of
// the program ("threadsafe"): a child forked from this process while one of
// them held a lock (the allocator's, a sanitizer's) could wait for ever.
TEST(BlockingDeathTest, ABlockingCallInTheMainLoopEndsTheProgramUnlessAllowed) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testing::TempHome home;
  const std::filesystem::path folder = home.path() / "files";
  const std::filesystem::path file = folder / "state.json";
  testing::writeTextFile(file, "{}");
  SerialLane queue("ai.veltrane.test-blocking");
  SerialLane worker("ai.veltrane.test-blocking-worker");
  struct Case {
    const char* name;
    std::function<void()> call;
  };
  const Case cases[] = {
      {"sync", [&] { queue.sync([] {}); }},
      {"readFile", [&] { (void)readFile(file); }},
      {"writeFileAtomically", [&] { writeFileAtomically(file, "{}", 0600); }},
      {"makeFolders", [&] { makeFolders(folder / "inner", 0700); }},
      {"removeStaleTemporaries", [&] { removeStaleTemporaries(file); }},
      {"moveAsideUnreadable", [&] { (void)moveAsideUnreadable(folder / "absent.json", "absent"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = std::string(c.name) + " may block and was called on the main thread";
    EXPECT_DEATH(callFromTheLoop(c.call), message);
    {
      ApplicationRun running;
      EXPECT_DEATH(c.call(), message);
      AllowBlockingForQuit quitting;
      c.call();
    }
    {
      AllowBlockingForQuit quitting;
      callFromTheLoop(c.call);
    }
    {
      testing::AllowBlockingInTest blocking;
      callFromTheLoop(c.call);
    }
    EXPECT_DEATH(callFromTheLoop(c.call), "may block") << "the allowances end with their scope";
    c.call();
    std::thread(c.call).join();
    auto onTheQueue = [&]() -> Task<void> { co_await runOn(worker, c.call); };
    testing::runTask(onTheQueue());
  }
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
