/*
 * Runs the single main site window. The constructor registers it with the services and hooks
 * application activation. `show`, `launch` and `open` load the start page once, guarded by
 * `started_`, and bring the window up. Site paths asked for are queued in `pendingOpens_` until
 * `sitePageDidLoad` sets `pageReady_`; `flushOpens` then hands each to the page as a "navigate"
 * message. `pageWillLoad` clears `pageReady_`, so opens that arrive during a reload wait again.
 * Closing only hides the window, after leaving full screen first when needed.
 */
#include "site/main_window_controller.h"

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "runtime/url.h"
#include "site/site_bridge.h"
#include "site/site_configuration.h"
#include "site/site_services.h"

namespace veltrane {
namespace {

// "/chat/7" passes; "chat/7" and "//host/x" do not.
bool isSitePath(const std::string& path) { return path.starts_with("/") && !path.starts_with("//"); }

}  // namespace

MainWindowController::MainWindowController(SiteServices& site, Timing timing)
    : SiteWindow(site, makeSiteConfiguration(site.siteURL(), site.bridge()), {1280, 820}, {720, 520}, timing) {
  site.mainWindowMade(this);
  window().setTitle(appDisplayName());
  window().center();
  window().setFrameAutosaveName("VeltraneMainWindow");
  // The desktop keeps the observer for the rest of the run: it reaches the
  // site's main window only while this window, and so the services, live.
  auto alive = weakMain_.weak();
  SiteServices* services = &site;
  // Captures a pointer and a weak handle rather than `this`, and checks the handle before each
  // use.
  site.desktop().observeApplicationActivation([alive, services] {
    if (!alive) return;
    if (auto* main = services->mainWindow()) main->appBecameActive();
  });
}

MainWindowController::~MainWindowController() {
  // Invalidated before the services forget this window, so the activation observer stops reaching
  // it first.
  weakMain_.invalidate();
  site().mainWindowGone(this);
}

void MainWindowController::setLaunchContext(bool launchedAsLoginItem, std::optional<RelaunchState> relaunch) {
  launchedAsLoginItem_ = launchedAsLoginItem;
  relaunch_ = std::move(relaunch);
}

void MainWindowController::deliverToPage(const nlohmann::json& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  site().bridge().deliver(message, webView());
}

void MainWindowController::show() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!started_) {
    started_ = true;
    loadStartPage();
  }
  window().present();
}

void MainWindowController::launch() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // After a relaunch the page loads even when the window stays hidden.
  if (relaunch_) {
    if (!started_) {
      started_ = true;
      loadStartPage();
    }
    if (!relaunch_->hidden) {
      // With another application in front, the window is only ordered front rather than shown.
      if (relaunch_->frontApp)
        window().orderFront();
      else
        show();
      if (relaunch_->fullScreen) window().toggleFullScreen();
    }
    // Bringing another application back to the front is not something this
    // desktop lets one application do for another.
    return;
  }
  // A login-item launch with nothing to open loads the page but keeps the window hidden; an open
  // waiting in the queue shows it.
  if (launchedAsLoginItem_ && pendingOpens_.empty()) {
    if (!started_) {
      started_ = true;
      loadStartPage();
    }
    return;
  }
  show();
}

void MainWindowController::loadStartPage() {
  const Url& site = this->site().siteURL();
  std::string address = site.text;
  if (relaunch_ && relaunch_->path && isSitePath(*relaunch_->path)) {
    std::string candidate = originOf(site) + *relaunch_->path;
    if (Url::parse(candidate)) address = candidate;
  }
  webView().load(address, std::chrono::seconds(60));
}

void MainWindowController::open(const std::string& path, const std::optional<std::string>& workspaceId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Anything that is not a site path is dropped without a word.
  if (!isSitePath(path)) return;
  pendingOpens_.push_back({path, workspaceId});
  // Before the first start, the open only waits; the page load that follows flushes it.
  if (started_) {
    show();
    flushOpens();
  }
}

void MainWindowController::flushOpens() {
  if (!pageReady_) return;
  // The queue is emptied before delivering, so opens added meanwhile wait for the next flush.
  auto opens = std::exchange(pendingOpens_, {});
  for (const auto& open : opens)
    site().bridge().deliver({{"type", "navigate"}, {"deepLink", open.path}, {"workspaceId", open.workspaceId.value_or("")}},
                        webView());
}

void MainWindowController::sitePageDidLoad() {
  pageReady_ = true;
  flushOpens();
}

void MainWindowController::appBecameActive() {
  nlohmann::json message = {{"type", "appActive"}};
  site().bridge().deliver(message, webView());
  site().targets().childWindows->broadcast(message);
}

bool MainWindowController::windowShouldClose() {
  // Hiding from full screen leaves full screen first; `windowDidExitFullScreen` hides the window
  // once that is done.
  if (window().isFullScreen()) {
    pendingFullScreenHide_ = true;
    window().toggleFullScreen();
  } else {
    window().orderOut();
  }
  // Always false: the window is never closed, only hidden.
  return false;
}

void MainWindowController::windowDidExitFullScreen() {
  SiteWindow::windowDidExitFullScreen();
  if (pendingFullScreenHide_) {
    pendingFullScreenHide_ = false;
    window().orderOut();
  }
}

}  // namespace veltrane
