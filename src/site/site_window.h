#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/web_window.h"
#include "runtime/timer.h"
#include "runtime/weak_factory.h"
#include "base/bridge_targets.h"
#include "site/download_notice.h"

namespace veltrane {

class SiteServices;

// Times of the offline handling and of the reveal; tests shorten them.
struct SiteWindowTiming {
  std::chrono::milliseconds retryInterval{15000};
  std::chrono::milliseconds revealDelay{150};
  // A web process that ends again within `crashWindow` of the last reload
  // is reloaded after a delay that doubles each time, up to `crashBackoffMax`.
  std::chrono::milliseconds crashWindow{30000};
  std::chrono::milliseconds crashBackoffFirst{1000};
  std::chrono::milliseconds crashBackoffMax{60000};
  // The download notice hides this long after its last file, and after the pointer leaves it.
  std::chrono::milliseconds noticeHide{8000};
  std::chrono::milliseconds noticeHideAfterPointer{4000};
};

// Base of every window that shows the site: owns one window and its web
// view and answers for both. It decides which navigations stay, go to the
// default browser, open a child window, go to the main window or become
// downloads, answers the page's panels and camera requests, and runs the
// offline cover with its retries.
class SiteWindow : public platform::WebViewDelegate, public platform::WebWindowDelegate {
 public:
  using Timing = SiteWindowTiming;

  // What the drag strip across the top of the window holds.
  struct DragStrip {
    std::vector<PageRect> areas;
    std::vector<PageRect> holes;
    double pageZoom = 1.0;
    bool hidden = false;
  };

  static constexpr unsigned kLightBackground = 0xF7F7F9;
  // Under a page that has not told its theme: what a browser gives a page.
  static constexpr unsigned kPageDefaultBackground = 0xFFFFFF;
  static constexpr unsigned kDarkBackground = 0x0B0D0F;

  // Made with `site`'s window factory, and known to `site` while it lives.
  SiteWindow(SiteServices& site, const platform::WebViewConfiguration& configuration, platform::Size contentSize,
             platform::Size minimumSize, Timing timing = {});
  ~SiteWindow() override;
  SiteWindow(const SiteWindow&) = delete;
  SiteWindow& operator=(const SiteWindow&) = delete;

  SiteServices& site() const { return site_; }
  platform::WebWindow& window() { return *window_; }
  platform::WebView& webView() { return window_->webView(); }
  // For tests.
  const DragStrip& dragStrip() const { return dragStrip_; }
  const std::optional<std::string>& failedAddress() const { return failedAddress_; }

  virtual void setDragAreas(std::vector<PageRect> areas, std::vector<PageRect> holes);
  virtual void applyTheme(bool dark);
  // Names a file saved to the Downloads folder in this window's notice.
  void showDownloadNotice(const std::string& path);
  DownloadNotice* downloadNotice() { return downloadNotice_.get(); }

  // Menu actions of the find bar.
  void showFindBar() { window_->showFindBar(); }
  void findNextMatch() { window_->findAgain(false); }
  void findPreviousMatch() { window_->findAgain(true); }

  // The page's own shape of a pop-up window; only child windows use it.
  virtual void screenShape(double /*width*/, double /*height*/, double /*titleBarHeight*/) {}

  void loadFailed(const platform::LoadError& error);
  void showOffline();
  void hideOffline();
  void retryLoad();

  // Menu actions.
  void reloadPage();
  void goBackPage() { webView().goBack(); }
  void goForwardPage() { webView().goForward(); }
  void actualSizePage() { webView().setZoom(1.0); }
  void zoomInPage();
  void zoomOutPage();
  void printPage() { webView().print(); }

  // platform::WebViewDelegate
  platform::PolicyDecision decideNavigation(const platform::NavigationAction& action) override;
  platform::PolicyDecision decideResponse(const platform::NavigationResponse& response) override;
  platform::WebView* createWebView(const platform::NavigationAction& action,
                                   const platform::WindowFeatures& features) override;
  void didCommit() override;
  void didFinish() override;
  void didFail(const platform::LoadError& error) override { loadFailed(error); }
  void webProcessTerminated() override;
  void webViewDidClose() override {}
  void runAlert(const std::string& message, std::function<void()> done) override;
  void runConfirm(const std::string& message, std::function<void(bool)> done) override;
  void runPrompt(const std::string& message, const std::string& defaultText,
                 std::function<void(std::optional<std::string>)> done) override;
  bool decideMediaCapture(const std::string& origin) override;
  // Not for a hidden window, nor while one of its panels is open.
  bool mayPrintForPage() override;

  // platform::WebWindowDelegate
  bool windowShouldClose() override { return true; }
  void windowWillClose() override {}
  void windowDidEnterFullScreen() override;
  void windowDidExitFullScreen() override;

 protected:
  virtual void pageWillLoad() {}
  virtual void sitePageDidLoad() {}
  virtual void handedOffNavigation() {}
  // Where a site link the page wanted in a new window goes instead.
  virtual void openInMainWindow(const std::string& path);

 private:
  // Counts a panel as open until its answer comes.
  std::function<void(bool, std::string)> panelEnd(std::function<void(bool, std::string)> answer);
  // Hands an outside address to the default program when it may go there.
  void handOff(const std::optional<std::string>& url);

  SiteServices& site_;
  std::unique_ptr<platform::WebWindow> window_;
  Timing timing_;
  DragStrip dragStrip_;
  std::optional<std::string> failedAddress_;
  std::unique_ptr<platform::NetworkMonitor> pathMonitor_;
  Timer retryTimer_;
  Timer revealTimer_;
  Timer crashReloadTimer_;
  int openPanels_ = 0;
  std::chrono::steady_clock::time_point lastCrashReload_{};
  std::chrono::milliseconds crashDelay_{0};
  std::unique_ptr<DownloadNotice> downloadNotice_;
  // Last, so it goes first.
  WeakFactory<SiteWindow> weak_{this};
};

}  // namespace veltrane
