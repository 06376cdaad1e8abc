#include "site/site_configuration.h"

#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/embedded_resources.h"
#include "site/site_bridge.h"
#include "site/site_services.h"
#include "site_fakes.h"

namespace veltrane {
namespace {

TEST(SiteConfiguration, ScriptsCarryTheOriginAndStyleSheetWhereverThePlaceholderWas) {
  nlohmann::json config = {{"origin", siteOrigin()}, {"css", std::string(*embeddedResource("mac-app.css"))}};
  for (const std::string& script : {bridgeScript(), relayScript()}) {
    EXPECT_EQ(script.find("__VELTRANE_MAC_CONFIG__"), std::string::npos);
  }
  EXPECT_NE(bridgeScript().find("var config = " + config.dump() + ";"), std::string::npos);
  EXPECT_NE(bridgeScript().find("__veltraneMac"), std::string::npos);
}

TEST(SiteConfiguration, RecipeNamesTheHandlersAndTheUserAgent) {
  EXPECT_EQ(userAgentApplicationName(), "Version/26.0 Safari/605.1.15 VeltraneMac/1.0");
  testing::FakeWindowFactory factory;
  testing::RecordingDesktop desktop;
  SiteServices site({.windows = &factory, .desktop = &desktop, .defaults = nullptr});
  auto configuration = makeSiteConfiguration(site.bridge());
  EXPECT_EQ(configuration.pageHandlerName, "veltraneMac");
  EXPECT_NE(configuration.relayWorld, "");
  EXPECT_EQ(configuration.handler, &site.bridge());
  EXPECT_EQ(configuration.applicationNameForUserAgent, userAgentApplicationName());
}

}  // namespace
}  // namespace veltrane
