#pragma once

#include <memory>
#include <unordered_map>
#include <vector>

#include "platform/defaults.h"
#include "platform/desktop.h"
#include "platform/web_window.h"
#include "base/bridge_targets.h"
#include "site/site_bridge.h"
#include "runtime/url.h"

namespace veltrane {

class MainWindowController;
class SiteWindow;

// What the site windows and the bridge use of the desktop, where the
// bridge's commands go, the bridge itself and the site windows there are.
// Its owner makes one before the first site window and hands it to every
// site window and to what else of the site uses them: the program with GTK
// and WebKitGTK, tests with the same or with doubles. It outlives the
// windows made with it.
class SiteServices {
 public:
  struct Setup {
    platform::WebWindowFactory* windows = nullptr;
    platform::Desktop* desktop = nullptr;
    platform::Defaults* defaults = nullptr;
    BridgeTargets targets;
    // The one site the windows show and the bridge trusts: the composition
    // root's (the build's address, or a test's stand-in).
    Url siteURL;
  };

  // Stops the process without a window factory or a desktop: a programming error.
  explicit SiteServices(Setup setup);
  SiteServices(const SiteServices&) = delete;
  SiteServices& operator=(const SiteServices&) = delete;

  platform::WebWindowFactory& windows() const { return *windows_; }
  platform::Desktop& desktop() const { return *desktop_; }
  platform::Defaults* defaults() const { return defaults_; }
  const Url& siteURL() const { return siteURL_; }
  const BridgeTargets& targets() const { return targets_; }
  // The owner lets go of the targets before they go, or puts others in place.
  void setTargets(BridgeTargets targets) { targets_ = std::move(targets); }
  void setDefaults(platform::Defaults* defaults) { defaults_ = defaults; }
  // The handler of every site web view made with these services.
  SiteBridge& bridge() { return bridge_; }

  // The first main window made with these services that is still there;
  // none before. Its owner makes it; the in-page client, the bridge and the
  // downloads look for its page here.
  MainWindowController* mainWindow() const { return mainWindow_; }
  bool isMainWebView(const platform::WebView& view) const;

  // The site window whose web view this is, if any.
  SiteWindow* owning(const platform::WebView& view) const;
  // Every site window there is, in no particular order.
  std::vector<SiteWindow*> siteWindows() const;

 private:
  friend class MainWindowController;
  friend class SiteWindow;
  void mainWindowMade(MainWindowController* window);
  void mainWindowGone(MainWindowController* window);
  void siteWindowMade(const platform::WebView& view, SiteWindow* window) { byView_[&view] = window; }
  void siteWindowGone(const platform::WebView& view) { byView_.erase(&view); }

  platform::WebWindowFactory* windows_;
  platform::Desktop* desktop_;
  platform::Defaults* defaults_;
  BridgeTargets targets_;
  Url siteURL_;
  SiteBridge bridge_;
  MainWindowController* mainWindow_ = nullptr;
  std::unordered_map<const platform::WebView*, SiteWindow*> byView_;
};

}  // namespace veltrane
