// The relaunch helper with real processes: an "old" process it waits for,
// and a program (a shell script) it starts once that process has gone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "runtime/files.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "update/relaunch_helper.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Waits up to `bound` for the read end of a pipe to see its end (every
// write end closed); true when it did.
bool seesEnd(int readEnd, std::chrono::milliseconds bound) {
  auto until = std::chrono::steady_clock::now() + bound;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{readEnd, POLLIN, 0};
    int ready = poll(&fd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char byte;
    ssize_t n = read(readEnd, &byte, 1);
    if (n == 0) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) return false;
  }
}

// The helper holds nothing of the process that starts it while it waits
// (a socket or a lock held there would outlive that process), and it starts
// the new program only once the old process has ended.
TEST(RelaunchHelper, WaitsForTheOldProcessToEndHoldingNoneOfItsDescriptors) {
  testing::TempHome home;
  pid_t old = fork();
  if (old == 0) {
    execl("/bin/sleep", "sleep", "600", static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(old, 0);
  // What the program finds of the old process when it starts: "R"/"S" while
  // it runs, "Z" once it has ended unreaped, "gone" once reaped.
  auto seen = home.path() / "seen";
  auto program = home.path() / "relaunched";
  testing::writeTextFile(program,
                         "#!/bin/sh\n"
                         "state=$(cut -d' ' -f3 /proc/" + std::to_string(old) + "/stat 2>/dev/null)\n"
                         "echo \"${state:-gone}\" > '" + seen.string() + ".part'\n"
                         "mv '" + seen.string() + ".part' '" + seen.string() + "'\n",
                         0700);

  // A descriptor of this process that a child would inherit: the helper must
  // not keep its write end open.
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  ASSERT_TRUE(startRelaunchHelper(old, program));
  close(ends[1]);
  bool released = seesEnd(ends[0], 30s);
  close(ends[0]);
  EXPECT_TRUE(released) << "the helper holds a descriptor of the process that started it";

  // It waits: nothing is started while the old process lives.
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(std::filesystem::exists(seen)) << "started before the old process ended: "
                                              << readFile(seen).value_or("");

  kill(old, SIGKILL);
  int status = 0;
  waitpid(old, &status, 0);
  ASSERT_TRUE(testing::runUntil([&] { return std::filesystem::exists(seen); }, 30s));
  auto state = readFile(seen).value_or("");
  EXPECT_TRUE(state == "Z\n" || state == "gone\n") << state;
}

}  // namespace
}  // namespace veltrane
