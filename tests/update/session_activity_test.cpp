/*
 * Checks that GtkSessionActivity takes its idle time from its own window input until some process
 * on the session bus owns the screen saver name and answers GetSessionIdleTime, and from that
 * answer afterward. The test registers such an object itself, answering with a fixed value, so a
 * match proves the answer came over the bus. askIdle runs the main loop until the asynchronous
 * answer arrives. The test is skipped without a display or a session bus.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include "platform/linux/gtk_session_activity.h"
#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// Gives up after 10 seconds and returns an empty optional, which the callers check instead of the
// runUntil result.
std::optional<double> askIdle(platform::linux_gtk::GtkSessionActivity& activity) {
  std::optional<double> idle;
  activity.idleSeconds([&](double seconds) { idle = seconds; });
  testing::runUntil([&] { return idle.has_value(); }, 10s);
  return idle;
}

// The idle time comes from the session's idle monitor when one answers on
// the bus (here a stand-in for the screen saver's), else from our own windows.
TEST(SessionActivity, IdleTimeFromTheSessionBusElseFromOwnInput) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) GTEST_SKIP() << "needs a session bus (the test command starts one)";
  platform::linux_gtk::GtkSessionActivity activity;
  activity.watchOwnInput();
  EXPECT_FALSE(activity.mouseButtonPressed());

  auto own = askIdle(activity);
  ASSERT_TRUE(own);
  EXPECT_GE(*own, 0);

  // Introspection data for one method that returns a single uint32.
  static const char* xml =
      "<node><interface name='org.freedesktop.ScreenSaver'>"
      "<method name='GetSessionIdleTime'><arg type='u' direction='out'/></method></interface></node>";
  GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(xml, nullptr);
  // The handler answers every call with 4242, whatever method is named; property get and set are
  // left null.
  static const GDBusInterfaceVTable vtable = {
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant*,
         GDBusMethodInvocation* invocation, gpointer) {
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 4242u));
      },
      nullptr, nullptr, {}};
  // The object is registered before the name is owned, so a call that arrives right after the name
  // is acquired finds it.
  guint object = g_dbus_connection_register_object(bus, "/org/freedesktop/ScreenSaver", info->interfaces[0], &vtable,
                                                   nullptr, nullptr, nullptr);
  bool owned = false;
  // With DO_NOT_QUEUE the request fails if the name is already held; the acquired callback then
  // never sets owned, and the wait below fails after 30 seconds.
  guint name = g_bus_own_name_on_connection(
      bus, "org.freedesktop.ScreenSaver", G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
      [](GDBusConnection*, const char*, gpointer data) { *static_cast<bool*>(data) = true; }, nullptr, &owned,
      nullptr);
  ASSERT_TRUE(testing::runUntil([&] { return owned; }, 30s));
  // The bus answer of 4242 comes back unchanged as 4242.0.
  EXPECT_EQ(askIdle(activity), 4242.0);

  // Releases in reverse order of setup: the name, the object, the introspection data, then the
  // connection.
  g_bus_unown_name(name);
  g_dbus_connection_unregister_object(bus, object);
  g_dbus_node_info_unref(info);
  g_object_unref(bus);
}

}  // namespace
}  // namespace veltrane
