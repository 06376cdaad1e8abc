#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/site_bridge.h"

namespace veltrane {
namespace {

// With the shipped address the site's origin has no port: an origin that
// names one, or differs in scheme or host, is another origin.
TEST(ShippedSiteOrigin, OnlyTheSitesOwnOriginIsTheSite) {
  ASSERT_EQ(siteOrigin(), "https://veltrane.app");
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
    EXPECT_EQ(SiteBridge::isSiteOrigin(c.origin), c.site) << c.origin;
    EXPECT_EQ(isSiteURL(std::string(c.origin) + "/inbox"), c.site) << c.origin;
  }
  EXPECT_TRUE(SiteBridge::isSiteOrigin("https", "veltrane.app", 0));
  EXPECT_FALSE(SiteBridge::isSiteOrigin("https", "veltrane.app", 8443));
  EXPECT_FALSE(SiteBridge::isSiteOrigin("http", "veltrane.app", 0));
}

}  // namespace
}  // namespace veltrane
