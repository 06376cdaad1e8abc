/*
 * Checks the helpers that compare a URL with the site's origin, print an origin, format the
 * version and name, and find the private data folder. Same origin means equal scheme, host and
 * port as written, so an explicit default port differs from none. A missing version part falls
 * back to 1.0 or 1. The data folder sits under XDG_DATA_HOME, or ~/.local/share without it, with
 * mode 0700.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/app_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

TEST(AppHelpers, SameOriginTable) {
  const Url site = *Url::parse("https://veltrane.app");
  struct Case {
    std::optional<std::string> url;
    bool expected;
  } cases[] = {
      {std::nullopt, false},
      {"about:blank", false},                          // no host
      {"https://veltrane.app", true},
      {"https://veltrane.app/inbox?x=1#y", true},      // path, query, fragment ignored
      {"http://veltrane.app/", false},                 // other scheme
      {"https://veltrane.app:443/", false},            // an explicit port, even the default one
      {"https://other.app/", false},
      {"https://sub.veltrane.app/", false},
  };
  for (const auto& c : cases) {
    // A case with no text passes std::nullopt, so isSameOrigin must answer false for a URL that
    // failed to parse or was never given.
    std::optional<Url> url = c.url ? Url::parse(*c.url) : std::nullopt;
    EXPECT_EQ(isSameOrigin(url, site), c.expected) << c.url.value_or("(none)");
  }
  // With a port in the site's URL, the same host with no port or with 8081 is another origin.
  const Url withPort = *Url::parse("http://127.0.0.1:8080");
  EXPECT_TRUE(isSameOrigin(Url::parse("http://127.0.0.1:8080/x"), withPort));
  EXPECT_FALSE(isSameOrigin(Url::parse("http://127.0.0.1/x"), withPort));
  EXPECT_FALSE(isSameOrigin(Url::parse("http://127.0.0.1:8081/x"), withPort));
}

TEST(AppHelpers, OriginTextCarriesThePortOnlyWhenTheUrlHasOne) {
  EXPECT_EQ(originOf(*Url::parse("https://veltrane.app/a/b")), "https://veltrane.app");
  EXPECT_EQ(originOf(*Url::parse("http://127.0.0.1:8080/")), "http://127.0.0.1:8080");
  // An identity with the stand-in as its site.
  AppIdentity identity = testing::standInIdentity();
  EXPECT_EQ(identity.siteOrigin(), testing::standIn().url());
  EXPECT_TRUE(isSameOrigin(Url::parse(testing::standIn().url() + "/api/x"), identity.siteURL()));
  EXPECT_FALSE(isSameOrigin(Url::parse("https://veltrane.app/"), identity.siteURL()));
}

TEST(AppHelpers, VersionAndDisplayNameTable) {
  EXPECT_EQ(formatAppVersion("2.3", "417"), "2.3 (417)");
  EXPECT_EQ(formatAppVersion(std::nullopt, std::nullopt), "1.0 (1)");
  EXPECT_EQ(formatAppVersion("2.3", std::nullopt), "2.3 (1)");
  EXPECT_EQ(formatAppVersion(std::nullopt, "9"), "1.0 (9)");
  // This build sets its project version and no build number or name.
  EXPECT_EQ(appVersion(), "1.0 (1)");
  EXPECT_EQ(appDisplayName(), "Veltrane");
  AppIdentity shipped;
  EXPECT_EQ(shipped.siteAddress, "https://veltrane.app");
}

TEST(AppHelpers, SupportFolderIsMadePrivateOnceAndFoundAgain) {
  testing::TempHome home;
  auto first = appSupportFolder();
  EXPECT_EQ(first, home.dataHome() / "Veltrane");
  struct stat st {};
  ASSERT_EQ(stat(first.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call returns the same path for the folder that now exists.
  EXPECT_EQ(appSupportFolder(), first);

  // Without XDG_DATA_HOME the folder is under ~/.local/share.
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(appSupportFolder(), home.path() / ".local" / "share" / "Veltrane");
}

}  // namespace
}  // namespace veltrane
