#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"
#include "update/app_updater.h"

namespace veltrane {
namespace {

// "Check for Updates…" where the updater could not start (this test program
// does not run from an application folder): the person hears why.
TEST(UpdateCheck, APersonsCheckSaysWhyTheUpdaterDidNotStart) {
  AppUpdaterEnvironment env;
  std::vector<std::pair<std::string, std::string>> alerts;
  env.showAlert = [&](const std::string& message, const std::string& text) { alerts.emplace_back(message, text); };
  AppUpdater updater(testing::standInIdentity());
  updater.configure(env);
  updater.start();
  EXPECT_TRUE(alerts.empty()) << "nothing is said until the person asks";
  updater.checkNow();
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Veltrane cannot check for updates");
  EXPECT_EQ(alerts[0].second, "Veltrane is not running from an application folder.");
}

}  // namespace
}  // namespace veltrane
