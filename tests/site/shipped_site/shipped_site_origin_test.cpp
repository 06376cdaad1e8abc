#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/site_bridge.h"

namespace veltrane {
namespace {

// With the shipped address the site's origin has no port: an origin that
// names one, or differs in scheme or host, is another origin.
TEST(ShippedSiteOrigin, OnlyTheSitesOwnOriginIsTheSite) {
  const Url site = AppIdentity::fromBuild().siteURL();
  ASSERT_EQ(originOf(site), "https://veltrane.app");
  struct Case {
    const char* origin;
    bool site;
  } cases[] = {
      {"https://veltrane.app", true},
      {"https://veltrane.app:8443", false},
      {"http://veltrane.app", false},
      {"http://veltrane.app:443", false},
      {"https://www.veltrane.app", false},
      {"https://veltrane.app.example", false},
      {"https://example.app", false},
      {"null", false},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(SiteBridge::isSiteOrigin(site, c.origin), c.site) << c.origin;
    EXPECT_EQ(isSameOrigin(Url::parse(std::string(c.origin) + "/inbox"), site), c.site) << c.origin;
  }
  EXPECT_TRUE(SiteBridge::isSiteOrigin(site, "https", "veltrane.app", 0));
  EXPECT_FALSE(SiteBridge::isSiteOrigin(site, "https", "veltrane.app", 8443));
  EXPECT_FALSE(SiteBridge::isSiteOrigin(site, "http", "veltrane.app", 0));
}

}  // namespace
}  // namespace veltrane
