/*
 * Tests that OwnedFd closes the descriptor it holds exactly once, however ownership moves, and
 * that spawnClean with nothingInherited and chdir keeps this process's descriptors and folder from
 * the child. Each check reads a descriptor's state from the far end of a socket pair, so a reused
 * number cannot pass for the closed one.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "runtime/clean_spawn.h"
#include "runtime/owned_fd.h"

namespace veltrane {
namespace {

// Two connected sockets: whether `near` is still open is seen from `far`,
// which cannot be fooled by the number being handed out again.
struct Pair {
  int near = -1;
  OwnedFd far;
  Pair() {
    int fds[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    near = fds[0];
    far.reset(fds[1]);
  }
  // A send on the far end succeeds only while near is open; MSG_NOSIGNAL makes a closed peer fail
  // the send instead of raising SIGPIPE and ending the test.
  bool nearIsOpen() const { return send(far.get(), "x", 1, MSG_NOSIGNAL) == 1; }
};

TEST(OwnedFd, ClosesWhatItOwnsExactlyOnceWhicheverWayOwnershipMoves) {
  struct Case {
    const char* what;
    // Given the two descriptors, does what the case says and returns the ones
    // it keeps for itself (closed by the test after the checks).
    std::function<std::vector<int>(int a, int b)> act;
    bool aOpen, bOpen;
  };
  const Case cases[] = {
      {"the owner goes", [](int a, int) { OwnedFd{a}; return std::vector<int>{}; }, false, true},
      {"moved, the first owner goes first",
       [](int a, int) {
         OwnedFd second;
         {
           OwnedFd first(a);
           second = std::move(first);
         }
         EXPECT_EQ(second.get(), a);
         return std::vector<int>{second.release()};
       },
       true, true},
      {"moved by construction, then both go",
       [](int a, int) {
         OwnedFd first(a);
         OwnedFd second(std::move(first));
         EXPECT_FALSE(first.valid());
         return std::vector<int>{};
       },
       false, true},
      {"released", [](int a, int) { return std::vector<int>{OwnedFd(a).release()}; }, true, true},
      {"reset onto another closes the first",
       [](int a, int b) {
         OwnedFd held(a);
         held.reset(b);
         return std::vector<int>{held.release()};
       },
       false, true},
      {"assigned another closes its own",
       [](int a, int b) {
         OwnedFd held(a);
         OwnedFd other(b);
         held = std::move(other);
         return std::vector<int>{held.release()};
       },
       false, true},
      {"assigned to itself keeps it",
       [](int a, int) {
         OwnedFd held(a);
         OwnedFd& same = held;
         // Moving an OwnedFd onto itself must leave the descriptor open, as this case's aOpen of
         // true checks.
         held = std::move(same);
         return std::vector<int>{held.release()};
       },
       true, true},
  };
  for (const auto& c : cases) {
    Pair a, b;
    auto kept = c.act(a.near, b.near);
    EXPECT_EQ(a.nearIsOpen(), c.aOpen) << c.what;
    EXPECT_EQ(b.nearIsOpen(), c.bOpen) << c.what;
    for (int fd : kept) close(fd);
    // b.near is closed here only when the case left it open and did not return it in kept, so no
    // descriptor is closed twice.
    if (c.bOpen && std::find(kept.begin(), kept.end(), b.near) == kept.end()) close(b.near);
  }
}

TEST(SpawnActions, TheChildGetsWhatTheActionsSayAndNothingElseOfOurs) {
  // Open in this process and inheritable: only the actions keep it from the child.
  Pair open;
  // Clearing the descriptor flags drops the FD_CLOEXEC that socketpair set, so only the spawn
  // actions can keep this descriptor from the child.
  ASSERT_EQ(fcntl(open.near, F_SETFD, 0), 0);
  // The script exits 0 only if the descriptor's number is absent in the child, its folder is /,
  // and reading a line from its input fails.
  std::string check = "test ! -e /proc/self/fd/" + std::to_string(open.near) +
                      " && test \"$(pwd)\" = / && ! read -r line";
  SpawnActions actions;
  actions.nothingInherited().chdir("/");
  pid_t pid = 0;
  ASSERT_EQ(spawnClean(&pid, "/bin/sh", {"sh", "-c", check}, {"PATH=/usr/bin:/bin"}, actions), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child saw our descriptor, another folder or something on its input";
  // The child's run must not close our own copy: near is still open here.
  EXPECT_TRUE(open.nearIsOpen());
  close(open.near);
}

}  // namespace
}  // namespace veltrane
