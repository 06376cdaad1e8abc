#pragma once

#include <functional>
#include <memory>
#include <string>

#include "platform/web_view.h"

namespace veltrane::platform {

struct Size {
  double width = 0;
  double height = 0;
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
  virtual void setTheme(bool dark, unsigned backgroundRGB) = 0;
  virtual void showOfflineCover(std::function<void()> onRetry) = 0;
  virtual void hideOfflineCover() = 0;
  virtual bool offlineCoverShown() const = 0;
  virtual void setDragStripHidden(bool hidden) = 0;

  // A page's alert, confirm or prompt, attached to this window. `done` gets
  // whether the person chose OK and, for a prompt, the field's text.
  enum class PanelKind { alert, confirm, prompt };
  virtual void runPanel(PanelKind kind, const std::string& message, const std::string& defaultText,
                        std::function<void(bool ok, std::string text)> done) = 0;
};

class WebWindowFactory {
 public:
  virtual ~WebWindowFactory() = default;
  virtual std::unique_ptr<WebWindow> makeWindow(const WebViewConfiguration& configuration, Size contentSize,
                                                Size minimumSize) = 0;
};

}  // namespace veltrane::platform
