#include "base/app_helpers.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "runtime/files.h"
#include "runtime/xdg_folders.h"

namespace veltrane {
namespace {

std::optional<std::string> nonEmpty(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

std::mutex identityMutex;
std::optional<AppIdentity> installedIdentity;
bool identityRead = false;

}  // namespace

AppIdentity AppIdentity::fromBuild() {
  AppIdentity identity;
  identity.shortVersion = nonEmpty(VELTRANE_SHORT_VERSION);
  identity.buildNumber = nonEmpty(VELTRANE_BUILD_NUMBER);
  identity.displayName = nonEmpty(VELTRANE_DISPLAY_NAME);
  return identity;
}

void installAppIdentity(AppIdentity identity) {
  std::lock_guard lock(identityMutex);
  if (identityRead || installedIdentity) {
    std::fputs("Veltrane: the application identity was installed twice or after use\n", stderr);
    std::abort();
  }
  installedIdentity = std::move(identity);
}

const AppIdentity& appIdentity() {
  std::lock_guard lock(identityMutex);
  identityRead = true;
  if (!installedIdentity) installedIdentity = AppIdentity::fromBuild();
  return *installedIdentity;
}

std::filesystem::path appSupportFolderPath() { return xdgBaseFolder(XdgBase::Data) / "Veltrane"; }

std::filesystem::path appSupportFolder() {
  auto folder = appSupportFolderPath();
  makeFolders(folder, 0700);
  return folder;
}

const Url& defaultSiteURL() {
  static const Url url = [] {
    auto parsed = Url::parse(appIdentity().siteAddress);
    if (!parsed || !parsed->host) {
      std::fputs("Veltrane: the site address is not a URL\n", stderr);
      std::abort();
    }
    return *parsed;
  }();
  return url;
}

const Url& siteURL() {
  static const Url url = defaultSiteURL();
  return url;
}

std::string originOf(const Url& url) {
  std::string origin = url.scheme.empty() ? "https" : url.scheme;
  origin += "://";
  if (url.host) origin += *url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

std::string siteOrigin() { return originOf(siteURL()); }

bool isSameOrigin(const std::optional<Url>& url, const Url& site) {
  if (!url || !url->host) return false;
  return url->scheme == site.scheme && url->host == site.host && url->port == site.port;
}

bool isSiteURL(const std::optional<Url>& url) { return isSameOrigin(url, siteURL()); }
bool isSiteURL(const std::string& url) { return isSiteURL(Url::parse(url)); }

std::string formatAppVersion(const std::optional<std::string>& shortVersion,
                             const std::optional<std::string>& buildNumber) {
  return shortVersion.value_or("1.0") + " (" + buildNumber.value_or("1") + ")";
}

std::string appVersion() {
  const auto& identity = appIdentity();
  return formatAppVersion(identity.shortVersion, identity.buildNumber);
}

std::string appDisplayName() { return appIdentity().displayName.value_or("Veltrane"); }

}  // namespace veltrane
