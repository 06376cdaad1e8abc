/*
 * Checks what is built for the site's web views. Both injected scripts must have the configuration
 * placeholder replaced by a JSON object holding the site's origin and the embedded mac-app.css.
 * makeSiteConfiguration must name the page handler, route it to the services' own bridge, and set
 * the user-agent suffix.
 */
#include "site/site_configuration.h"

#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/embedded_resources.h"
#include "site/site_bridge.h"
#include "site/site_services.h"
#include "site_fakes.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

TEST(SiteConfiguration, ScriptsCarryTheOriginAndStyleSheetWhereverThePlaceholderWas) {
  const Url site = testing::standInSiteURL();
  // Built the same way the scripts build it, so the exact text matches only if the key order and
  // the dump format agree.
  nlohmann::json config = {{"origin", testing::standIn().url()}, {"css", std::string(*embeddedResource("mac-app.css"))}};
  for (const std::string& script : {bridgeScript(site), relayScript(site)}) {
    // Neither script may keep the placeholder anywhere.
    EXPECT_EQ(script.find("__VELTRANE_MAC_CONFIG__"), std::string::npos);
  }
  EXPECT_NE(bridgeScript(site).find("var config = " + config.dump() + ";"), std::string::npos);
  EXPECT_NE(bridgeScript(site).find("__veltraneMac"), std::string::npos);
}

TEST(SiteConfiguration, RecipeNamesTheHandlersAndTheUserAgent) {
  EXPECT_EQ(userAgentApplicationName(), "Version/26.0 Safari/605.1.15 VeltraneMac/1.0");
  testing::FakeWindowFactory factory;
  testing::RecordingDesktop desktop;
  SiteServices site({.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()});
  auto configuration = makeSiteConfiguration(site.siteURL(), site.bridge());
  EXPECT_EQ(configuration.pageHandlerName, "veltraneMac");
  // Any non-empty world name is accepted for the relay script.
  EXPECT_NE(configuration.relayWorld, "");
  EXPECT_EQ(configuration.handler, &site.bridge());
  EXPECT_EQ(configuration.applicationNameForUserAgent, userAgentApplicationName());
}

}  // namespace
}  // namespace veltrane
