// A ringing call as the desktop sees it: the call panel's outline where no
// compositor draws transparency, and the launcher entry's urgent mark.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <optional>
#include <string>
#include <vector>

#include "notify/notification_service_double.h"
#include "platform/linux/gtk_attention.h"
#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <gdk/gdkx.h>
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// The rectangles that make up a window's outline, as the X server has it.
int outlineRectangles(GdkWindow* window) {
  Display* x = GDK_WINDOW_XDISPLAY(window);
  XSync(x, False);
  int count = 0, ordering = 0;
  XRectangle* rectangles = XShapeGetRectangles(x, GDK_WINDOW_XID(window), ShapeBounding, &count, &ordering);
  if (rectangles) XFree(rectangles);
  return count;
}

TEST(CallPanelOutline, WithoutACompositorTheCornersAreCutAway) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  ASSERT_TRUE(GDK_IS_X11_DISPLAY(gdk_display_get_default()));
  // The test display runs no compositor: the transparent corners would be black.
  ASSERT_FALSE(gdk_screen_is_composited(gdk_screen_get_default()));
  platform::linux_gtk::GtkCallPanel panel;
  panel.show({.workerName = "Ada", .reason = "Build failed"}, false);
  auto* window = GTK_WIDGET(panel.window());
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window); }));
  // A plain rectangle is one; rounded corners take many.
  EXPECT_GT(outlineRectangles(gtk_widget_get_window(window)), 4);
  panel.dismiss();
}

TEST(CallAttention, WithEveryWindowHiddenTheLauncherEntryIsMarkedUrgent) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  testing::PrivateSessionBus bus;
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  testing::LauncherEntryListener listener;
  platform::linux_gtk::GtkAttention attention;
  long request = attention.request();
  ASSERT_TRUE(testing::runUntil([&] { return !listener.urgentMarks().empty(); }));
  EXPECT_EQ(listener.urgentMarks().front(), std::make_pair(std::string("application://ai.veltrane.app.desktop"), true));
  attention.cancel(request);
  ASSERT_TRUE(testing::runUntil([&] { return listener.urgentMarks().size() >= 2; }));
  EXPECT_EQ(listener.urgentMarks().back().second, false);
}

}  // namespace
}  // namespace veltrane
