#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/web_view.h"

namespace veltrane::platform {

struct Size {
  double width = 0;
  double height = 0;
  bool operator==(const Size&) const = default;
};

// A rectangle in screen coordinates (y grows downwards).
struct ScreenArea {
  double x = 0, y = 0, width = 0, height = 0;
};

// The parts of a window's top strip that drag the window like a title bar:
// the page's areas minus its holes, in page coordinates (origin at the top
// left of the page) scaled by the page zoom. The window has the window
// manager's title bar, so nothing drags until the page names its areas.
struct DragStripShape {
  struct Rect {
    double x = 0, y = 0, width = 0, height = 0;
    bool contains(double px, double py) const { return px >= x && py >= y && px < x + width && py < y + height; }
  };
  static constexpr double kHeight = 52;
  std::vector<Rect> areas;
  std::vector<Rect> holes;
  double pageZoom = 1.0;

  // Whether a point of the strip (y down from the top of the content) drags.
  bool hits(double x, double y, double stripWidth) const {
    if (x < 0 || y < 0 || x >= stripWidth || y >= kHeight || !(pageZoom > 0)) return false;
    double px = x / pageZoom, py = y / pageZoom;
    bool inArea = false;
    for (const auto& a : areas) inArea = inArea || a.contains(px, py);
    if (!inArea) return false;
    for (const auto& h : holes)
      if (h.contains(px, py)) return false;
    return true;
  }
};

// What the download notice in a window's corner says.
struct DownloadNoticeContent {
  std::string title;
  std::string name;
  std::string tooltip;
};

// The notice's buttons and the pointer over it.
class DownloadNoticeDelegate {
 public:
  virtual ~DownloadNoticeDelegate() = default;
  virtual void showInFiles() = 0;
  virtual void dismiss() = 0;
  virtual void pointerEntered() = 0;
  virtual void pointerLeft() = 0;
};

// Receives every message posted to the page bridge by any web view.
class ScriptMessageHandler {
 public:
  virtual ~ScriptMessageHandler() = default;
  virtual void didReceive(WebView& sender, const ScriptMessageSource& source, const nlohmann::json& body,
                          ScriptReply reply) = 0;
};

// How a site web view is made (the recipe every site window shares).
struct WebViewConfiguration {
  // Appended to the engine's own user agent.
  std::string applicationNameForUserAgent;
  // The page's side of the bridge: runs at document start in the top frame
  // of the page's own world.
  std::string pageScript;
  // Runs at document start in the top frame only, in `relayWorld`; it alone
  // can post to `relayHandlerName`, and it vouches for its frame's origin.
  std::string relayScript;
  std::string relayWorld;
  std::string relayHandlerName;
  // The handler every frame of the page's world sees; what arrives there
  // carries no trusted source.
  std::string pageHandlerName;
  ScriptMessageHandler* handler = nullptr;
  // A pop-up's web view is made related to the web view that opened it, so
  // the engine can load the page's request into it.
  WebView* relatedTo = nullptr;
};

class WebWindowDelegate {
 public:
  virtual ~WebWindowDelegate() = default;
  virtual bool windowShouldClose() = 0;
  virtual void windowWillClose() = 0;
  virtual void windowDidEnterFullScreen() = 0;
  virtual void windowDidExitFullScreen() = 0;
};

// A top-level window holding one web view, the offline cover and the
// title-bar drag strip.
class WebWindow {
 public:
  virtual ~WebWindow() = default;
  virtual WebView& webView() = 0;
  virtual void setDelegate(WebWindowDelegate* delegate) = 0;
  virtual void setTitle(const std::string& title) = 0;
  // Shows the window, brings it to the front and gives it focus.
  virtual void present() = 0;
  // Brings the window to the front without activating the application.
  virtual void orderFront() = 0;
  virtual void orderOut() = 0;
  virtual bool isVisible() const = 0;
  virtual bool isActive() const = 0;
  virtual bool isFullScreen() const = 0;
  virtual void toggleFullScreen() = 0;
  virtual void center() = 0;
  virtual void setFrameAutosaveName(const std::string& name) = 0;
  // The page's theme: the toolkit's dark or light style and this background.
  virtual void setTheme(bool dark, unsigned backgroundRGB) = 0;
  // Before the page has told its theme: the desktop's own style and its
  // window background for the chrome, so the window's text and background
  // always agree; the page's view keeps its own background.
  virtual void followDesktopStyle() = 0;
  // Whether the window shows the application's menu bar (its keys work
  // either way).
  virtual void setShowsMenuBar(bool shows) = 0;
  virtual void showOfflineCover(std::function<void()> onRetry) = 0;
  virtual void hideOfflineCover() = 0;
  virtual bool offlineCoverShown() const = 0;
  virtual void setDragStripHidden(bool hidden) = 0;
  // Which points of the strip drag the window; every other point goes to the page.
  virtual void setDragStrip(const DragStripShape& shape) = 0;

  // Closes the window as its close button does: the delegate may refuse.
  virtual void performClose() = 0;
  // Closes the window without asking the delegate (it still hears windowWillClose).
  virtual void close() = 0;
  virtual void miniaturize() = 0;
  virtual void toggleMaximized() = 0;
  // The window's outer size, and a new one that keeps its top-left corner.
  virtual Size size() const = 0;
  virtual void resize(Size size) = 0;
  // Places the window's top-left corner at a point of the screen.
  virtual void moveTo(double x, double y) = 0;
  // The first monitor of the display, and the usable area of the monitor the
  // window is on; none when the display has no monitor.
  virtual std::optional<ScreenArea> firstScreen() const = 0;
  virtual std::optional<ScreenArea> visibleScreenArea() const = 0;
  // Keeps width : (height - extraHeight) at `ratio` while the person
  // resizes; none lets any shape through.
  virtual void setAspect(std::optional<double> ratio, double extraHeight) = 0;

  // The find bar: shown below the top inset at the right, searching this
  // window's web view as its text changes.
  virtual void showFindBar() = 0;
  virtual bool findBarShown() const = 0;
  // Searches again for the bar's text (the bar is shown first when hidden).
  virtual void findAgain(bool backwards) = 0;

  // The download notice; showing it again updates its texts in place.
  virtual void showDownloadNotice(const DownloadNoticeContent& content, DownloadNoticeDelegate* delegate) = 0;
  virtual void hideDownloadNotice() = 0;
  virtual bool downloadNoticeShown() const = 0;

  // A page's alert, confirm or prompt, attached to this window. `done` gets
  // whether the person chose OK and, for a prompt, the field's text.
  enum class PanelKind { alert, confirm, prompt };
  virtual void runPanel(PanelKind kind, const std::string& message, const std::string& defaultText,
                        std::function<void(bool ok, std::string text)> done) = 0;
};

// One download of any web view; `id` names it in every call.
struct DownloadInfo {
  std::uint64_t id = 0;
  WebView* view = nullptr;  // the view that started it, when known
  std::string sourceURL;
  std::string suggestedName;
};

// Decides where every download goes and hears how it ends; on the main loop.
class DownloadDelegate {
 public:
  virtual ~DownloadDelegate() = default;
  // `choose` gets the file to write (which exists already, made for this
  // download) or none to cancel; it may be called later.
  virtual void decideDestination(const DownloadInfo& download, std::function<void(std::optional<std::string>)> choose) = 0;
  virtual void didFinish(std::uint64_t id) = 0;
  virtual void didFail(std::uint64_t id, bool cancelled, const std::string& message) = 0;
};

class WebWindowFactory {
 public:
  virtual ~WebWindowFactory() = default;
  // Where downloads of every web view made from now on are decided.
  virtual void setDownloadDelegate(DownloadDelegate* /*delegate*/) {}
  // Spelling checked while typing, in every web view (the engine marks
  // misspelled words and offers its guesses in the context menu).
  virtual void setSpellChecking(bool /*on*/) {}
  virtual bool spellChecking() const { return false; }
  virtual std::unique_ptr<WebWindow> makeWindow(const WebViewConfiguration& configuration, Size contentSize,
                                                Size minimumSize) = 0;
};

}  // namespace veltrane::platform
