// Which window sizes are kept: the person's, not the window manager's answer
// to a size the window asked for, on the shared rule and on the agents'
// form window at double scale.
#include "platform/linux/settled_size.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/linux/gtk_form_window.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"
#include "support/memory_defaults.h"
#include "support/spawned_program.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

using testing::MemoryDefaults;

// The window manager's answer to a request, as another X client sees it
// done: the window moved and resized (in the display's own pixels).
void answerAsTheWindowManager(GtkWidget* window, int x, int y, int width, int height) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_TRUE(display);
  XMoveResizeWindow(display, gdk_x11_window_get_xid(gtk_widget_get_window(window)), x, y, unsigned(width),
                    unsigned(height));
  XCloseDisplay(display);
}

// Runs the named test again in a process of its own at double scale (the
// scale is read when the toolkit starts); true when it passed there.
void runAtDoubleScale(const std::string& name) {
  auto output = std::filesystem::temp_directory_path() / ("double-scale-" + std::to_string(getpid()) + ".txt");
  pid_t child = testing::startProgram(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name},
      testing::environmentWith({{"GDK_SCALE", "2"}}), {output, output});
  ASSERT_GT(child, 0);
  int status = 0;
  bool ended = testing::runUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, 240s);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  std::ifstream in(output);
  std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::error_code error;
  std::filesystem::remove(output, error);
  EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
  EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
}

// A window manager may send no configure event after the window shows at
// the size it asked: the size at its showing is then the answer, and the
// person's first resize after it, even to a smaller size, is theirs. The
// configure events that come under the test display are withheld from the
// rule until the answer is taken.
TEST(SettledSize, WithNoConfigureAfterTheShowingThePersonsFirstResizeIsKept) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  std::vector<std::pair<int, int>> kept;
  auto settled = std::make_unique<platform::linux_gtk::SettledSize>(
      window, [] { return true; }, [&](int width, int height) { kept.emplace_back(width, height); });
  settled->ask(600, 400);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  guint configure = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
  auto withheld = g_signal_handlers_block_matched(window, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                                  configure, 0, nullptr, nullptr, settled.get());
  ASSERT_EQ(withheld, 1u);
  bool mapEvent = false;
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer seen) -> gboolean {
                     *static_cast<bool*>(seen) = true;
                     return FALSE;
                   }),
                   &mapEvent);
  gtk_widget_show(window);
  ASSERT_TRUE(testing::runUntil([&] { return mapEvent; }));
  ASSERT_TRUE(testing::runUntil([&] { return !settled->settling(); }));
  EXPECT_TRUE(kept.empty()) << "the size the window was shown at was kept as the person's";

  g_signal_handlers_unblock_matched(window, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), configure, 0,
                                    nullptr, nullptr, settled.get());
  gtk_window_resize(GTK_WINDOW(window), 560, 380);
  EXPECT_TRUE(testing::runUntil([&] { return !kept.empty(); })) << "the person's first resize was taken as the answer";
  EXPECT_EQ(kept, (std::vector<std::pair<int, int>>{{560, 380}}));
  settled.reset();
  gtk_widget_destroy(window);
  g_object_unref(window);
}

// The agents' window at double scale, with a frame kept at single scale that
// is taller than this screen: it opens cut to fit, and the window manager's
// answer (moved into the screen, a little shorter for its title bar) is not
// kept over the person's frame, while the person's own resize and move are,
// even to a size below the fitted one.
TEST(GtkFormWindowFrame, AtDoubleScaleTheFittedSizeIsNotKeptButThePersonsIs) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  if (g_strcmp0(g_getenv("GDK_SCALE"), "2") != 0)
    return runAtDoubleScale("GtkFormWindowFrame.AtDoubleScaleTheFittedSizeIsNotKeptButThePersonsIs");
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(display), "GdkX11Display");
  GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
  ASSERT_EQ(gdk_monitor_get_scale_factor(monitor), 2);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  // Kept on a screen twice as tall, and partly beyond this one's right edge.
  const int keptX = area.width - 390, keptY = 230, keptHeight = area.height + 108;
  const std::string kept =
      std::to_string(keptX) + " " + std::to_string(keptY) + " 540 " + std::to_string(keptHeight);
  MemoryDefaults defaults;
  defaults.values["ClaudeAndCodex"] = kept;
  platform::linux_gtk::GtkFormWindow window("Claude and Codex", 540, 620, "ClaudeAndCodex", &defaults);
  window.present();
  GtkWidget* widget = window.widget();
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(widget); }));
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(widget), &width, &height);
  EXPECT_EQ(width, 540);
  EXPECT_LE(height, area.height) << "the kept size was not cut to fit the screen";

  // The window manager moves it into the screen and takes room for its title bar.
  const int grantedX = area.x + area.width - 540, grantedY = area.y, grantedHeight = std::min(height, area.height) - 19;
  answerAsTheWindowManager(widget, grantedX * 2, grantedY * 2, 540 * 2, grantedHeight * 2);
  ASSERT_TRUE(testing::runUntil([&] {
    int w = 0, h = 0, x = 0, y = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    gtk_window_get_position(GTK_WINDOW(widget), &x, &y);
    return h == grantedHeight && x == grantedX && y == grantedY;
  })) << "the window manager's frame did not arrive";
  // A size is taken half a second after the last change.
  testing::runFor(1500ms);
  EXPECT_EQ(defaults.values["ClaudeAndCodex"], kept) << "the fitted frame was kept over the person's";

  // The person makes it a little smaller and moves it.
  gtk_window_move(GTK_WINDOW(widget), 63, 50);
  gtk_window_resize(GTK_WINDOW(widget), 500, grantedHeight - 30);
  const std::string theirs = "63 50 500 " + std::to_string(grantedHeight - 30);
  EXPECT_TRUE(testing::runUntil([&] { return defaults.values["ClaudeAndCodex"] == theirs; }))
      << "kept " << defaults.values["ClaudeAndCodex"] << " instead of " << theirs;
  for (const auto& value : defaults.written) EXPECT_EQ(value, theirs);
}

// A size is taken once the window has stayed so a while; one the person
// made just before closing the window is kept all the same.
TEST(GtkFormWindowFrame, AResizeJustBeforeClosingIsKept) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  MemoryDefaults defaults;
  platform::linux_gtk::GtkFormWindow window("Claude and Codex", 540, 620, "ClaudeAndCodex", &defaults);
  window.present();
  GtkWidget* widget = window.widget();
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(widget); }));
  ASSERT_TRUE(testing::runUntil([&] { return defaults.values["ClaudeAndCodex"].ends_with(" 540 620"); }))
      << defaults.values["ClaudeAndCodex"];
  gtk_window_resize(GTK_WINDOW(widget), 600, 500);
  ASSERT_TRUE(testing::runUntil([&] {
    int w = 0, h = 0;
    gtk_window_get_size(GTK_WINDOW(widget), &w, &h);
    return w == 600 && h == 500;
  }));
  gtk_window_close(GTK_WINDOW(widget));
  ASSERT_TRUE(testing::runUntil([&] { return !window.isVisible(); }));
  testing::runFor(1s);
  EXPECT_TRUE(defaults.values["ClaudeAndCodex"].ends_with(" 600 500")) << defaults.values["ClaudeAndCodex"];
}

}  // namespace
}  // namespace veltrane
