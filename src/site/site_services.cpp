/*
 * Makes the site's services and keeps two registries that the friend classes update as they come
 * and go: the main window, and each site window keyed by the address of its web view. The
 * constructor checks its required parts and stops the process without them.
 */
#include "site/site_services.h"

#include <cstdio>
#include <cstdlib>

#include "site/main_window_controller.h"

namespace veltrane {

SiteServices::SiteServices(Setup setup)
    : windows_(setup.windows),
      desktop_(setup.desktop),
      defaults_(setup.defaults),
      targets_(std::move(setup.targets)),
      siteURL_(std::move(setup.siteURL)),
      bridge_(*this) {
  // Defaults are optional; factory, desktop and a site host are required.
  if (!windows_ || !desktop_ || !siteURL_.host) {
    std::fputs("Veltrane: the site's services were made without a window factory, a desktop or a site\n", stderr);
    std::abort();
  }
}

bool SiteServices::isMainWebView(const platform::WebView& view) const {
  // Compares by address: only the main window's own view object matches.
  return mainWindow_ && &mainWindow_->webView() == &view;
}

SiteWindow* SiteServices::owning(const platform::WebView& view) const {
  auto it = byView_.find(&view);
  return it == byView_.end() ? nullptr : it->second;
}

std::vector<SiteWindow*> SiteServices::siteWindows() const {
  std::vector<SiteWindow*> windows;
  // Order follows the hash map, hence no particular order.
  for (const auto& [view, window] : byView_) windows.push_back(window);
  return windows;
}

void SiteServices::mainWindowMade(MainWindowController* window) {
  // A test may make more than one; the first one made is the one found.
  if (!mainWindow_) mainWindow_ = window;
}

void SiteServices::mainWindowGone(MainWindowController* window) {
  // Only the recorded window clears the slot; another main window made earlier is not promoted,
  // and the slot stays empty until one is made.
  if (mainWindow_ == window) mainWindow_ = nullptr;
}

}  // namespace veltrane
