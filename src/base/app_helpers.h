#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/url.h"

namespace veltrane {

// What the build (or a test binary's composition root) fixes about this
// program: the one site it shows and trusts, and its version texts. There is
// no runtime override: no defaults key, variable or argument changes it.
struct AppIdentity {
  std::string siteAddress = "https://veltrane.app";
  std::optional<std::string> shortVersion;
  std::optional<std::string> buildNumber;
  std::optional<std::string> displayName;

  // The values compiled into this build.
  static AppIdentity fromBuild();
};

// Composition roots only, before anything reads the identity; a second call,
// or a call after first use, is a programming error and stops the process.
void installAppIdentity(AppIdentity identity);
const AppIdentity& appIdentity();

// "$XDG_DATA_HOME/Veltrane" (else ~/.local/share/Veltrane), created with its
// parents; a new folder is private to the user. Failure to create it is not
// reported here: a caller writing into it meets that failure. Works on the
// disk: off the main loop only.
std::filesystem::path appSupportFolder();
// The same folder's path, without looking at the disk (for the main loop).
std::filesystem::path appSupportFolderPath();

const Url& defaultSiteURL();
const Url& siteURL();
// Scheme (or "https"), "://", host, and ":port" only when the URL has one.
std::string originOf(const Url& url);
std::string siteOrigin();

// Same scheme, host and port as `site` (absent equals only absent);
// path, query and fragment are not looked at.
bool isSameOrigin(const std::optional<Url>& url, const Url& site);
bool isSiteURL(const std::optional<Url>& url);
bool isSiteURL(const std::string& url);

std::string formatAppVersion(const std::optional<std::string>& shortVersion,
                             const std::optional<std::string>& buildNumber);
std::string appVersion();
std::string appDisplayName();

}  // namespace veltrane
