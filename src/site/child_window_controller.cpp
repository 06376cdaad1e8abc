#include "site/child_window_controller.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "base/app_helpers.h"
#include "platform/script_result.h"
#include "runtime/main_loop.h"
#include "site/site_bridge.h"
#include "site/site_configuration.h"
#include "site/site_services.h"

namespace veltrane {
namespace {

constexpr double kLargestSide = 100000;

double clampedSide(double value, double minimum) {
  if (!std::isfinite(value)) return minimum;
  return std::clamp(value, minimum, kLargestSide);
}

}  // namespace

ChildWindowController::ChildWindowController(ChildWindows& owner, const platform::WebViewConfiguration& configuration,
                                             platform::Size contentSize, Timing timing)
    : SiteWindow(owner.site_, configuration, contentSize, kMinimumSize, timing), owner_(owner), childTiming_(timing) {
  // A pop-up is the page's window: the menu bar would take its height from
  // the size the page asked for. The application's keys still work in it.
  window().setShowsMenuBar(false);
}

ChildWindowController::~ChildWindowController() { weak_.invalidate(); }

void ChildWindowController::place(const platform::WindowFeatures& features) {
  auto& w = window();
  double width = clampedSide(features.width.value_or(kDefaultSize.width), kMinimumSize.width);
  double height = clampedSide(features.height.value_or(kDefaultSize.height), kMinimumSize.height);
  if (features.width || features.height) w.resize({width, height});
  auto screen = w.firstScreen();
  if (features.x && features.y && screen && std::isfinite(*features.x) && std::isfinite(*features.y)) {
    // The page counts from the top left of the first screen.
    w.moveTo(screen->x + std::clamp(*features.x, -kLargestSide, kLargestSide),
             screen->y + std::clamp(*features.y, -kLargestSide, kLargestSide));
  } else {
    w.center();
  }
  w.present();
}

void ChildWindowController::readyToShow(const platform::WindowFeatures& features) {
  if (!waitingForFeatures_ || closed_) return;
  waitingForFeatures_ = false;
  place(features);
}

void ChildWindowController::titleChanged() {
  auto title = webView().title();
  window().setTitle(title ? *title : kUntitled);
}

platform::Size ChildWindowController::fittedSize(double width, double ratio, double titleBarHeight,
                                                 std::optional<double> visibleHeight) {
  double height = std::round(width / ratio) + titleBarHeight;
  if (visibleHeight && *visibleHeight < height) {
    height = *visibleHeight;
    width = std::round(ratio * (*visibleHeight - titleBarHeight));
  }
  return {clampedSide(width, 1), clampedSide(height, 1)};
}

void ChildWindowController::screenShape(double width, double height, double titleBarHeight) {
  // A shape the page got wrong changes nothing: no side under a point, no
  // value that is not a finite number.
  if (!std::isfinite(width) || !std::isfinite(height) || width < kSmallestSide || height < kSmallestSide) return;
  screenRatio_ = width / height;
  titleBarHeight_ = std::isfinite(titleBarHeight) ? std::clamp(titleBarHeight, 0.0, kLargestSide) : 0;
  window().setAspect(screenRatio_, titleBarHeight_);
  if (window().isFullScreen()) return;
  auto screen = window().visibleScreenArea();
  auto size = fittedSize(window().size().width, *screenRatio_, titleBarHeight_,
                         screen ? std::optional(screen->height) : std::nullopt);
  window().resize(size);
}

void ChildWindowController::handedOffNavigation() {
  // A pop-up opened only for an outside link or a download goes away; one
  // that has shown a page stays.
  if (!webView().hasShownPage()) closeLater();
}

void ChildWindowController::closeLater() {
  auto living = weak_.weak();
  postToMain([this, living] {
    if (living && !closed_) window().close();
  });
}

void ChildWindowController::webViewDidClose() {
  if (!closed_) window().close();
}

bool ChildWindowController::windowShouldClose() {
  // Asked already and not answered: the page had its chance.
  if (closeAsked_) return true;
  closeAsked_ = true;
  auto living = weak_.weak();
  closeTimer_.start(childTiming_.closeWait, false, [this, living] {
    if (living && !closed_) window().close();
  });
  webView().callAsyncFunction(
      "return window.__veltraneMac ? window.__veltraneMac.requestClose() : false;", nlohmann::json::object(), "",
      [this, living](platform::ScriptResult result) {
        if (!living || closed_ || !closeAsked_) return;
        closeTimer_.stop();
        closeAsked_ = false;
        // True: the page asks the person and closes the window itself; the
        // next close request asks the page again.
        if (result.ok && result.value == true) return;
        window().close();
      });
  return false;
}

void ChildWindowController::windowWillClose() {
  if (closed_) return;
  closed_ = true;
  closeTimer_.stop();
  webView().stopLoading();
  owner_.forgetLater(this);
}

ChildWindows::~ChildWindows() {
  weak_.invalidate();
  destroyAll();
}

void ChildWindows::destroyAll() {
  // Taken out first: nothing a window does as it goes finds it still listed.
  auto windows = std::exchange(windows_, {});
  windows.clear();
}

ChildWindowController* ChildWindows::makeWindow(platform::WebView* opener, const platform::WindowFeatures& features,
                                                bool waitForFeatures) {
  using Controller = ChildWindowController;
  constexpr auto standard = Controller::kDefaultSize;
  constexpr auto least = Controller::kMinimumSize;
  auto configuration = makeSiteConfiguration(site_.siteURL(), site_.bridge());
  configuration.relatedTo = opener;
  platform::Size size{clampedSide(features.width.value_or(standard.width), least.width),
                      clampedSide(features.height.value_or(standard.height), least.height)};
  auto controller = std::make_unique<Controller>(*this, configuration, size, timing_);
  auto* made = controller.get();
  windows_.push_back(std::move(controller));
  made->window().setTitle(Controller::kUntitled);
  made->waitingForFeatures_ = waitForFeatures;
  if (!waitForFeatures) made->place(features);
  return made;
}

ChildWindowController* ChildWindows::openWindow(const std::string& url) {
  auto* made = makeWindow(nullptr, {}, false);
  made->webView().load(url, std::chrono::seconds(60));
  return made;
}

std::vector<ChildWindowController*> ChildWindows::openWindows() const {
  std::vector<ChildWindowController*> out;
  for (const auto& w : windows_)
    if (!w->closed()) out.push_back(w.get());
  return out;
}

void ChildWindows::broadcast(const nlohmann::json& message) {
  for (auto* w : openWindows()) site_.bridge().deliver(message, w->webView());
}

void ChildWindows::forgetLater(ChildWindowController* window) {
  auto alive = weak_.weak();
  postToMain([this, alive, window] {
    if (!alive) return;
    auto it = std::find_if(windows_.begin(), windows_.end(), [window](auto& w) { return w.get() == window; });
    if (it != windows_.end()) windows_.erase(it);
  });
}

bool ChildWindows::open(const std::string& url) { return openWindow(url) != nullptr; }

platform::WebView* ChildWindows::make(platform::WebView& opener, const nlohmann::json& features) {
  platform::WindowFeatures given;
  auto take = [&features](const char* key) -> std::optional<double> {
    auto it = features.find(key);
    if (it == features.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
  };
  given.x = take("x");
  given.y = take("y");
  given.width = take("width");
  given.height = take("height");
  // The engine tells the page's features only when the new view may be shown.
  return &makeWindow(&opener, given, true)->webView();
}

}  // namespace veltrane
