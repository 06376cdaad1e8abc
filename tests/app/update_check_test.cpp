#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "support/test_server.h"
#include "update/app_updater.h"

namespace veltrane {
namespace {

// What a person reads of a copy that does not update itself.
constexpr const char* kNotInstalled =
    "This copy of Veltrane does not update itself: it is not the one installed from the download on the Veltrane "
    "website (a build run from its build folder, say). Install that download to get updates, or get new versions "
    "where this copy came from.";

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
  EXPECT_EQ(alerts[0].second, kNotInstalled);
}

}  // namespace
}  // namespace veltrane
