#pragma once

#include "platform/defaults.h"
#include "platform/desktop.h"
#include "platform/web_window.h"
#include "base/bridge_targets.h"
#include "runtime/url.h"

namespace veltrane {

// What the site windows and the bridge use of the desktop, and where the
// bridge's commands go. A composition root installs it before the first
// site window is made: the program with GTK and WebKitGTK, tests with the
// same or with doubles.
struct SiteEnvironment {
  platform::WebWindowFactory* windows = nullptr;
  platform::Desktop* desktop = nullptr;
  platform::Defaults* defaults = nullptr;
  BridgeTargets targets;
  // The one site the windows show and the bridge trusts: the composition
  // root's (the build's address, or a test's stand-in).
  Url siteURL;
};

void installSiteEnvironment(SiteEnvironment environment);
// Stops the process when nothing was installed: a programming error.
SiteEnvironment& siteEnvironment();

}  // namespace veltrane
