#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "runtime/url.h"

namespace veltrane {

std::string formatAppVersion(const std::optional<std::string>& shortVersion,
                             const std::optional<std::string>& buildNumber);

// What the build (or a test binary's composition root) fixes about this
// program: the one site it shows and trusts, and its version texts. There is
// no runtime override: no defaults key, variable or argument changes it. The
// composition root makes it and hands down what each part uses of it.
struct AppIdentity {
  std::string siteAddress = "https://veltrane.app";
  std::optional<std::string> shortVersion;
  std::optional<std::string> buildNumber;
  std::optional<std::string> displayName;

  // The values compiled into this build.
  static AppIdentity fromBuild();

  // The site address as a URL; stops the process when it is not one with a
  // host (a broken build or test root).
  Url siteURL() const;
  std::string siteOrigin() const;
  // "1.2 (34)", with "1.0" and "1" for what is missing.
  std::string version() const { return formatAppVersion(shortVersion, buildNumber); }
  // The display name, "Veltrane" when none is set.
  std::string name() const { return displayName.value_or("Veltrane"); }
};

// "$XDG_DATA_HOME/Veltrane" (else ~/.local/share/Veltrane), created with its
// parents; a new folder is private to the user. Failure to create it is not
// reported here: a caller writing into it meets that failure. Works on the
// disk: off the main loop only.
std::filesystem::path appSupportFolder();
// The same folder's path, without looking at the disk (for the main loop).
std::filesystem::path appSupportFolderPath();

// Scheme (or "https"), "://", host, and ":port" only when the URL has one.
std::string originOf(const Url& url);

// Same scheme, host and port as `site` (absent equals only absent);
// path, query and fragment are not looked at.
bool isSameOrigin(const std::optional<Url>& url, const Url& site);

// The build's version and display name.
std::string appVersion();
std::string appDisplayName();

}  // namespace veltrane
