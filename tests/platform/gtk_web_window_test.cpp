#include "platform/linux/gtk_web_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <map>
#include <optional>
#include <tuple>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include "support/main_loop_helpers.h"
#include "support/memory_defaults.h"
#include "support/spawned_program.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>

namespace veltrane {
namespace {

using testing::MemoryDefaults;

GtkWindow* visibleWindowTitled(const std::string& title) {
  GtkWindow* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    const char* text = gtk_window_get_title(GTK_WINDOW(l->data));
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && text && title == text) found = GTK_WINDOW(l->data);
  }
  g_list_free(windows);
  return found;
}

TEST(GtkWebWindow, AWindowWithAnAutosaveNameComesBackAtItsLastSize) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  MemoryDefaults defaults;
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory(&defaults);
  {
    auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
    window->setTitle("sized");
    window->setFrameAutosaveName("SizedWindow");
    window->present();
    GtkWindow* gtkWindow = visibleWindowTitled("sized");
    ASSERT_TRUE(gtkWindow);
    gtk_window_resize(gtkWindow, 700, 500);
    ASSERT_TRUE(testing::runUntil([&] { return defaults.values.count("VeltraneWindowSize SizedWindow") > 0; }));
    EXPECT_TRUE(defaults.values["VeltraneWindowSize SizedWindow"].starts_with("700x500"))
        << defaults.values["VeltraneWindowSize SizedWindow"];
  }
  auto again = factory.makeWindow(configuration, {800, 600}, {400, 300});
  again->setTitle("again");
  again->setFrameAutosaveName("SizedWindow");
  again->present();
  GtkWindow* gtkWindow = visibleWindowTitled("again");
  ASSERT_TRUE(gtkWindow);
  int width = 0, height = 0;
  gtk_window_get_size(gtkWindow, &width, &height);
  EXPECT_EQ(width, 700);
  EXPECT_EQ(height, 500);

  // An unusable saved size is ignored: the window keeps its own size.
  for (const char* saved : {"-5x99999999", "0x500", "700x200000", "wide"}) {
    defaults.values["VeltraneWindowSize Other"] = saved;
    auto other = factory.makeWindow(configuration, {800, 600}, {400, 300});
    other->setTitle("other");
    other->setFrameAutosaveName("Other");
    other->present();
    GtkWindow* otherWindow = visibleWindowTitled("other");
    ASSERT_TRUE(otherWindow) << saved;
    gtk_window_get_size(otherWindow, &width, &height);
    EXPECT_EQ(width, 800) << saved;
    EXPECT_EQ(height, 600) << saved;
  }
}

TEST(GtkWebWindow, AKeptFrameIsASizeAndMaybeAPosition) {
  using Frame = platform::linux_gtk::GtkWebWindow::SavedFrame;
  struct Case {
    const char* text;
    std::optional<Frame> frame;
  } cases[] = {
      {"700x500", Frame{700, 500, false, 0, 0}},
      {"700x500+10+20", Frame{700, 500, true, 10, 20}},
      {"700x500-10+20", Frame{700, 500, true, -10, 20}},
      {"700x500+10", Frame{700, 500, false, 0, 0}},
      {"700x500+10+20junk", Frame{700, 500, false, 0, 0}},
      {"700x500+999999+0", Frame{700, 500, false, 0, 0}},
      {"0x500+1+1", std::nullopt},
      {"wide", std::nullopt},
  };
  for (const auto& c : cases) {
    auto frame = platform::linux_gtk::GtkWebWindow::parseSavedFrame(c.text);
    ASSERT_EQ(frame.has_value(), c.frame.has_value()) << c.text;
    if (!frame) continue;
    EXPECT_EQ(std::tie(frame->width, frame->height, frame->position, frame->x, frame->y),
              std::tie(c.frame->width, c.frame->height, c.frame->position, c.frame->x, c.frame->y))
        << c.text;
  }
}

// On X11 the main window comes back where it was, when that is on a screen;
// a size cut down to fit a smaller screen is not taken as the person's.
TEST(GtkWebWindow, OnX11AWindowComesBackWhereItWasAndAFittedSizeIsNotKept) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(gdk_display_get_default()), "GdkX11Display");
  MemoryDefaults defaults;
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory(&defaults);
  const std::string key = "VeltraneWindowSize Placed";
  {
    auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
    window->setTitle("placed");
    window->setFrameAutosaveName("Placed");
    window->present();
    GtkWindow* gtkWindow = visibleWindowTitled("placed");
    ASSERT_TRUE(gtkWindow);
    gtk_window_move(gtkWindow, 130, 170);
    gtk_window_resize(gtkWindow, 700, 500);
    ASSERT_TRUE(testing::runUntil([&] { return defaults.values[key] == "700x500+130+170"; })) << defaults.values[key];
  }
  struct Case {
    const char* saved;
    int x, y;
    bool placed;
  } cases[] = {
      {"700x500+130+170", 130, 170, true},
      {"700x500+5000+5000", 5000, 5000, false},
      {"700x500+-690+100", -690, 100, false},
  };
  for (const auto& c : cases) {
    defaults.values[key] = c.saved;
    auto again = factory.makeWindow(configuration, {800, 600}, {400, 300});
    again->setTitle("again");
    again->setFrameAutosaveName("Placed");
    again->present();
    GtkWindow* gtkWindow = visibleWindowTitled("again");
    ASSERT_TRUE(gtkWindow) << c.saved;
    ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtkWindow)); }));
    int x = 0, y = 0;
    gtk_window_get_position(gtkWindow, &x, &y);
    EXPECT_EQ(x == c.x && y == c.y, c.placed) << c.saved << " came back at " << x << "," << y;
  }

  // Kept on a taller screen: the size cut to fit this one is not saved over
  // it, but the person's next size is.
  defaults.values[key] = "700x3000+0+0";
  defaults.written.clear();
  auto tall = factory.makeWindow(configuration, {800, 600}, {400, 300});
  tall->setTitle("tall");
  tall->setFrameAutosaveName("Placed");
  tall->present();
  GtkWindow* gtkWindow = visibleWindowTitled("tall");
  ASSERT_TRUE(gtkWindow);
  int width = 0, height = 0;
  ASSERT_TRUE(testing::runUntil([&] {
    gtk_window_get_size(gtkWindow, &width, &height);
    return gtk_widget_get_mapped(GTK_WIDGET(gtkWindow)) && height < 3000;
  })) << "the screen is 1024 high; the window is " << height;
  EXPECT_LE(height, 1024);
  // The window manager grants a little less than was asked (its title bar
  // takes room in the work area): still the fitted size, not the person's.
  {
    Display* x = XOpenDisplay(nullptr);
    ASSERT_TRUE(x);
    XResizeWindow(x, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtkWindow))), unsigned(width),
                  unsigned(height - 19));
    XCloseDisplay(x);
  }
  int granted = height - 19;
  ASSERT_TRUE(testing::runUntil([&] {
    int w = 0, h = 0;
    gtk_window_get_size(gtkWindow, &w, &h);
    return h == granted;
  })) << "the window manager's size did not arrive";
  // The size is written half a second after the last change.
  testing::runFor(std::chrono::milliseconds(1500));
  EXPECT_EQ(defaults.values[key], "700x3000+0+0") << "the granted size was saved over the person's";
  gtk_window_resize(gtkWindow, 640, 480);
  ASSERT_TRUE(testing::runUntil([&] { return defaults.values[key].starts_with("640x480"); })) << defaults.values[key];
  for (const auto& value : defaults.written) EXPECT_TRUE(value.starts_with("640x480")) << value;
}

// At double scale (GDK_SCALE=2) a saved size from a screen of single scale
// is larger than the screen and is cut to fit, and so is the default size
// when nothing is saved. The size the window manager grants for that is not
// saved; the person's own resize and move are, even to a size a few pixels
// below the fitted one. The scale is read when the toolkit starts, so the
// case runs in a process of its own.
TEST(GtkWebWindow, AtDoubleScaleAPersonsResizeOfAFittedWindowIsKept) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  if (g_strcmp0(g_getenv("GDK_SCALE"), "2") != 0) {
    const std::string name = "GtkWebWindow.AtDoubleScaleAPersonsResizeOfAFittedWindowIsKept";
    auto output = std::filesystem::temp_directory_path() / "double-scale.txt";
    pid_t child = testing::startProgram({std::filesystem::read_symlink("/proc/self/exe").string(),
                                         "--gtest_filter=" + name},
                                        testing::environmentWith({{"GDK_SCALE", "2"}}), {output, output});
    ASSERT_GT(child, 0);
    int status = 0;
    bool ended = testing::runUntil([&] { return waitpid(child, &status, WNOHANG) == child; }, std::chrono::seconds(240));
    if (!ended) {
      kill(child, SIGKILL);
      waitpid(child, &status, 0);
    }
    std::ifstream in(output);
    std::string said((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(ended && WIFEXITED(status) && WEXITSTATUS(status) == 0) << said;
    EXPECT_NE(said.find("[  PASSED  ] 1 test"), std::string::npos) << said;
    return;
  }
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GdkDisplay* display = gdk_display_get_default();
  ASSERT_STREQ(G_OBJECT_TYPE_NAME(display), "GdkX11Display");
  GdkMonitor* monitor = gdk_display_get_monitor(display, 0);
  ASSERT_EQ(gdk_monitor_get_scale_factor(monitor), 2);
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";

  struct Case {
    const char* name;
    std::optional<std::string> saved;  // none: the default size, larger than the screen
  } cases[] = {
      {"SavedAtOneTimes", std::to_string(area.width + 560) + "x" + std::to_string(area.height + 388) + "+0+0"},
      {"NothingSaved", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryDefaults defaults;
    platform::linux_gtk::GtkWebWindowFactory factory(&defaults);
    const std::string key = std::string("VeltraneWindowSize ") + c.name;
    if (c.saved) defaults.values[key] = *c.saved;
    auto window = factory.makeWindow(configuration, {double(area.width + 640), double(area.height + 308)}, {400, 300});
    window->setTitle(c.name);
    window->setFrameAutosaveName(c.name);
    window->present();
    GtkWindow* gtkWindow = visibleWindowTitled(c.name);
    ASSERT_TRUE(gtkWindow);
    ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(gtkWindow)); }));
    int asked = 0, askedHeight = 0;
    gtk_window_get_size(gtkWindow, &asked, &askedHeight);
    EXPECT_LE(asked, area.width);
    EXPECT_LE(askedHeight, area.height);

    // The window manager fits the window to the work area, less its title
    // bar (in the display's own pixels, twice the window's).
    const int width = std::min(asked, area.width), height = std::min(askedHeight, area.height) - 19;
    {
      Display* x = XOpenDisplay(nullptr);
      ASSERT_TRUE(x);
      XResizeWindow(x, gdk_x11_window_get_xid(gtk_widget_get_window(GTK_WIDGET(gtkWindow))), unsigned(width * 2),
                    unsigned(height * 2));
      XCloseDisplay(x);
    }
    ASSERT_TRUE(testing::runUntil([&] {
      int w = 0, h = 0;
      gtk_window_get_size(gtkWindow, &w, &h);
      return w == width && h == height;
    })) << "the window manager's size did not arrive";
    // The size is written half a second after the last change.
    testing::runFor(std::chrono::milliseconds(1500));
    EXPECT_EQ(defaults.values.count(key) ? std::optional(defaults.values[key]) : std::nullopt, c.saved)
        << "the granted size was saved as the person's";

    // The person makes it a little smaller and moves it.
    const std::string theirs = std::to_string(width - 40) + "x" + std::to_string(height - 33) + "+63+50";
    gtk_window_move(gtkWindow, 63, 50);
    gtk_window_resize(gtkWindow, width - 40, height - 33);
    EXPECT_TRUE(testing::runUntil([&] { return defaults.values[key] == theirs; }))
        << "kept " << defaults.values[key] << " instead of " << theirs;
  }
}

// Each change of the dark preference makes GTK load its theme again; a
// theme the page reports unchanged (at every window's start) changes nothing.
TEST(GtkWebWindow, OnlyAChangedThemeTouchesTheDarkPreference) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
  GtkSettings* settings = gtk_settings_get_default();
  g_object_set(settings, "gtk-application-prefer-dark-theme", FALSE, nullptr);
  int changes = 0;
  gulong watch = g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme",
                                  G_CALLBACK(+[](GObject*, GParamSpec*, gpointer data) { ++*static_cast<int*>(data); }),
                                  &changes);
  struct Step {
    bool dark;
    int changesAfter;
  } steps[] = {{false, 0}, {false, 0}, {true, 1}, {true, 1}, {false, 2}};
  for (const auto& step : steps) {
    window->setTheme(step.dark, step.dark ? 0x1a1a1a : 0xffffff);
    EXPECT_EQ(changes, step.changesAfter) << (step.dark ? "dark" : "light");
  }
  g_signal_handler_disconnect(settings, watch);
}

TEST(GtkWebWindow, ReturnPressesTryAgainOnTheOfflineCover) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto window = factory.makeWindow(configuration, {800, 600}, {400, 300});
  window->setTitle("offline");
  window->present();
  GtkWindow* gtkWindow = visibleWindowTitled("offline");
  ASSERT_TRUE(gtkWindow);
  int retries = 0;
  window->showOfflineCover([&] { ++retries; });

  GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
  press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(GTK_WIDGET(gtkWindow))));
  press->key.keyval = GDK_KEY_Return;
  press->key.time = GDK_CURRENT_TIME;
  gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
  GdkKeymapKey* keys = nullptr;
  int count = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), GDK_KEY_Return, &keys,
                                        &count) &&
      count > 0)
    press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  gtk_widget_event(GTK_WIDGET(gtkWindow), press);
  gdk_event_free(press);
  // A button pressed from the keyboard shows itself pressed for a moment first.
  EXPECT_TRUE(testing::runUntil([&] { return retries > 0; }, std::chrono::seconds(2)));
  EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace veltrane
