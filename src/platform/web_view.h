#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace veltrane::platform {

// Which frame a navigation targets. Some engines do not say whether a
// navigation action is for the main frame; the policies then wait for the
// response, which always says.
enum class TargetFrame { none, main, sub, unknown };

struct NavigationAction {
  std::optional<std::string> url;
  TargetFrame target = TargetFrame::main;
  bool linkActivated = false;
  // The "open in a new window" modifier held with a link (Ctrl).
  bool newWindowModifier = false;
  // The link's download attribute asked for a download.
  bool wantsDownload = false;
};

struct NavigationResponse {
  std::optional<std::string> url;
  bool mainFrame = false;
  bool isHTTP = false;
  int status = 0;
  std::string contentDisposition;  // as sent; empty when absent
  bool canShowMIMEType = true;
};

enum class PolicyDecision { allow, cancel, download };

struct WindowFeatures {
  std::optional<double> x, y, width, height;
};

struct LoadError {
  enum class Kind { cancelled, interruptedByPolicy, other };
  Kind kind = Kind::other;
  std::optional<std::string> failingURL;
  std::string message;
};

// Where a page-script message came from, as far as the engine and the
// bridge's relay can vouch for it.
struct ScriptMessageSource {
  bool mainFrame = false;
  std::optional<std::string> origin;  // "scheme://host[:port]" of the posting document
};

// Answers one script message; called exactly once.
using ScriptReply = std::function<void(std::optional<nlohmann::json> result, std::optional<std::string> error)>;

// What a script evaluated in the page gave (platform/script_result.h).
struct ScriptResult;

class WebView;

// What a web view reports; all on the main thread.
class WebViewDelegate {
 public:
  virtual ~WebViewDelegate() = default;
  virtual PolicyDecision decideNavigation(const NavigationAction& action) = 0;
  virtual PolicyDecision decideResponse(const NavigationResponse& response) = 0;
  // The page asked for a new window; the result is the new window's web view, or none.
  virtual WebView* createWebView(const NavigationAction& action, const WindowFeatures& features) = 0;
  virtual void didCommit() = 0;
  virtual void didFinish() = 0;
  virtual void didFail(const LoadError& error) = 0;
  virtual void webProcessTerminated() = 0;
  virtual void webViewDidClose() = 0;
  virtual void runAlert(const std::string& message, std::function<void()> done) = 0;
  virtual void runConfirm(const std::string& message, std::function<void(bool)> done) = 0;
  virtual void runPrompt(const std::string& message, const std::string& defaultText,
                         std::function<void(std::optional<std::string>)> done) = 0;
  // Camera or microphone for the page whose origin is given; true grants.
  virtual bool decideMediaCapture(const std::string& origin) = 0;
  // The page asked to print; false lets the request end without printing.
  virtual bool mayPrintForPage() = 0;
  // The page's title changed.
  virtual void titleChanged() {}
  // A view made for a page's new window may be shown now; the features are
  // what the page asked for (known only at this point).
  virtual void readyToShow(const WindowFeatures& /*features*/) {}
};

// One web view on the site. Script worlds are named; an empty name is the
// page's own world.
class WebView {
 public:
  virtual ~WebView() = default;
  virtual void setDelegate(WebViewDelegate* delegate) = 0;
  virtual std::optional<std::string> url() const = 0;
  virtual void load(const std::string& url, std::chrono::seconds timeout) = 0;
  virtual void reload() = 0;
  virtual bool canGoBack() const = 0;
  virtual bool canGoForward() const = 0;
  virtual void goBack() = 0;
  virtual void goForward() = 0;
  virtual double zoom() const = 0;
  virtual void setZoom(double zoom) = 0;
  // Runs a script; its result and errors are ignored.
  virtual void evaluate(const std::string& script, const std::string& world) = 0;
  // Calls `body` as the body of an async function with `arguments` (a JSON
  // object of strings) as its parameters; `done` gets the awaited result.
  virtual void callAsyncFunction(const std::string& body, const nlohmann::json& arguments, const std::string& world,
                                 std::function<void(ScriptResult)> done) = 0;
  // Hidden until the first page commits, so a blank view never flashes.
  virtual void setRevealed(bool revealed) = 0;
  virtual void setUnderPageColor(unsigned rgb) = 0;
  virtual bool capturesCameraOrMicrophone() const = 0;
  virtual void startDownload(const std::string& url) = 0;
  // Shows the print dialog for the page.
  virtual void print() = 0;
  // The page's title; none when it has none.
  virtual std::optional<std::string> title() const = 0;
  // Whether the view has shown a page (its history has a current item).
  virtual bool hasShownPage() const = 0;
  virtual void stopLoading() = 0;
  // Searches the page for `text`, ignoring case and wrapping around; `done`
  // gets whether there is a match, possibly more than once (the last call
  // counts) until the next search. An empty text clears the search.
  virtual void find(const std::string& text, bool backwards, std::function<void(bool found)> done) = 0;
  // Runs one of the engine's editing commands ("Cut", "Copy", "Paste",
  // "PasteAsPlainText", "SelectAll", "Undo", "Redo").
  virtual void editingCommand(const std::string& command) = 0;
};

}  // namespace veltrane::platform
