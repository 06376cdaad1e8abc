/*
 * Wraps a platform web window that shows the site and acts as delegate for both the window and its
 * web view. Navigations, responses and requests for new windows are decided so that the site stays
 * inside, downloads start, and outside addresses go to the desktop's default program. A crashed
 * page reloads with growing delays, failed loads show an offline cover that retries, and page
 * panels, zoom, the drag strip and full-screen changes pass between page and window. Timer and
 * monitor callbacks check a weak token, so none of them touch a destroyed window.
 */
#include "site/site_window.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/log.h"
#include "runtime/url.h"
#include "site/site_bridge.h"
#include "site/site_services.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

// Whether `url` is on `site`, the one the site windows show.
bool isSiteURL(const Url& site, const std::string& url) { return isSameOrigin(Url::parse(url), site); }

using platform::PolicyDecision;

std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Lowercase scheme of an absolute address, else the text before the first colon: "MAILTO:a@b"
// gives "mailto", "/path" gives "".
std::string schemeOf(const std::optional<std::string>& url) {
  if (!url) return {};
  auto parsed = Url::parse(*url);
  if (parsed) return lowered(parsed->scheme);
  // An address that is not absolute has no scheme.
  auto colon = url->find(':');
  return colon == std::string::npos ? std::string() : lowered(url->substr(0, colon));
}

// These schemes load in place and are never handed off.
bool isInlineScheme(const std::string& scheme) { return scheme == "about" || scheme == "blob" || scheme == "data"; }
bool mayGoOutside(const std::string& scheme) { return scheme == "http" || scheme == "https" || scheme == "mailto"; }

// Keeps zoom on two decimals so repeated steps don't drift: 1.0 + 0.1 + 0.1 is 1.2000000000000002
// and rounds to 1.2.
double roundedZoom(double zoom) { return std::round(zoom * 100) / 100; }

}  // namespace

SiteWindow::SiteWindow(SiteServices& site, const platform::WebViewConfiguration& configuration,
                       platform::Size contentSize, platform::Size minimumSize, Timing timing)
    : site_(site), window_(site.windows().makeWindow(configuration, contentSize, minimumSize)), timing_(timing) {
  // Registration comes before the delegates are set, and the view stays hidden until didCommit's
  // timer or didFinish reveals it.
  VELTRANE_ASSERT_MAIN_THREAD();
  site_.siteWindowMade(window_->webView(), this);
  window_->setDelegate(this);
  auto& view = window_->webView();
  view.setDelegate(this);
  view.setRevealed(false);
  // Until the page tells its theme, the page has a browser's default
  // background (its default text is black), and the window's chrome looks
  // like the desktop's other windows: forcing a light background under a
  // dark style's light text left the menu bar unreadable.
  view.setUnderPageColor(kPageDefaultBackground);
  window_->followDesktopStyle();
}

SiteWindow::~SiteWindow() {
  // Done first, so that pending timers, panels and network callbacks see a dead token and do
  // nothing.
  weak_.invalidate();
  downloadNotice_.reset();
  // Unregisters and detaches both delegates, so the platform calls no freed object.
  site_.siteWindowGone(window_->webView());
  window_->webView().setDelegate(nullptr);
  window_->setDelegate(nullptr);
}

void SiteWindow::setDragAreas(std::vector<PageRect> areas, std::vector<PageRect> holes) {
  VELTRANE_ASSERT_MAIN_THREAD();
  dragStrip_.areas = std::move(areas);
  dragStrip_.holes = std::move(holes);
  // The zoom is stored with the areas so that page coordinates can be scaled to the window.
  dragStrip_.pageZoom = webView().zoom();
  platform::DragStripShape shape;
  shape.areas.clear();
  for (const auto& a : dragStrip_.areas) shape.areas.push_back({a.x, a.y, a.width, a.height});
  for (const auto& h : dragStrip_.holes) shape.holes.push_back({h.x, h.y, h.width, h.height});
  shape.pageZoom = dragStrip_.pageZoom;
  window_->setDragStrip(shape);
}

void SiteWindow::showDownloadNotice(const std::string& path) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Made on the first download and reused for later ones.
  if (!downloadNotice_)
    downloadNotice_ = std::make_unique<DownloadNotice>(
        *window_, site_.desktop(), DownloadNotice::Timing{timing_.noticeHide, timing_.noticeHideAfterPointer});
  downloadNotice_->add(path);
}

void SiteWindow::applyTheme(bool dark) {
  VELTRANE_ASSERT_MAIN_THREAD();
  unsigned background = dark ? kDarkBackground : kLightBackground;
  // Window chrome and the area under the page share one background.
  window_->setTheme(dark, background);
  webView().setUnderPageColor(background);
}

void SiteWindow::handOff(const std::optional<std::string>& url) {
  // Only http, https and mailto leave the program; other schemes are dropped.
  if (url && mayGoOutside(schemeOf(url))) site_.desktop().openInDefaultProgram(*url);
}

PolicyDecision SiteWindow::decideNavigation(const platform::NavigationAction& action) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (action.wantsDownload) return PolicyDecision::download;
  if (action.target == platform::TargetFrame::none || action.target == platform::TargetFrame::sub)
    return PolicyDecision::allow;
  if (!action.url) return PolicyDecision::allow;
  std::string scheme = schemeOf(action.url);
  if (isInlineScheme(scheme)) return PolicyDecision::allow;
  if (!isSiteURL(site_.siteURL(), *action.url)) {
    // Whether an http page is for a frame of the page or for the window
    // itself is known only from its response; addresses of other schemes
    // never load in a frame, so they go now.
    if (action.target == platform::TargetFrame::unknown && (scheme == "http" || scheme == "https"))
      return PolicyDecision::allow;
    handOff(action.url);
    handedOffNavigation();
    return PolicyDecision::cancel;
  }
  // Site navigations not started by a link, such as redirects or scripts, stay here.
  if (!action.linkActivated) return PolicyDecision::allow;
  // Without a child window to take it, the link stays in this window.
  if (action.newWindowModifier && site_.targets().childWindows->open(*action.url))
    return PolicyDecision::cancel;
  return PolicyDecision::allow;
}

PolicyDecision SiteWindow::decideResponse(const platform::NavigationResponse& response) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Content-Disposition counts only for HTTP responses.
  std::string disposition = response.isHTTP ? lowered(response.contentDisposition) : std::string();
  // Checked before the main-frame test, so a frame's attachment downloads too.
  if (disposition.starts_with("attachment") || !response.canShowMIMEType) {
    handedOffNavigation();
    return PolicyDecision::download;
  }
  if (!response.mainFrame) return PolicyDecision::allow;
  if (response.url && !isSiteURL(site_.siteURL(), *response.url) && !isInlineScheme(schemeOf(response.url))) {
    // The window itself was about to show a page outside the site.
    handOff(response.url);
    handedOffNavigation();
    return PolicyDecision::cancel;
  }
  // A 5xx answer from the site's main frame is cancelled for the offline cover; its address is
  // kept for the retry.
  if (response.isHTTP && response.status >= 500 && response.url && isSiteURL(site_.siteURL(), *response.url)) {
    failedAddress_ = response.url;
    showOffline();
    return PolicyDecision::cancel;
  }
  return PolicyDecision::allow;
}

platform::WebView* SiteWindow::createWebView(const platform::NavigationAction& action,
                                             const platform::WindowFeatures& features) {
  VELTRANE_ASSERT_MAIN_THREAD();
  const auto& url = action.url;
  std::string scheme = schemeOf(url);
  bool site = url && isSiteURL(site_.siteURL(), *url);
  // An outside address of a real scheme opens no window; an empty scheme, as in a relative or
  // missing address, falls through.
  if (url && !scheme.empty() && !isInlineScheme(scheme) && !site) {
    handOff(url);
    return nullptr;
  }
  if (site) {
    auto parsed = Url::parse(*url);
    // A site "/api/" address opened by a link, or without a width feature, is a file and downloads
    // instead.
    if (parsed && parsed->path.starts_with("/api/") && (action.linkActivated || !features.width)) {
      webView().startDownload(*url);
      return nullptr;
    }
    // A plain click on a site link goes to the main window rather than a new one.
    if (action.linkActivated && !action.newWindowModifier) {
      openInMainWindow(pathQueryAndFragment(*url));
      return nullptr;
    }
  }
  // Only the features the page gave appear in the shape.
  nlohmann::json shape = nlohmann::json::object();
  if (features.x) shape["x"] = *features.x;
  if (features.y) shape["y"] = *features.y;
  if (features.width) shape["width"] = *features.width;
  if (features.height) shape["height"] = *features.height;
  return site_.targets().childWindows->make(webView(), shape);
}

void SiteWindow::openInMainWindow(const std::string&) {}

void SiteWindow::didCommit() {
  VELTRANE_ASSERT_MAIN_THREAD();
  pageWillLoad();
  hideOffline();
  auto alive = weak_.weak();
  // Reveals after revealDelay even if the load never finishes; didFinish may reveal sooner.
  revealTimer_.start(timing_.revealDelay, false, [this, alive] {
    if (alive) webView().setRevealed(true);
  });
}

void SiteWindow::didFinish() {
  VELTRANE_ASSERT_MAIN_THREAD();
  webView().setRevealed(true);
  // The site's load hook runs only for a page on the site.
  if (isSiteURL(site_.siteURL(), webView().url().value_or(""))) sitePageDidLoad();
}

void SiteWindow::webProcessTerminated() {
  VELTRANE_ASSERT_MAIN_THREAD();
  pageWillLoad();
  auto now = std::chrono::steady_clock::now();
  // A zero stamp means there was no reload yet. Say crashBackoffFirst is 1 s and crashBackoffMax 8
  // s: repeated crashes within crashWindow wait 0, 1, 2, 4, 8, 8 s; a crash after a calm spell
  // starts at 0 again.
  bool again = lastCrashReload_ != std::chrono::steady_clock::time_point{} && now - lastCrashReload_ < timing_.crashWindow;
  crashDelay_ = !again ? std::chrono::milliseconds(0)
                       : std::min(timing_.crashBackoffMax,
                                  crashDelay_.count() == 0 ? timing_.crashBackoffFirst : crashDelay_ * 2);
  auto reload = [this] {
    // Stamped at the reload, not at the crash, so a page that lasted past crashWindow counts as
    // calm.
    lastCrashReload_ = std::chrono::steady_clock::now();
    webView().reload();
  };
  if (crashDelay_.count() == 0) {
    reload();
    return;
  }
  log::info("Veltrane's page ended again; it reloads in " + std::to_string(crashDelay_.count()) + " ms.");
  crashReloadTimer_.start(crashDelay_, false, reload);
}

void SiteWindow::loadFailed(const platform::LoadError& error) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // These come from the window's own cancel and download decisions, not from a failure of the
  // site.
  if (error.kind == platform::LoadError::Kind::cancelled ||
      error.kind == platform::LoadError::Kind::interruptedByPolicy)
    return;
  // An outside web address loads here only until its response shows it is
  // for the window itself; one that fails before answering was still on its
  // way to the default browser, and says nothing about the site.
  if (std::string scheme = schemeOf(error.failingURL);
      (scheme == "http" || scheme == "https") && !isSiteURL(site_.siteURL(), *error.failingURL)) {
    handOff(error.failingURL);
    handedOffNavigation();
    return;
  }
  // Without a failing address the one from an earlier failure stays.
  if (error.failingURL) failedAddress_ = error.failingURL;
  showOffline();
}

void SiteWindow::showOffline() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Starts the retries only once while the cover is shown.
  if (window_->offlineCoverShown()) return;
  auto alive = weak_.weak();
  // Three triggers retry: the cover's own button, the network turning reachable after being
  // unreachable, and a repeating timer.
  window_->showOfflineCover([this, alive] {
    if (alive) retryLoad();
  });
  // The first report only sets the state; a change to reachable retries.
  auto lastSeen = std::make_shared<std::optional<bool>>();
  // The monitor stays alive only as long as pathMonitor_ holds it.
  pathMonitor_ = site_.desktop().monitorNetwork([this, alive, lastSeen](bool reachable) {
    if (!alive) return;
    if (reachable && lastSeen->has_value() && !**lastSeen) retryLoad();
    *lastSeen = reachable;
  });
  retryTimer_.start(timing_.retryInterval, true, [this, alive] {
    if (alive) retryLoad();
  });
}

void SiteWindow::hideOffline() {
  VELTRANE_ASSERT_MAIN_THREAD();
  window_->hideOfflineCover();
  // Committing a page ends all three retry triggers.
  pathMonitor_.reset();
  retryTimer_.stop();
}

void SiteWindow::retryLoad() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Retries the failed address, else the current one, else the site's address.
  std::string address = failedAddress_ ? *failedAddress_ : webView().url().value_or(site_.siteURL().text);
  webView().load(address, std::chrono::seconds(60));
}

void SiteWindow::reloadPage() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // With the cover shown, a plain reload would not reach the failed address, so retryLoad is used.
  if (window_->offlineCoverShown())
    retryLoad();
  else
    webView().reload();
}

// Steps of 0.1, kept between 0.5 and 3.0.
void SiteWindow::zoomInPage() { webView().setZoom(std::min(3.0, roundedZoom(webView().zoom() + 0.1))); }
void SiteWindow::zoomOutPage() { webView().setZoom(std::max(0.5, roundedZoom(webView().zoom() - 0.1))); }

// Counts open panels so that printing is refused while any is up; the answer is always called, and
// the count drops only while the window lives.
std::function<void(bool, std::string)> SiteWindow::panelEnd(std::function<void(bool, std::string)> answer) {
  ++openPanels_;
  auto alive = weak_.weak();
  return [this, alive, answer = std::move(answer)](bool ok, std::string text) {
    if (alive) --openPanels_;
    answer(ok, std::move(text));
  };
}

void SiteWindow::runAlert(const std::string& message, std::function<void()> done) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A hidden window answers at once: the alert ends, confirm says false, and prompt gives nothing.
  if (!window_->isVisible()) return done();
  window_->runPanel(platform::WebWindow::PanelKind::alert, message, {}, panelEnd([done](bool, std::string) { done(); }));
}

void SiteWindow::runConfirm(const std::string& message, std::function<void(bool)> done) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!window_->isVisible()) return done(false);
  window_->runPanel(platform::WebWindow::PanelKind::confirm, message, {},
                    panelEnd([done](bool ok, std::string) { done(ok); }));
}

void SiteWindow::runPrompt(const std::string& message, const std::string& defaultText,
                           std::function<void(std::optional<std::string>)> done) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!window_->isVisible()) return done(std::nullopt);
  window_->runPanel(platform::WebWindow::PanelKind::prompt, message, defaultText,
                    panelEnd([done](bool ok, std::string text) { done(ok ? std::optional(std::move(text)) : std::nullopt); }));
}

bool SiteWindow::mayPrintForPage() { return window_->isVisible() && openPanels_ == 0; }

bool SiteWindow::decideMediaCapture(const std::string& origin) {
  // Camera and microphone only for the site's own origin.
  return SiteBridge::isSiteOrigin(site_.siteURL(), origin);
}

void SiteWindow::windowDidEnterFullScreen() {
  VELTRANE_ASSERT_MAIN_THREAD();
  dragStrip_.hidden = true;
  window_->setDragStripHidden(true);
  // deliver reaches only a view that shows the site; the strip is hidden while in full screen.
  site_.bridge().deliver({{"type", "fullScreen"}, {"on", true}}, webView());
}

void SiteWindow::windowDidExitFullScreen() {
  VELTRANE_ASSERT_MAIN_THREAD();
  dragStrip_.hidden = false;
  window_->setDragStripHidden(false);
  site_.bridge().deliver({{"type", "fullScreen"}, {"on", false}}, webView());
}

}  // namespace veltrane
