// Starting the program again while it runs brings its main window up: back
// from minimized, or from behind another window, with the launcher's
// start-up notification. This test's X connection plays the window
// manager's part (there is none on the test display).
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/under_test.h"
#include "runtime/file_lock.h"
#include "support/main_loop_helpers.h"
#include "support/status_notifier_watcher_double.h"
#include "support/temp_home.h"
#include "support/test_server.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

template <class Predicate>
bool waitFor(Predicate&& done, std::chrono::seconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// Windows of other tests on the same display come and go while this one
// reads them: an error about a window gone meanwhile is no failure.
int ignoreErrors(Display*, XErrorEvent*) { return 0; }

// The program under test ends with the test, whatever way the test ends,
// so it cannot hold the application's bus name for the next one.
struct Running {
  pid_t pid = -1;
  ~Running() {
    if (pid > 0) testing::endUnderTest(pid);
  }
};

class WindowManagerSide {
 public:
  WindowManagerSide() : x(XOpenDisplay(nullptr)) { XSetErrorHandler(&ignoreErrors); }
  ~WindowManagerSide() {
    if (other) XDestroyWindow(x, other);
    if (x) XCloseDisplay(x);
  }

  std::string text(Window window, const char* property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::string out;
    if (XGetWindowProperty(x, window, XInternAtom(x, property, False), 0, 1024, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 8)
      out.assign(reinterpret_cast<char*>(data), count);
    if (data) XFree(data);
    return out;
  }
  std::optional<long> cardinal(Window window, const char* property) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    std::optional<long> out;
    if (XGetWindowProperty(x, window, XInternAtom(x, property, False), 0, 1, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) == Success &&
        data && format == 32 && count == 1)
      out = *reinterpret_cast<long*>(data);
    if (data) XFree(data);
    return out;
  }
  // The program's main window, a child of the root (no frames here).
  Window mainWindowOf(pid_t pid) {
    Window root = DefaultRootWindow(x), parent, *children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (XQueryTree(x, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count && !found; ++i)
        if (text(children[i], "WM_WINDOW_ROLE") == "VeltraneMainWindow" &&
            cardinal(children[i], "_NET_WM_PID") == std::optional<long>(pid))
          found = children[i];
      XFree(children);
    }
    return found;
  }
  bool viewable(Window window) {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(x, window, &attributes) && attributes.map_state == IsViewable;
  }
  // Whether `window` is stacked above `below`.
  bool above(Window window, Window below) {
    Window root = DefaultRootWindow(x), parent, *children = nullptr;
    unsigned count = 0;
    int at = -1, under = -1;
    if (XQueryTree(x, root, &root, &parent, &children, &count)) {
      for (unsigned i = 0; i < count; ++i) {
        if (children[i] == window) at = int(i);
        if (children[i] == below) under = int(i);
      }
      XFree(children);
    }
    return at >= 0 && under >= 0 && at > under;
  }
  // Minimizes as a window manager does: unmapped, iconic, hidden.
  void minimize(Window window) {
    XUnmapWindow(x, window);
    long state[2] = {3 /* IconicState */, 0};
    Atom wmState = XInternAtom(x, "WM_STATE", False);
    XChangeProperty(x, window, wmState, wmState, 32, PropModeReplace, reinterpret_cast<unsigned char*>(state), 2);
    long hidden = long(XInternAtom(x, "_NET_WM_STATE_HIDDEN", False));
    XChangeProperty(x, window, XInternAtom(x, "_NET_WM_STATE", False), XA_ATOM, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&hidden), 1);
    XSync(x, False);
  }
  // Another program's window over all of the screen.
  void cover() {
    other = XCreateSimpleWindow(x, DefaultRootWindow(x), 0, 0, 1280, 1024, 0, 0, 0);
    XMapRaised(x, other);
    XSync(x, False);
  }

  Display* x = nullptr;
  Window other = 0;
};

std::string readText(const std::filesystem::path& file) {
  std::ifstream in(file);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs a second start with the launcher's start-up id; gives its exit status.
int startAgain(const std::filesystem::path& log, const std::string& startupId,
               const std::vector<std::string>& arguments = {}) {
  setenv("DESKTOP_STARTUP_ID", startupId.c_str(), 1);
  pid_t second = testing::startUnderTest(log, arguments);
  unsetenv("DESKTOP_STARTUP_ID");
  int status = 0;
  if (!waitFor([&] { return waitpid(second, &status, WNOHANG) == second; })) {
    testing::endUnderTest(second);
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(SecondStart, BringsTheMainWindowBackFromMinimizedOrFromBehind) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  WindowManagerSide wm;
  ASSERT_TRUE(wm.x);
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  auto log = home.path() / "veltrane.log";
  Running program{testing::startUnderTest(log)};
  pid_t pid = program.pid;
  Window main = 0;
  ASSERT_TRUE(waitFor([&] { return (main = wm.mainWindowOf(pid)) != 0 && wm.viewable(main); })) << readText(log);
  ASSERT_TRUE(waitFor([&] { return readText(log).find("Veltrane started the agents side.") != std::string::npos; }))
      << readText(log);

  // The running copy has had the agents' lock file open since its start:
  // from here on an open of it is the second copy's. One that hands over
  // never opens it, so it cannot hold the lock even for a moment, just as
  // a copy starting at the same time takes it for good. The kernel queues
  // the event at the open itself, so this needs no timing.
  int lockFileWatch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(lockFileWatch, 0);
  ASSERT_GE(inotify_add_watch(lockFileWatch, (home.dataHome() / "Veltrane" / "agents.lock").c_str(),
                              IN_OPEN | IN_ACCESS | IN_MODIFY | IN_ATTRIB | IN_CLOSE),
            0);
  wm.minimize(main);
  ASSERT_FALSE(wm.viewable(main));
  EXPECT_EQ(startAgain(home.path() / "second.log", "launcher-1_TIME4242"), 0) << readText(home.path() / "second.log");
  alignas(inotify_event) char events[4096];
  EXPECT_EQ(read(lockFileWatch, events, sizeof events), -1) << "the copy that handed over opened agents.lock";
  close(lockFileWatch);
  EXPECT_EQ(readText(home.path() / "second.log").find("agents.lock"), std::string::npos)
      << readText(home.path() / "second.log");
  EXPECT_TRUE(waitFor([&] { return wm.viewable(main); }, 10s)) << "the minimized window was not asked back";
  EXPECT_TRUE(waitFor([&] { return wm.text(main, "_NET_STARTUP_ID") == "launcher-1_TIME4242"; }, 10s))
      << "the window did not take the launcher's start-up id";
  EXPECT_EQ(wm.cardinal(main, "_NET_WM_USER_TIME"), std::optional<long>(4242));

  // Visible, but behind another program's window.
  wm.cover();
  ASSERT_TRUE(wm.above(wm.other, main));
  EXPECT_EQ(startAgain(home.path() / "third.log", "launcher-2_TIME4343"), 0);
  EXPECT_TRUE(waitFor([&] { return wm.above(main, wm.other); }, 10s)) << "the window stayed behind";

  // After "--" an argument that looks like an option is a link, handed
  // over like any other, with no usage error.
  EXPECT_EQ(startAgain(home.path() / "fourth.log", "launcher-3_TIME4444", {"--", "-x"}), 0)
      << readText(home.path() / "fourth.log");
  EXPECT_EQ(readText(home.path() / "fourth.log"), "");

  EXPECT_EQ(WEXITSTATUS(testing::endUnderTest(pid)), 0);
  program.pid = -1;
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

// A copy that starts while another holds the agents' folder (an updated copy
// started while the old one still quits) runs without its agents side until
// the lock is let go, then starts it as any start would, status item and
// all. The test holds the lock in the old copy's place, and lets go once the
// launch has gone to its end (the status item shows after the agents side's
// start was asked for) and several seconds have passed since the copy found
// the lock held, as the old copy's quit may take: the copy keeps trying for
// its whole wait, not only at first.
TEST(SecondStart, ACopyStartedWhileTheAgentsFolderIsHeldGetsItsAgentsSideOnceLetGo) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  testing::TempHome home;
  testing::WatcherDouble watcher;
  ASSERT_TRUE(testing::runUntil([&] { return watcher.owned; }));
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  const auto folder = home.dataHome() / "Veltrane";
  std::filesystem::create_directories(folder);
  std::optional<FileLock> oldCopy = FileLock::take(folder / "agents.lock");
  ASSERT_TRUE(oldCopy->taken()) << oldCopy->error();

  auto log = home.path() / "veltrane.log";
  auto logHas = [&](const std::string& line) { return readText(log).find(line) != std::string::npos; };
  Running program{testing::startUnderTest(log)};
  ASSERT_TRUE(testing::runUntil(
      [&] { return logHas("Veltrane runs without its agents side: another copy of Veltrane holds"); }, 30s))
      << readText(log);
  const auto letGoAt = std::chrono::steady_clock::now() + 3s;
  ASSERT_TRUE(testing::runUntil([&] { return watcher.registered(); }, 30s)) << readText(log);
  testing::runFor(std::chrono::duration_cast<std::chrono::milliseconds>(letGoAt - std::chrono::steady_clock::now()));
  EXPECT_FALSE(logHas("Veltrane started the agents side.")) << readText(log);
  ASSERT_FALSE(logHas("Veltrane stopped waiting for")) << readText(log);

  watcher.service.clear();
  oldCopy.reset();
  EXPECT_TRUE(testing::runUntil([&] { return logHas("Veltrane started the agents side."); }, 30s)) << readText(log);
  EXPECT_TRUE(logHas("Veltrane has the agents' folder now that the copy that held")) << readText(log);
  EXPECT_TRUE(testing::runUntil([&] { return watcher.registered(); }, 30s)) << "the status item did not show again";
  EXPECT_EQ(WEXITSTATUS(testing::endUnderTest(program.pid)), 0);
  program.pid = -1;
  EXPECT_TRUE(logHas("Veltrane stopped the agents side.")) << readText(log);
  EXPECT_FALSE(logHas("Veltrane stopped waiting for")) << readText(log);
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
}

}  // namespace
}  // namespace veltrane
