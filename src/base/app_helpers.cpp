/*
 * Builds the program's identity from compiled-in values, turns its site address into a URL and an
 * origin, locates the data folder, and formats version text.
 */
#include "base/app_helpers.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>

#include "runtime/files.h"
#include "runtime/xdg_folders.h"

namespace veltrane {
namespace {

// Null and empty both count as unset, so an empty build value falls back to the defaults in
// version() and name().
std::optional<std::string> nonEmpty(const char* text) {
  if (!text || !*text) return std::nullopt;
  return std::string(text);
}

}  // namespace

AppIdentity AppIdentity::fromBuild() {
  AppIdentity identity;
  identity.shortVersion = nonEmpty(VELTRANE_SHORT_VERSION);
  identity.buildNumber = nonEmpty(VELTRANE_BUILD_NUMBER);
  identity.displayName = nonEmpty(VELTRANE_DISPLAY_NAME);
  return identity;
}

Url AppIdentity::siteURL() const {
  auto parsed = Url::parse(siteAddress);
  // An address that parses but has no host is treated as broken too; the process stops rather than
  // run without a site.
  if (!parsed || !parsed->host) {
    std::fputs("Veltrane: the site address is not a URL\n", stderr);
    std::abort();
  }
  return *parsed;
}

std::string AppIdentity::siteOrigin() const { return originOf(siteURL()); }

std::filesystem::path appSupportFolderPath() { return xdgBaseFolder(XdgBase::Data) / "Veltrane"; }

std::filesystem::path appSupportFolder() {
  auto folder = appSupportFolderPath();
  makeFolders(folder, 0700);
  return folder;
}

std::string originOf(const Url& url) {
  std::string origin = url.scheme.empty() ? "https" : url.scheme;
  origin += "://";
  if (url.host) origin += *url.host;
  if (url.port) origin += ":" + std::to_string(*url.port);
  return origin;
}

bool isSameOrigin(const std::optional<Url>& url, const Url& site) {
  if (!url || !url->host) return false;
  return url->scheme == site.scheme && url->host == site.host && url->port == site.port;
}


std::string formatAppVersion(const std::optional<std::string>& shortVersion,
                             const std::optional<std::string>& buildNumber) {
  // Example: shortVersion "2.1" and no build number give "2.1 (1)".
  return shortVersion.value_or("1.0") + " (" + buildNumber.value_or("1") + ")";
}

// Always the build's values, never a test root's identity.
std::string appVersion() { return AppIdentity::fromBuild().version(); }

std::string appDisplayName() { return AppIdentity::fromBuild().name(); }

}  // namespace veltrane
