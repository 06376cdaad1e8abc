#include <gio/gio.h>
#include <gtest/gtest.h>

#include "../site/site_fakes.h"
#include "base/app_helpers.h"
#include "notification_service_double.h"
#include "platform/linux/gtk_desktop.h"
#include "site/main_window_controller.h"
#include "site/site_bridge.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Listens on a connection of its own for the launcher's count.
class LauncherEntryListener {
 public:
  struct Update {
    std::string app;
    long long count = -1;
    bool visible = false;
  };
  LauncherEntryListener() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
          Update update;
          const gchar* app = nullptr;
          GVariant* properties = nullptr;
          g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
          update.app = app;
          gint64 count = -1;
          gboolean visible = FALSE;
          g_variant_lookup(properties, "count", "x", &count);
          g_variant_lookup(properties, "count-visible", "b", &visible);
          update.count = count;
          update.visible = visible;
          g_variant_unref(properties);
          static_cast<LauncherEntryListener*>(data)->updates.push_back(update);
        },
        this, nullptr);
    // The match rule is in place once a round trip has been made.
    g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }
  ~LauncherEntryListener() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  std::vector<Update> updates;

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

TEST(Badge, TheLauncherCountIsSeenOnTheBusForEveryCount) {
  testing::PrivateSessionBus bus;
  LauncherEntryListener listener;
  platform::linux_gtk::GtkDesktop desktop("ai.veltrane.app.desktop");
  testing::FakeWindowFactory factory;
  installSiteEnvironment({.windows = &factory, .desktop = &desktop, .defaults = nullptr});
  MainWindowController main;

  struct Case {
    json count;
    long long shown;
    bool visible;
  };
  std::vector<Case> cases = {{0, 0, false},      {7, 7, true},        {100, 100, true},        {1e300, 100, true},
                             {-5, 0, false},     {99.5, 99, true},    {"12", 0, false},        {json(), 0, false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SiteBridge::shared().didReceive(main.webView(), {true, siteOrigin()}, {{"cmd", "setBadge"}, {"count", c.count}},
                                    [](std::optional<json>, std::optional<std::string>) {});
    ASSERT_TRUE(testing::runUntil([&] { return listener.updates.size() == i + 1; }, 5s)) << c.count.dump();
    const auto& update = listener.updates[i];
    EXPECT_EQ(update.app, "application://ai.veltrane.app.desktop");
    EXPECT_EQ(update.count, c.shown) << c.count.dump();
    EXPECT_EQ(update.visible, c.visible) << c.count.dump();
  }
}

}  // namespace
}  // namespace veltrane
