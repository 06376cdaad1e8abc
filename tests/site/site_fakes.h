/*
 * The fakes record every call in public fields that tests read and set directly. RecordingDesktop
 * logs opened addresses, badges, alerts and waiting windows, and keeps a list of live network
 * monitors. FakeWebView and FakeWebWindow count navigation, window and script calls, and hold the
 * callbacks tests finish by hand. FakeWindowFactory hands out FakeWebWindows and remembers them.
 * realSite and inPage run real GTK views instead and need a display.
 */
#pragma once

// Doubles of the desktop and, for the tests that need no display, of the
// window and web view; and helpers for the tests that run the real
// WebKitGTK view against the stand-in.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "platform/desktop.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/script_result.h"
#include "platform/web_window.h"
#include "site/site_services.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"

namespace veltrane::testing {

class RecordingDesktop final : public platform::Desktop {
 public:
  // Adds itself to its owner's monitors when built and removes itself when destroyed, so monitors
  // lists only live monitors. The desktop must outlive each monitor, since the destructor reaches
  // back into it.
  struct Monitor final : platform::NetworkMonitor {
    RecordingDesktop* owner;
    std::function<void(bool)> report;
    Monitor(RecordingDesktop* o, std::function<void(bool)> r) : owner(o), report(std::move(r)) { owner->monitors.push_back(this); }
    ~Monitor() override { std::erase(owner->monitors, this); }
  };

  std::vector<std::string> opened;
  // A nullopt entry records a cleared badge.
  std::vector<std::optional<std::string>> badges;
  bool active = true;
  std::vector<Monitor*> monitors;

  // Runs for each address handed to the default program (a fake browser, say).
  std::function<void(const std::string&)> onOpen;
  // Records the address before running onOpen, and always reports success.
  bool openInDefaultProgram(const std::string& url) override {
    opened.push_back(url);
    if (onOpen) onOpen(url);
    return true;
  }
  void setBadgeLabel(const std::optional<std::string>& label) override { badges.push_back(label); }
  bool applicationIsActive() const override { return active; }
  std::unique_ptr<platform::NetworkMonitor> monitorNetwork(std::function<void(bool)> onReport) override {
    return std::make_unique<Monitor>(this, std::move(onReport));
  }
  std::function<void()> activated;
  // Keeps only the latest observer; tests call activated() to act as the desktop.
  void observeApplicationActivation(std::function<void()> onActivated) override { activated = std::move(onActivated); }

  std::vector<std::vector<std::string>> shownInFiles;
  std::vector<std::string> recent;
  std::vector<std::pair<std::string, std::string>> alerts;
  void showInFileManager(const std::vector<std::string>& paths) override { shownInFiles.push_back(paths); }
  void addToRecentFiles(const std::string& path) override { recent.push_back(path); }
  void showAlert(const std::string& message, const std::string& detail) override { alerts.emplace_back(message, detail); }

  struct Waiting final : platform::WaitingWindow {
    RecordingDesktop* owner;
    // waitingShown rises by one for each live waiting window and falls when it is destroyed, so 0
    // means none are shown.
    explicit Waiting(RecordingDesktop* o) : owner(o) { ++owner->waitingShown; }
    ~Waiting() override { --owner->waitingShown; }
  };
  int waitingShown = 0;
  std::vector<std::string> waitingMessages;
  std::function<void()> cancelWaiting;
  std::unique_ptr<platform::WaitingWindow> showWaitingWindow(const std::string& message,
                                                             std::function<void()> onCancel) override {
    waitingMessages.push_back(message);
    // Only the latest cancel callback is kept, for a test to call as the user's cancel.
    cancelWaiting = std::move(onCancel);
    return std::make_unique<Waiting>(this);
  }

  void reportNetwork(bool reachable) {
    // Iterates over a copy, because a report may destroy a monitor, which would erase it from
    // monitors in the middle of the loop.
    auto current = monitors;
    for (auto* m : current) m->report(reachable);
  }
};

class FakeWebView final : public platform::WebView {
 public:
  platform::WebViewDelegate* delegate = nullptr;
  std::optional<std::string> currentURL;
  std::vector<std::string> loads;
  std::vector<std::string> evaluated;
  std::vector<std::string> downloads;
  int reloads = 0;
  double zoomLevel = 1.0;
  bool revealed = true;
  unsigned underPage = 0;

  void setDelegate(platform::WebViewDelegate* d) override { delegate = d; }
  std::optional<std::string> url() const override { return currentURL; }
  // The timeout is ignored, and currentURL is left unchanged; tests set it themselves.
  void load(const std::string& url, std::chrono::seconds) override { loads.push_back(url); }
  void reload() override { ++reloads; }
  int backs = 0, forwards = 0, prints = 0;
  // History never reports a page to go to, yet goBack and goForward are still counted.
  bool canGoBack() const override { return false; }
  bool canGoForward() const override { return false; }
  void goBack() override { ++backs; }
  void goForward() override { ++forwards; }
  double zoom() const override { return zoomLevel; }
  void setZoom(double z) override { zoomLevel = z; }
  // The world name is ignored; only the script text is kept.
  void evaluate(const std::string& script, const std::string&) override { evaluated.push_back(script); }
  // Scripts answer in turn from `scriptAnswers`, else fail; a held answer waits in `heldScripts`.
  bool holdScripts = false;
  std::vector<std::function<void(platform::ScriptResult)>> heldScripts;
  void callAsyncFunction(const std::string&, const nlohmann::json&, const std::string&,
                         std::function<void(platform::ScriptResult)> done) override {
    // When holding, the callback waits for a test to call it. Otherwise queued answers are used
    // first to last, and with none left the call fails with "no page".
    if (holdScripts) return heldScripts.push_back(std::move(done));
    if (!scriptAnswers.empty()) {
      auto answer = scriptAnswers.front();
      scriptAnswers.erase(scriptAnswers.begin());
      return done(answer);
    }
    done({false, nullptr, "no page"});
  }
  void setRevealed(bool r) override { revealed = r; }
  void setUnderPageColor(unsigned rgb) override { underPage = rgb; }
  bool capturesCameraOrMicrophone() const override { return false; }
  void startDownload(const std::string& url) override { downloads.push_back(url); }
  void print() override { ++prints; }
  std::optional<std::string> pageTitle;
  bool shownPage = false;
  int stops = 0;
  std::vector<std::string> editing;
  std::vector<platform::ScriptResult> scriptAnswers;  // answers for callAsyncFunction, in turn
  std::optional<std::string> title() const override { return pageTitle; }
  bool hasShownPage() const override { return shownPage; }
  void stopLoading() override { ++stops; }
  // Find answers at once that nothing was found.
  void find(const std::string&, bool, std::function<void(bool)> done) override { done(false); }
  void editingCommand(const std::string& command) override { editing.push_back(command); }
};

class FakeWebWindow final : public platform::WebWindow {
 public:
  FakeWebView view;
  platform::WebWindowDelegate* delegate = nullptr;
  bool visible = false, fullScreen = false, cover = false, dark = false, stripHidden = false;
  int presents = 0;
  std::function<void()> onRetry;
  std::vector<std::pair<PanelKind, std::function<void(bool, std::string)>>> panels;

  platform::WebView& webView() override { return view; }
  void setDelegate(platform::WebWindowDelegate* d) override { delegate = d; }
  void setTitle(const std::string& t) override { title = t; }
  // present and orderFront both make the window visible, but count separately so tests can tell
  // them apart.
  void present() override {
    visible = true;
    ++presents;
  }
  int ordersFront = 0;
  void orderFront() override {
    visible = true;
    ++ordersFront;
  }
  void orderOut() override { visible = false; }
  bool isVisible() const override { return visible; }
  std::optional<bool> active;  // as visible unless set
  // Follows visible unless a test sets active, so a visible window can be made to look inactive.
  bool isActive() const override { return active.value_or(visible); }
  bool isFullScreen() const override { return fullScreen; }
  // The window manager answers later; tests finish the change themselves.
  int fullScreenToggles = 0;
  void toggleFullScreen() override { ++fullScreenToggles; }
  void center() override { centered = true; }
  void setFrameAutosaveName(const std::string&) override {}
  void setTheme(bool d, unsigned) override { dark = d; }
  void followDesktopStyle() override { desktopStyle = true; }
  void setShowsMenuBar(bool shows) override { menuBar = shows; }
  bool menuBar = true;
  bool desktopStyle = false;
  void showOfflineCover(std::function<void()> retry) override {
    cover = true;
    onRetry = std::move(retry);
  }
  void hideOfflineCover() override { cover = false; }
  bool offlineCoverShown() const override { return cover; }
  void setDragStripHidden(bool hidden) override { stripHidden = hidden; }
  platform::DragStripShape strip;
  std::string title;
  int closes = 0, performCloses = 0, miniaturized = 0, maximizeToggles = 0, findBars = 0;
  std::vector<bool> findsAgain;
  // Starts at 1100 by 760 on a 1920 by 1080 screen whose visible area is 40 pixels shorter, at
  // 1920 by 1040.
  platform::Size outerSize{1100, 760};
  std::optional<platform::ScreenArea> screen = platform::ScreenArea{0, 0, 1920, 1080};
  std::optional<platform::ScreenArea> visibleArea = platform::ScreenArea{0, 0, 1920, 1040};
  std::optional<std::pair<double, double>> movedTo;
  bool centered = false;
  std::optional<double> aspect;
  double aspectExtra = 0;
  std::optional<platform::DownloadNoticeContent> notice;
  platform::DownloadNoticeDelegate* noticeDelegate = nullptr;
  void setDragStrip(const platform::DragStripShape& shape) override { strip = shape; }
  // Counts every attempt, but closes only if the delegate, when there is one, agrees. close then
  // counts, tells the delegate and hides the window.
  void performClose() override {
    ++performCloses;
    if (delegate && !delegate->windowShouldClose()) return;
    close();
  }
  void close() override {
    ++closes;
    if (delegate) delegate->windowWillClose();
    visible = false;
  }
  void miniaturize() override { ++miniaturized; }
  void toggleMaximized() override { ++maximizeToggles; }
  platform::Size size() const override { return outerSize; }
  void resize(platform::Size s) override { outerSize = s; }
  void moveTo(double x, double y) override { movedTo = std::pair(x, y); }
  std::optional<platform::ScreenArea> firstScreen() const override { return screen; }
  std::optional<platform::ScreenArea> visibleScreenArea() const override { return visibleArea; }
  void setAspect(std::optional<double> ratio, double extra) override {
    aspect = ratio;
    aspectExtra = extra;
  }
  void showFindBar() override { ++findBars; }
  bool findBarShown() const override { return findBars > 0; }
  void findAgain(bool backwards) override { findsAgain.push_back(backwards); }
  void showDownloadNotice(const platform::DownloadNoticeContent& content, platform::DownloadNoticeDelegate* d) override {
    notice = content;
    noticeDelegate = d;
  }
  void hideDownloadNotice() override {
    notice.reset();
    noticeDelegate = nullptr;
  }
  bool downloadNoticeShown() const override { return notice.has_value(); }
  void runPanel(PanelKind kind, const std::string&, const std::string&,
                std::function<void(bool, std::string)> done) override {
    panels.emplace_back(kind, std::move(done));
  }
};

class FakeWindowFactory final : public platform::WebWindowFactory {
 public:
  std::vector<FakeWebWindow*> made;
  // The configuration and sizes are ignored. The caller owns the window, and made's raw pointer is
  // usable only while that window lives.
  std::unique_ptr<platform::WebWindow> makeWindow(const platform::WebViewConfiguration&, platform::Size,
                                                  platform::Size) override {
    auto window = std::make_unique<FakeWebWindow>();
    made.push_back(window.get());
    return window;
  }
  void setSpellChecking(bool on) override { spelling = on; }
  bool spellChecking() const override { return spelling; }
  bool spelling = true;
};

// The site's services on the real GTK windows and WebKitGTK views, with a
// recording desktop; none when there is no display. With one, a toolkit
// that does not start fails the test.
inline std::unique_ptr<SiteServices> realSite(RecordingDesktop& desktop, BridgeTargets targets = {}) {
  // With no display this returns null and records no failure, so tests can skip.
  if (!hasDisplay()) return nullptr;
  if (!platform::linux_gtk::initializeToolkit()) {
    ADD_FAILURE() << "the toolkit did not start on the display";
    return nullptr;
  }
  // One factory for the whole process, kept until exit and shared by every call.
  static platform::linux_gtk::GtkWebWindowFactory factory;
  return std::make_unique<SiteServices>(SiteServices::Setup{
      .windows = &factory, .desktop = &desktop, .defaults = nullptr, .targets = std::move(targets), .siteURL = testing::standInSiteURL()});
}

// Runs `body` as an async function in the page's own world and waits for it.
inline nlohmann::json inPage(platform::WebView& view, const std::string& body,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  // Shared with the callback: an answer that comes after the wait gave up
  // (or when the view goes) must not write into this ended call.
  auto outcome = std::make_shared<std::optional<platform::ScriptResult>>();
  // An empty world name is passed, and the body gets an empty argument object.
  view.callAsyncFunction(body, nlohmann::json::object(), "",
                         [outcome](platform::ScriptResult r) { *outcome = std::move(r); });
  // Throws if no answer comes within the timeout, and throws with the page's error if the script
  // failed; otherwise returns the script's value.
  if (!runUntil([&] { return outcome->has_value(); }, timeout)) throw std::runtime_error("the page did not answer");
  if (!(*outcome)->ok) throw std::runtime_error("page script failed: " + (*outcome)->error);
  return (*outcome)->value;
}

}  // namespace veltrane::testing
