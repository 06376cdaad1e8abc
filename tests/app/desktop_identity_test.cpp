// The application as the desktop meets it: the installed icons, desktop
// entries and AppStream description (checked with the desktop's own
// validators), the names and icons its status item and notifications carry
// over D-Bus, and the answers it gives on the terminal.
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <thread>

#include "notify/notification_service_double.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "runtime/files.h"
#include "app/under_test.h"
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
const std::string kBinary = std::string(VELTRANE_BINARY_DIR) + "/bin/veltrane";

struct Ran {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs a program to its end with `environment` changes (an empty value
// removes the variable), collecting both outputs through files.
Ran runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& environment = {}) {
  testing::TempHome scratch;
  auto outFile = scratch.path() / "out", errFile = scratch.path() / "err";
  pid_t pid = testing::startProgram(argv, testing::environmentWith(environment), {outFile, errFile});
  if (pid < 0) return {};
  Ran run;
  int status = 0;
  waitpid(pid, &status, 0);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  run.out = readFile(outFile).value_or("");
  run.err = readFile(errFile).value_or("");
  return run;
}

// Runs a command line through the shell; its status and what it printed.
Ran shell(const std::string& command) {
  Ran run;
  FILE* pipe = popen((command + " 2>&1").c_str(), "r");
  std::array<char, 512> buffer{};
  while (pipe && fgets(buffer.data(), buffer.size(), pipe)) run.out += buffer.data();
  int status = pipe ? pclose(pipe) : -1;
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

bool loadsAsImage(const std::filesystem::path& file) {
  GError* error = nullptr;
  GdkPixbuf* image = gdk_pixbuf_new_from_file_at_size(file.c_str(), 64, 64, &error);
  g_clear_error(&error);
  if (!image) return false;
  g_object_unref(image);
  return true;
}

TEST(DesktopFiles, TheInstalledFolderHasValidEntriesIconsAndDescription) {
  testing::TempHome home;
  auto root = home.path() / "Veltrane";
  Ran install = shell("cmake --install '" + std::string(VELTRANE_BINARY_DIR) + "' --prefix '" + root.string() + "'");
  ASSERT_EQ(install.status, 0) << install.out;

  auto entry = root / "share" / "applications" / "ai.veltrane.app.desktop";
  auto metainfo = root / "share" / "metainfo" / "ai.veltrane.app.metainfo.xml";
  auto autostart = home.path() / "ai.veltrane.app.desktop";
  testing::writeTextFile(autostart, platform::linux_gtk::XdgAutostartLoginItem::entryText(root / "bin" / "veltrane"));
  for (const auto& file : {entry, autostart}) {
    Ran check = shell("desktop-file-validate '" + file.string() + "'");
    EXPECT_EQ(check.status, 0) << file << ":\n" << check.out;
    EXPECT_EQ(check.out, "") << "warnings or hints for " << file;
  }
  Ran check = shell("appstreamcli validate --no-net '" + metainfo.string() + "'");
  EXPECT_EQ(check.status, 0) << check.out;

  // Every name the entries, the status item and the windows use is an icon
  // of the installed hicolor theme that loads.
  auto apps = root / "share" / "icons" / "hicolor";
  for (const auto& icon : {apps / "scalable" / "apps" / "ai.veltrane.app.svg",
                           apps / "symbolic" / "apps" / "ai.veltrane.app-symbolic.svg"})
    EXPECT_TRUE(loadsAsImage(icon)) << icon;
  for (const auto& file : {entry, autostart})
    EXPECT_NE(readFile(file).value_or("").find("\nIcon=ai.veltrane.app\n"), std::string::npos) << file;
  EXPECT_NE(readFile(metainfo).value_or("").find("<launchable type=\"desktop-id\">ai.veltrane.app.desktop</launchable>"),
            std::string::npos);
}

// The terminal's options answer there and end the program, with no display
// needed; without one, the application says so instead of starting.
TEST(CommandLine, AnswersOnTheTerminalAndEnds) {
  struct Case {
    std::vector<std::string> arguments;
    int status;
    std::string outStart;
    std::string errHas;
  } cases[] = {
      {{"--help"}, 0, "Usage: veltrane [OPTION…]", ""},
      {{"-h", "ai.veltrane.app://open"}, 0, "Usage: veltrane [OPTION…]", ""},
      {{"--version"}, 0, "Veltrane ", ""},
      {{}, 1, "", "veltrane: cannot open a display"},
      {{"ai.veltrane.app://open?path=%2Finbox"}, 1, "", "veltrane: cannot open a display"},
      // After "--" they are links: the application starts to open them.
      {{"--", "--version"}, 1, "", "veltrane: cannot open a display"},
      {{"--", "--help"}, 1, "", "veltrane: cannot open a display"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBinary};
    argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
    SCOPED_TRACE(argv.size() > 1 ? argv[1] + (argv.size() > 2 ? " " + argv[2] : "") : "(no argument)");
    Ran run = runProgram(argv, {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}});
    EXPECT_EQ(run.status, c.status) << run.out << run.err;
    EXPECT_TRUE(run.out.starts_with(c.outStart)) << run.out;
    if (c.errHas.empty())
      EXPECT_EQ(run.err, "");
    else
      EXPECT_NE(run.err.find(c.errHas), std::string::npos) << run.err;
  }
  Ran help = runProgram({kBinary, "--help"});
  for (const char* option : {"--version", "--check-updater", "--login-item"})
    EXPECT_NE(help.out.find(option), std::string::npos) << option;
}

// Whether a top-level window of process `pid` carries an icon for the
// window manager (_NET_WM_ICON), as a task bar reads it.
// Other tests' windows come and go on the same display: one that is gone
// before its properties are read is passed over, not an error that ends
// this process (Xlib's own handler exits).
int ignoreXError(Display*, XErrorEvent*) { return 0; }

bool windowOfProcessHasIcon(pid_t pid) {
  Display* x = XOpenDisplay(nullptr);
  if (!x) return false;
  auto* previousHandler = XSetErrorHandler(&ignoreXError);
  Atom pidAtom = XInternAtom(x, "_NET_WM_PID", False), iconAtom = XInternAtom(x, "_NET_WM_ICON", False);
  auto cardinals = [&](Window w, Atom name) {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> values;
    if (XGetWindowProperty(x, w, name, 0, 4, False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
        data && format == 32)
      values.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
    if (data) XFree(data);
    return values;
  };
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  bool found = false;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count)) {
    for (unsigned int i = 0; i < count && !found; ++i) {
      auto owner = cardinals(children[i], pidAtom);
      found = !owner.empty() && owner[0] == static_cast<unsigned long>(pid) && !cardinals(children[i], iconAtom).empty();
    }
    if (children) XFree(children);
  }
  XSync(x, False);
  XCloseDisplay(x);
  XSetErrorHandler(previousHandler);
  return found;
}

// The page posts one notification without a picture of its own.
constexpr const char* kNotifyingPage = R"HTML(<!doctype html><html><body><script>
webkit.messageHandlers.veltraneMac.postMessage({ cmd: "showNotification", id: "n1", title: "Hello", body: "From the page" });
</script></body></html>)HTML";

TEST(DesktopIdentity, TheStatusItemAndNotificationsCarryTheApplicationsNameAndIcon) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs the suite under Xvfb)";
  // A bus of this test's own, which the program inherits: the panel and
  // the notification service below are the only ones it meets.
  testing::PrivateSessionBus bus;
  testing::WatcherDouble watcher;
  ASSERT_TRUE(testing::runUntil([&] { return watcher.owned; }));
  testing::NotificationServiceDouble notifications;
  ASSERT_TRUE(notifications.running());
  testing::TempHome home;
  testing::standIn().on("GET", "/", [](const testing::TestRequest&) {
    return testing::TestResponse::text(200, kNotifyingPage, "text/html; charset=utf-8");
  });
  setenv("VELTRANE_TEST_SITE_ADDRESS", testing::standIn().url().c_str(), 1);
  auto log = home.path() / "veltrane.log";
  pid_t pid = testing::startUnderTest(log);
  bool registered = testing::runUntil([&] { return watcher.registered(); }, 30s);
  bool notified = testing::runUntil([&] { return !notifications.notified.empty(); }, 30s);
  auto item = watcher.itemStrings();
  bool windowIcon = testing::runUntil([&] { return windowOfProcessHasIcon(pid); }, 30s);
  testing::endUnderTest(pid);
  unsetenv("VELTRANE_TEST_SITE_ADDRESS");
  ASSERT_TRUE(registered) << readFile(log).value_or("");

  EXPECT_EQ(item["IconName"], "ai.veltrane.app-symbolic");
  EXPECT_EQ(item["IconAccessibleDesc"], "Veltrane");
  EXPECT_EQ(item["Title"], "Veltrane");
  // The panel finds the icon where the item says, even though nothing
  // installed it into the desktop's theme.
  ASSERT_FALSE(item["IconThemePath"].empty());
  EXPECT_TRUE(loadsAsImage(std::filesystem::path(item["IconThemePath"]) / "hicolor" / "symbolic" / "apps" /
                           "ai.veltrane.app-symbolic.svg"))
      << item["IconThemePath"];

  EXPECT_TRUE(windowIcon) << "the main window has no icon for the window manager";

  ASSERT_TRUE(notified) << readFile(log).value_or("");
  EXPECT_EQ(notifications.notified.front().summary, "Hello");
  EXPECT_EQ(notifications.notified.front().appName, "Veltrane");
  // GLib sends a themed icon's name where a picture's path would go.
  EXPECT_EQ(notifications.notified.front().imagePath, std::optional<std::string>("ai.veltrane.app"));
}

}  // namespace
}  // namespace veltrane
