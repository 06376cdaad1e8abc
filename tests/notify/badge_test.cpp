#include <gio/gio.h>
#include <gtest/gtest.h>

#include "../site/site_fakes.h"
#include "base/app_helpers.h"
#include "notification_service_double.h"
#include "platform/linux/gtk_desktop.h"
#include "site/main_window_controller.h"
#include "site/site_bridge.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

TEST(Badge, TheLauncherCountIsSeenOnTheBusForEveryCount) {
  testing::PrivateSessionBus bus;
  testing::LauncherEntryListener listener;
  platform::linux_gtk::GtkDesktop desktop("ai.veltrane.app.desktop");
  testing::FakeWindowFactory factory;
  SiteServices site({.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()});
  MainWindowController main(site);

  struct Case {
    json count;
    long long shown;
    bool visible;
  };
  std::vector<Case> cases = {{0, 0, false},      {7, 7, true},        {100, 100, true},        {1e300, 100, true},
                             {-5, 0, false},     {99.5, 99, true},    {"12", 0, false},        {json(), 0, false}};
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    site.bridge().didReceive(main.webView(), {true, testing::standIn().url()}, {{"cmd", "setBadge"}, {"count", c.count}},
                             [](std::optional<json>, std::optional<std::string>) {});
    // Waiting for exactly i + 1 updates ties each command to one update, in order.
    ASSERT_TRUE(testing::runUntil([&] { return listener.updates.size() == i + 1; }, 30s)) << c.count.dump();
    const auto& update = listener.updates[i];
    EXPECT_EQ(update.app, "application://ai.veltrane.app.desktop");
    EXPECT_EQ(update.count, c.shown) << c.count.dump();
    EXPECT_EQ(update.visible, c.visible) << c.count.dump();
  }
}

}  // namespace
}  // namespace veltrane
