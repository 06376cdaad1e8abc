// The window in front before an update's relaunch, read from and handed back
// to the X11 window manager (EWMH). A second X connection acts as another
// program and as the window manager's side of the exchange.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <vector>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <gdk/gdkx.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace veltrane {
namespace {

using platform::linux_gtk::GtkDesktop;

TEST(FrontWindowToken, OnlyAnX11WindowNumberIsATarget) {
  struct Case {
    const char* token;
    std::optional<unsigned long> window;
  } cases[] = {
      {"x11:0x1a00007", 0x1a00007ul}, {"x11:0x", std::nullopt},  {"x11:0xzz", std::nullopt},
      {"x11:0x0", std::nullopt},      {"x11:0x1a ", std::nullopt}, {"org.example.Editor", std::nullopt},
      {"x11:0x11112222333344445", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(GtkDesktop::x11WindowOf(c.token), c.window) << c.token;
}

class OtherProgram {
 public:
  OtherProgram() : x(XOpenDisplay(nullptr)) {
    if (!x) return;
    root = DefaultRootWindow(x);
    window = XCreateSimpleWindow(x, root, 0, 0, 50, 50, 0, 0, 0);
    // Hears what is sent to the root for the window manager.
    XSelectInput(x, root, SubstructureNotifyMask);
    XSync(x, False);
  }
  ~OtherProgram() {
    if (!x) return;
    setRootWindows("_NET_ACTIVE_WINDOW", {});
    setRootWindows("_NET_CLIENT_LIST", {});
    XDestroyWindow(x, window);
    XCloseDisplay(x);
  }
  // What a window manager publishes on the root.
  void setRootWindows(const char* name, std::vector<Window> windows) {
    Atom atom = XInternAtom(x, name, False);
    if (windows.empty()) {
      XDeleteProperty(x, root, atom);
    } else {
      std::vector<long> values(windows.begin(), windows.end());
      XChangeProperty(x, root, atom, XA_WINDOW, 32, PropModeReplace, reinterpret_cast<unsigned char*>(values.data()),
                      static_cast<int>(values.size()));
    }
    XSync(x, False);
  }
  // The next activation request sent to the window manager: the window it names.
  std::optional<Window> nextActivationRequest() {
    Atom active = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
    std::optional<Window> requested;
    testing::runUntil([&] {
      while (XPending(x)) {
        XEvent event;
        XNextEvent(x, &event);
        if (event.type == ClientMessage && event.xclient.message_type == active) {
          requested = event.xclient.window;
          return true;
        }
      }
      return false;
    });
    return requested;
  }

  Display* x = nullptr;
  Window root = 0;
  Window window = 0;
};

TEST(FrontWindow, AnotherProgramsWindowInFrontIsNotedAndGivenTheFrontBack) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
  OtherProgram other;
  ASSERT_TRUE(other.x);
  char expected[32];
  std::snprintf(expected, sizeof expected, "x11:0x%lx", other.window);

  other.setRootWindows("_NET_ACTIVE_WINDOW", {other.window});
  auto token = GtkDesktop::frontWindowOfAnotherProgram();
  EXPECT_EQ(token, std::optional<std::string>(expected));

  // Our own window in front is nothing to give back.
  GtkWidget* ours = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_realize(ours);
  other.setRootWindows("_NET_ACTIVE_WINDOW", {gdk_x11_window_get_xid(gtk_widget_get_window(ours))});
  EXPECT_EQ(GtkDesktop::frontWindowOfAnotherProgram(), std::nullopt);
  other.setRootWindows("_NET_ACTIVE_WINDOW", {});
  EXPECT_EQ(GtkDesktop::frontWindowOfAnotherProgram(), std::nullopt);
  gtk_widget_destroy(ours);

  // A window the window manager no longer lists is left alone; a listed one
  // is asked to the front.
  ASSERT_TRUE(token);
  other.setRootWindows("_NET_CLIENT_LIST", {other.window});
  char unlisted[32];
  std::snprintf(unlisted, sizeof unlisted, "x11:0x%lx", other.window + 1);
  GtkDesktop::giveFrontTo(unlisted);
  GtkDesktop::giveFrontTo(*token);
  EXPECT_EQ(other.nextActivationRequest(), std::optional<Window>(other.window));
}

}  // namespace
}  // namespace veltrane
