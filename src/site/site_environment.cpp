/*
 * Keeps the one process-wide SiteEnvironment. Installing replaces any earlier one, and access
 * stops the process unless a window factory, a desktop and a site host are present; defaults may
 * stay null.
 */
#include "site/site_environment.h"

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace veltrane {
namespace {
std::optional<SiteEnvironment> installed;
}

void installSiteEnvironment(SiteEnvironment environment) { installed = std::move(environment); }

SiteEnvironment& siteEnvironment() {
  if (!installed || !installed->windows || !installed->desktop || !installed->siteURL.host) {
    std::fputs("Veltrane: the site environment was used before it was installed\n", stderr);
    std::abort();
  }
  return *installed;
}

}  // namespace veltrane
