#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/main_page.h"
#include "site/site_window.h"

namespace veltrane {

// The application's one long-lived window on the site. It is never closed
// (closing hides it); site paths asked for from elsewhere wait here until
// the page is ready and are then handed to the page as "navigate" messages.
class MainWindowController final : public SiteWindow, public MainPage {
 public:
  struct PendingOpen {
    std::string path;
    std::optional<std::string> workspaceId;
  };

  // The application's owner makes it on first use and hands it out as a
  // MainWindowAccess to what opens or shows it; the first one made with
  // `site` is the one `site` knows as its main window.
  explicit MainWindowController(SiteServices& site, Timing timing = {});
  ~MainWindowController() override;

  void show() override;
  void launch();
  void open(const std::string& path, const std::optional<std::string>& workspaceId) override;
  void flushOpens();
  void loadStartPage();
  void appBecameActive();

  bool started() const { return started_; }
  bool pageReady() const override { return pageReady_; }
  void deliverToPage(const nlohmann::json& message) override;
  // For tests.
  const std::vector<PendingOpen>& pendingOpens() const { return pendingOpens_; }

  // Whether this launch is a login-item launch, and the window state saved
  // before an update's relaunch; both belong to the updater, which sets them.
  struct RelaunchState {
    std::optional<std::string> path;
    bool hidden = false;
    bool fullScreen = false;
    std::optional<std::string> frontApp;
  };
  void setLaunchContext(bool launchedAsLoginItem, std::optional<RelaunchState> relaunch);

  bool windowShouldClose() override;
  void windowDidExitFullScreen() override;

 protected:
  void pageWillLoad() override { pageReady_ = false; }
  void sitePageDidLoad() override;
  void openInMainWindow(const std::string& path) override { open(path, std::nullopt); }

 private:
  bool started_ = false;
  std::vector<PendingOpen> pendingOpens_;
  bool pendingFullScreenHide_ = false;
  bool pageReady_ = false;
  bool launchedAsLoginItem_ = false;
  std::optional<RelaunchState> relaunch_;
  // Last, so it goes first.
  WeakFactory<MainWindowController> weakMain_{this};
};

// The application's main window, made on first use by whoever owns it.
using MainWindowAccess = std::function<MainWindowController&()>;

}  // namespace veltrane
