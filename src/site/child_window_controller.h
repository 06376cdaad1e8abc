#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "site/site_window.h"
#include "runtime/weak_factory.h"

namespace veltrane {

class ChildWindows;

struct ChildWindowTiming : SiteWindowTiming {
  // How long the page has to answer a close request before the window closes anyway.
  std::chrono::milliseconds closeWait{2000};
};

// A pop-up window of the site: opened when the page asks for a new window
// or the person Ctrl-clicks a site link. It takes its size and place from
// the page's window features, follows the page's title, can keep the shape
// of a shared screen the page shows, and asks the page before it closes.
class ChildWindowController final : public SiteWindow {
 public:
  using Timing = ChildWindowTiming;

  static constexpr platform::Size kDefaultSize{1100, 760};
  static constexpr platform::Size kMinimumSize{360, 280};
  static constexpr const char* kUntitled = "Veltrane";
  // The page's shape is a screen's: sides of at least a point.
  static constexpr double kSmallestSide = 1;

  // The size for a window `width` wide that keeps `ratio` (width : height
  // without the title bar) and fits the visible height of its screen.
  static platform::Size fittedSize(double width, double ratio, double titleBarHeight,
                                   std::optional<double> visibleHeight);

  // Made by `owner`, which keeps it until it has closed.
  ChildWindowController(ChildWindows& owner, const platform::WebViewConfiguration& configuration,
                        platform::Size contentSize, Timing timing);
  ~ChildWindowController() override;

  // For tests.
  std::optional<double> screenRatio() const { return screenRatio_; }
  double titleBarHeight() const { return titleBarHeight_; }
  bool closed() const { return closed_; }

  void screenShape(double width, double height, double titleBarHeight) override;
  void place(const platform::WindowFeatures& features);

  void titleChanged() override;
  void readyToShow(const platform::WindowFeatures& features) override;
  void webViewDidClose() override;
  bool windowShouldClose() override;
  void windowWillClose() override;

 protected:
  void handedOffNavigation() override;

 private:
  friend class ChildWindows;
  void closeLater();

  ChildWindows& owner_;
  Timing childTiming_;
  bool waitingForFeatures_ = false;
  // A close request is waiting for the page's answer.
  bool closeAsked_ = false;
  bool closed_ = false;
  Timer closeTimer_;
  std::optional<double> screenRatio_;
  double titleBarHeight_ = 0;
  // Last, so it goes first.
  WeakFactory<ChildWindowController> weak_{this};
};

// The child windows of one site's services, and the bridge's way to them.
// Being here is what keeps a child window alive; a closed one leaves on
// the next turn of the main loop, after its own callbacks. The owner makes
// one with the services and puts it among their targets; the windows still
// open go with it.
class ChildWindows final : public ChildWindowsTarget {
 public:
  explicit ChildWindows(SiteServices& site) : site_(site) {}
  ~ChildWindows() override;
  ChildWindows(const ChildWindows&) = delete;
  ChildWindows& operator=(const ChildWindows&) = delete;

  // A child window for a page's new window; `opener` is the web view that
  // asked (the engine loads the request into the new view). With
  // `waitForFeatures` the window is placed and shown once the engine gives
  // the page's features; otherwise at once with `features`.
  ChildWindowController* makeWindow(platform::WebView* opener, const platform::WindowFeatures& features,
                                    bool waitForFeatures);
  // Opens a site address in a new child window.
  ChildWindowController* openWindow(const std::string& url);
  // Every child window whose window is open, oldest first.
  std::vector<ChildWindowController*> openWindows() const;
  // The times of windows made from now on (tests shorten them).
  void setTiming(ChildWindowTiming timing) { timing_ = timing; }
  // Destroys every child window now, without asking its page: the owner's
  // last word at quit.
  void destroyAll();

  // ChildWindowsTarget
  bool open(const std::string& url) override;
  platform::WebView* make(platform::WebView& opener, const nlohmann::json& features) override;
  // Delivers one page message to every open child window.
  void broadcast(const nlohmann::json& message) override;

 private:
  friend class ChildWindowController;
  // Lets go of a closed window on the next turn of the main loop.
  void forgetLater(ChildWindowController* window);

  SiteServices& site_;
  ChildWindowTiming timing_;
  std::vector<std::unique_ptr<ChildWindowController>> windows_;
  // Last, so it goes first.
  WeakFactory<ChildWindows> weak_{this};
};

}  // namespace veltrane
