/*
 * Tests MainWindowController's handling of the site window against a fake window factory, a fake
 * web view, a recording desktop and recording child windows. The fixture builds the services with
 * the recorder as child-window target, gives the controller short timers and keeps a pointer to
 * the fake window it created. The cases cover navigation and response policy, new-window requests,
 * the offline cover and its retries, crash reloads with backoff, page readiness, zoom limits,
 * modal panels, media capture, queued opens, launch modes, closing and app activation.
 * Timer-driven tests pump the event loop with runUntil or runFor.
 */
#include "site/site_window.h"

#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using platform::NavigationAction;
using platform::NavigationResponse;
using platform::PolicyDecision;
using platform::TargetFrame;
using testing::FakeWebView;
using testing::FakeWebWindow;

// Records every child-window request. open always reports success and make returns no view, so the
// controller's own fallbacks are what the tests observe.
struct RecordingChildren final : ChildWindowsTarget {
  std::vector<std::string> opened;
  std::vector<nlohmann::json> made;
  std::vector<nlohmann::json> broadcasts;
  bool open(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  platform::WebView* make(platform::WebView&, const nlohmann::json& features) override {
    made.push_back(features);
    return nullptr;
  }
  void broadcast(const nlohmann::json& message) override { broadcasts.push_back(message); }
};

class SiteWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BridgeTargets targets;
    // Routes the controller's child-window requests to the recorder.
    targets.childWindows = children;
    services = std::make_unique<SiteServices>(
        SiteServices::Setup{.windows = &factory, .desktop = &desktop, .defaults = nullptr, .targets = targets, .siteURL = testing::standInSiteURL()});
    // Short timers keep timer tests fast: retries every 40 ms, crash backoff starting at 40 ms and
    // capped at 100 ms, and a crash more than 500 ms after a reload counting as fresh.
    SiteWindow::Timing timing;
    timing.retryInterval = std::chrono::milliseconds(40);
    timing.revealDelay = std::chrono::milliseconds(10);
    timing.crashWindow = std::chrono::milliseconds(500);
    timing.crashBackoffFirst = std::chrono::milliseconds(40);
    timing.crashBackoffMax = std::chrono::milliseconds(100);
    main = std::make_unique<MainWindowController>(*services, timing);
    // The controller creates its window in its constructor, so the last window made is the one
    // under test.
    window = factory.made.back();
  }

  FakeWebView& view() { return window->view; }
  std::string site(const std::string& path) { return testing::standIn().url() + path; }
  // Same port under the name localhost; the controller treats this address as outside the site.
  std::string otherHost(const std::string& path) {
    return "http://localhost:" + std::to_string(testing::standIn().port()) + path;
  }

  testing::FakeWindowFactory factory;
  testing::RecordingDesktop desktop;
  std::shared_ptr<RecordingChildren> children = std::make_shared<RecordingChildren>();
  std::unique_ptr<SiteServices> services;
  std::unique_ptr<MainWindowController> main;
  FakeWebWindow* window = nullptr;
};

TEST_F(SiteWindowTest, NavigationPolicy) {
  struct Case {
    const char* name;
    NavigationAction action;
    PolicyDecision decision;
    std::vector<std::string> opened;
    std::vector<std::string> children;
  };
  // Builds a user-clicked link; cases change the target, Ctrl state or linkActivated from here.
  auto link = [](std::optional<std::string> url, TargetFrame target = TargetFrame::main, bool ctrl = false) {
    NavigationAction a;
    a.url = std::move(url);
    a.target = target;
    a.linkActivated = true;
    a.newWindowModifier = ctrl;
    return a;
  };
  NavigationAction download = link(site("/file"));
  download.wantsDownload = true;
  NavigationAction scripted = link(site("/x"));
  scripted.linkActivated = false;
  std::string outside = otherHost("/page");
  // Outcomes: downloads stay downloads; sub-frames, missing targets, no URL, about, blob and data
  // are allowed. Outside links and mailto (any case of scheme) are cancelled and handed to the
  // desktop, while tel is cancelled without hand-off. From an unknown frame an outside http link
  // is allowed so the response policy decides. A site link is allowed unless Ctrl is held, which
  // cancels it and opens a child window instead.
  std::vector<Case> cases = {
      {"download attribute", download, PolicyDecision::download, {}, {}},
      {"sub-frame to anywhere", link("https://elsewhere.example/", TargetFrame::sub), PolicyDecision::allow, {}, {}},
      {"no target frame", link("https://elsewhere.example/", TargetFrame::none), PolicyDecision::allow, {}, {}},
      {"no URL", link(std::nullopt), PolicyDecision::allow, {}, {}},
      {"about", link("about:blank"), PolicyDecision::allow, {}, {}},
      {"blob", link("BLOB:" + site("/1")), PolicyDecision::allow, {}, {}},
      {"data", link("data:text/html,hi"), PolicyDecision::allow, {}, {}},
      {"outside link", link(outside), PolicyDecision::cancel, {outside}, {}},
      {"outside in capitals", link("HTTPS://elsewhere.example/"), PolicyDecision::cancel, {"HTTPS://elsewhere.example/"}, {}},
      {"mail", link("mailto:a@example.com"), PolicyDecision::cancel, {"mailto:a@example.com"}, {}},
      {"tel", link("tel:+123"), PolicyDecision::cancel, {}, {}},
      {"mail from an unknown frame", link("mailto:a@example.com", TargetFrame::unknown), PolicyDecision::cancel,
       {"mailto:a@example.com"}, {}},
      {"outside http from an unknown frame waits for its response", link(outside, TargetFrame::unknown),
       PolicyDecision::allow, {}, {}},
      {"site, not a link", scripted, PolicyDecision::allow, {}, {}},
      {"site link", link(site("/a")), PolicyDecision::allow, {}, {}},
      {"site link with Ctrl", link(site("/b"), TargetFrame::main, true), PolicyDecision::cancel, {}, {site("/b")}},
  };
  for (const auto& c : cases) {
    // Cleared per case so each expectation sees only that case's hand-offs.
    desktop.opened.clear();
    children->opened.clear();
    EXPECT_EQ(main->decideNavigation(c.action), c.decision) << c.name;
    EXPECT_EQ(desktop.opened, c.opened) << c.name;
    EXPECT_EQ(children->opened, c.children) << c.name;
  }
}

TEST_F(SiteWindowTest, ResponsePolicyShowsTheCoverForSiteServerErrorsOfTheMainFrameOnly) {
  struct Case {
    const char* name;
    NavigationResponse response;
    PolicyDecision decision;
    bool cover;
    std::vector<std::string> opened;
  };
  auto response = [](std::string url, int status, bool mainFrame = true) {
    NavigationResponse r;
    r.url = std::move(url);
    r.status = status;
    r.isHTTP = true;
    r.mainFrame = mainFrame;
    return r;
  };
  // The "Attachment" disposition with a capital A still triggers a download, as does a MIME type
  // the view cannot show.
  NavigationResponse attachment = response(site("/f"), 200);
  attachment.contentDisposition = "Attachment; filename=a.pdf";
  NavigationResponse unshowable = response(site("/f"), 200);
  unshowable.canShowMIMEType = false;
  // Only a main-frame site response with a 503 shows the cover and cancels. A site 404, sub-frame
  // errors and outside errors are allowed. An outside page in the main frame is cancelled and
  // opened on the desktop.
  std::vector<Case> cases = {
      {"attachment", attachment, PolicyDecision::download, false, {}},
      {"unshowable type", unshowable, PolicyDecision::download, false, {}},
      {"sub-frame 503", response(site("/frame"), 503, false), PolicyDecision::allow, false, {}},
      {"outside 503", response(otherHost("/x"), 503, false), PolicyDecision::allow, false, {}},
      {"site 404", response(site("/missing"), 404), PolicyDecision::allow, false, {}},
      {"outside page in the window itself", response(otherHost("/x"), 200), PolicyDecision::cancel, false,
       {otherHost("/x")}},
      {"site 503", response(site("/busy"), 503), PolicyDecision::cancel, true, {}},
  };
  for (const auto& c : cases) {
    desktop.opened.clear();
    EXPECT_EQ(main->decideResponse(c.response), c.decision) << c.name;
    EXPECT_EQ(window->cover, c.cover) << c.name;
    EXPECT_EQ(desktop.opened, c.opened) << c.name;
  }
  // The cover remembers the address that failed, for later retries.
  EXPECT_EQ(main->failedAddress(), site("/busy"));
}

TEST_F(SiteWindowTest, NewWindows) {
  auto action = [](std::optional<std::string> url, bool link, bool ctrl = false) {
    NavigationAction a;
    a.url = std::move(url);
    a.linkActivated = link;
    a.newWindowModifier = ctrl;
    return a;
  };
  main->show();
  // Every call returns no view. An outside link goes to the desktop, and tel is dropped without
  // hand-off.
  EXPECT_EQ(main->createWebView(action("https://elsewhere.example/x", true), {}), nullptr);
  EXPECT_EQ(main->createWebView(action("tel:1", true), {}), nullptr);
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://elsewhere.example/x"});

  platform::WindowFeatures wide;
  wide.width = 400;
  // /api/files opens without window features become downloads in the main view whether clicked or
  // scripted; the one with a width goes to a child window instead.
  main->createWebView(action(site("/api/files/1"), true), {});
  main->createWebView(action(site("/api/files/2"), false), {});
  main->createWebView(action(site("/api/files/3"), false), wide);
  EXPECT_EQ(view().downloads, (std::vector<std::string>{site("/api/files/1"), site("/api/files/2")}));

  // A site link becomes a pending open keeping path, query and fragment, queued because the page
  // is not ready.
  main->createWebView(action(site("/c/1?x=1#m"), true), {});
  EXPECT_EQ(main->pendingOpens().size(), 1u);
  EXPECT_EQ(main->pendingOpens()[0].path, "/c/1?x=1#m");

  main->createWebView(action(site("/c/2"), true, true), {});
  main->createWebView(action(site("/c/3"), false), {});
  main->createWebView(action("about:blank", false), {});
  main->createWebView(action(std::nullopt, false), {});
  // The features passed on hold only the width that was set, as a number: 400.0.
  EXPECT_EQ(children->made.size(), 5u) << "the wide /api pop-up, Ctrl-click, script, blank and no URL";
  EXPECT_EQ(children->made[0], nlohmann::json({{"width", 400.0}}));
}

TEST_F(SiteWindowTest, OfflineCoverRetriesOnItsTimerAndWhenTheNetworkReturns) {
  platform::LoadError cancelled{platform::LoadError::Kind::cancelled, site("/a"), ""};
  platform::LoadError interrupted{platform::LoadError::Kind::interruptedByPolicy, site("/a"), ""};
  // Cancelled and policy-interrupted loads are not failures: no cover and no failed address.
  main->loadFailed(cancelled);
  main->loadFailed(interrupted);
  EXPECT_FALSE(window->cover);
  EXPECT_FALSE(main->failedAddress());
  main->loadFailed({platform::LoadError::Kind::other, otherHost("/away"), "unreachable"});
  EXPECT_FALSE(window->cover) << "an outside address that fails is not the site being offline";
  EXPECT_FALSE(main->failedAddress());
  EXPECT_EQ(desktop.opened, std::vector<std::string>{otherHost("/away")});

  // The first site failure shows the cover and starts one network monitor. The later failure with
  // no URL keeps "/b" as the failed address and adds no monitor.
  main->loadFailed({platform::LoadError::Kind::other, site("/b"), "down"});
  main->loadFailed({platform::LoadError::Kind::other, std::nullopt, "down again"});
  EXPECT_TRUE(window->cover);
  EXPECT_EQ(desktop.monitors.size(), 1u) << "one monitor per offline spell";
  EXPECT_EQ(main->failedAddress(), site("/b"));

  view().loads.clear();
  // The first network report only sets the state; only a change from offline to online retries the
  // failed address.
  desktop.reportNetwork(true);  // the first report never retries
  desktop.reportNetwork(false);
  EXPECT_TRUE(view().loads.empty());
  desktop.reportNetwork(true);
  EXPECT_EQ(view().loads, std::vector<std::string>{site("/b")});

  view().loads.clear();
  // With a 40 ms retry interval at least two timer retries arrive well within the 2 s limit.
  ASSERT_TRUE(testing::runUntil([&] { return view().loads.size() >= 2; }, std::chrono::seconds(2)));
  for (const auto& load : view().loads) EXPECT_EQ(load, site("/b")) << "the timer retries the failed address";

  // While the cover is up, reloadPage loads the failed address instead of reloading the view.
  window->onRetry();
  main->reloadPage();
  EXPECT_EQ(view().reloads, 0) << "reload while offline retries the failed address";

  // A commit clears the cover, stops the monitor and stops the retry timer; reloadPage then
  // reloads normally.
  main->didCommit();
  EXPECT_FALSE(window->cover);
  EXPECT_TRUE(desktop.monitors.empty());
  view().loads.clear();
  testing::runFor(std::chrono::milliseconds(120));
  EXPECT_TRUE(view().loads.empty()) << "no retries once online";
  main->reloadPage();
  EXPECT_EQ(view().reloads, 1);
}

TEST_F(SiteWindowTest, RetryWithoutAFailedAddressUsesTheCurrentPageThenTheSite) {
  // With no failed address and no current URL it loads the site URL; once the view has a URL it
  // loads that.
  main->retryLoad();
  view().currentURL = site("/now");
  main->retryLoad();
  EXPECT_EQ(view().loads, (std::vector<std::string>{testing::standInSiteURL().text, site("/now")}));
}

TEST_F(SiteWindowTest, WebProcessCrashesAreReloadedWithGrowingDelays) {
  // Trace with the fixture timings: the first crash reloads at once; a second within 500 ms waits
  // 40 ms; a third waits 80 ms (75 allows timer slack), with later delays capped at 100 ms. After
  // 550 ms without a crash, the next one reloads at once again.
  main->webProcessTerminated();
  EXPECT_EQ(view().reloads, 1) << "the first crash reloads at once";
  main->webProcessTerminated();
  EXPECT_EQ(view().reloads, 1) << "a crash right after a reload waits";
  testing::runUntil([&] { return view().reloads == 2; }, std::chrono::seconds(1));
  auto before = std::chrono::steady_clock::now();
  main->webProcessTerminated();
  testing::runUntil([&] { return view().reloads == 3; }, std::chrono::seconds(1));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(75)) << "the delay doubles";
  EXPECT_EQ(view().reloads, 3);

  testing::runFor(std::chrono::milliseconds(550));
  main->webProcessTerminated();
  EXPECT_EQ(view().reloads, 4) << "a crash long after the last reload reloads at once";
}

TEST_F(SiteWindowTest, CommitRevealsTheViewAndMarksThePageNotReady) {
  EXPECT_FALSE(view().revealed);
  view().currentURL = site("/");
  // didFinish on a site URL marks the page ready.
  main->didFinish();
  EXPECT_TRUE(main->pageReady());
  view().revealed = false;
  // A commit clears readiness, and the view is revealed after the 10 ms reveal delay.
  main->didCommit();
  EXPECT_FALSE(main->pageReady());
  testing::runUntil([&] { return view().revealed; }, std::chrono::seconds(1));
  EXPECT_TRUE(view().revealed);
  view().currentURL = otherHost("/");
  main->didFinish();
  EXPECT_FALSE(main->pageReady()) << "only a site page makes the page ready";
}

TEST_F(SiteWindowTest, ZoomStaysBetweenHalfAndThree) {
  // One step from 1.0 gives 1.1. Steps that would pass 3.0 or fall below 0.5 stop exactly at the
  // limit, and actualSizePage returns to 1.0.
  view().zoomLevel = 2.95;
  main->zoomInPage();
  EXPECT_DOUBLE_EQ(view().zoomLevel, 3.0);
  main->zoomInPage();
  EXPECT_DOUBLE_EQ(view().zoomLevel, 3.0);
  view().zoomLevel = 0.55;
  main->zoomOutPage();
  EXPECT_DOUBLE_EQ(view().zoomLevel, 0.5);
  view().zoomLevel = 1.0;
  main->zoomInPage();
  EXPECT_DOUBLE_EQ(view().zoomLevel, 1.1);
  main->actualSizePage();
  EXPECT_DOUBLE_EQ(view().zoomLevel, 1.0);
}

TEST_F(SiteWindowTest, PanelsOfAHiddenWindowAnswerAtOnce) {
  std::optional<bool> confirmed;
  std::optional<std::optional<std::string>> prompted;
  bool alerted = false;
  // While hidden, each panel answers at once without showing anything: confirm with false, prompt
  // with no text, and alert simply completes.
  main->runConfirm("Sure?", [&](bool ok) { confirmed = ok; });
  main->runPrompt("Name?", "x", [&](std::optional<std::string> t) { prompted = t; });
  main->runAlert("Hi", [&] { alerted = true; });
  EXPECT_EQ(confirmed, false);
  ASSERT_TRUE(prompted.has_value());
  EXPECT_FALSE(prompted->has_value());
  EXPECT_TRUE(alerted);
  EXPECT_TRUE(window->panels.empty());

  // Printing needs a visible window and no open panel.
  EXPECT_FALSE(main->mayPrintForPage()) << "not while hidden";
  window->visible = true;
  EXPECT_TRUE(main->mayPrintForPage());
  main->runConfirm("Sure?", [&](bool ok) { confirmed = ok; });
  EXPECT_FALSE(main->mayPrintForPage()) << "not while a panel is open";
  main->runPrompt("Name?", "x", [&](std::optional<std::string> t) { prompted = t; });
  ASSERT_EQ(window->panels.size(), 2u);
  // Each panel callback takes an ok flag and text; confirm ignores the text, and prompt returns it
  // when ok is true.
  window->panels[0].second(true, "");
  window->panels[1].second(true, "Ada");
  EXPECT_EQ(confirmed, true);
  EXPECT_EQ(prompted, std::optional<std::optional<std::string>>("Ada"));
  EXPECT_TRUE(main->mayPrintForPage());
}

TEST_F(SiteWindowTest, CameraAndMicrophoneOnlyForTheSite) {
  // Only the site origin may capture; the same port under another host name, or an empty origin,
  // is refused.
  EXPECT_TRUE(main->decideMediaCapture(testing::standIn().url()));
  EXPECT_FALSE(main->decideMediaCapture(otherHost("")));
  EXPECT_FALSE(main->decideMediaCapture(""));
}

TEST_F(SiteWindowTest, MainWindowQueuesOpensUntilThePageIsReady) {
  // Before launch opens only queue. The protocol-relative and relative paths are dropped, since
  // only "/one" and "/two" are delivered below.
  main->open("//elsewhere.example/x", std::nullopt);
  main->open("inbox", std::nullopt);
  main->open("/one", "ws-1");
  EXPECT_FALSE(main->started()) << "an open before launch only waits";
  // Launch shows the window and loads the site URL.
  main->launch();
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(view().loads, std::vector<std::string>{testing::standInSiteURL().text});
  // An open after launch still queues until the page is ready, so nothing is evaluated yet.
  main->open("/two", std::nullopt);
  EXPECT_TRUE(view().evaluated.empty());

  view().currentURL = site("/");
  main->didFinish();
  // On a ready site page the queue is delivered in order as navigate messages, with a missing
  // workspace sent as an empty string, and then emptied.
  EXPECT_EQ(view().evaluated,
            (std::vector<std::string>{
                "window.__veltraneMac && window.__veltraneMac.deliver({\"deepLink\":\"/one\",\"type\":\"navigate\",\"workspaceId\":\"ws-1\"}); undefined",
                "window.__veltraneMac && window.__veltraneMac.deliver({\"deepLink\":\"/two\",\"type\":\"navigate\",\"workspaceId\":\"\"}); undefined"}));
  EXPECT_TRUE(main->pendingOpens().empty());
}

TEST_F(SiteWindowTest, LoginItemLaunchStaysHiddenUnlessSomethingWaits) {
  // A login-item launch without relaunch state starts and loads the page once, but leaves the
  // window hidden.
  main->setLaunchContext(true, std::nullopt);
  main->launch();
  EXPECT_TRUE(main->started());
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(view().loads.size(), 1u);
}

TEST_F(SiteWindowTest, RelaunchStateLoadsTheSavedPath) {
  MainWindowController::RelaunchState state;
  state.path = "/c/9?x=1";
  state.hidden = true;
  state.fullScreen = true;
  // The saved path is loaded under the site URL and the hidden flag keeps the window hidden.
  main->setLaunchContext(false, state);
  main->launch();
  EXPECT_FALSE(window->visible);
  EXPECT_EQ(view().loads, std::vector<std::string>{site("/c/9?x=1")});
}

TEST_F(SiteWindowTest, ClosingHidesAndInFullScreenLeavesItFirst) {
  main->show();
  // Closing never closes the window; it hides it instead.
  EXPECT_FALSE(main->windowShouldClose());
  EXPECT_FALSE(window->visible);
  main->show();
  window->fullScreen = true;
  // Entering full screen hides the strip. A close request then waits until full screen is left,
  // and leaving it hides the window and restores the strip.
  main->windowDidEnterFullScreen();
  EXPECT_TRUE(window->stripHidden);
  EXPECT_FALSE(main->windowShouldClose());
  EXPECT_TRUE(window->visible) << "hidden only once out of full screen";
  window->fullScreen = false;
  main->windowDidExitFullScreen();
  EXPECT_FALSE(window->visible);
  EXPECT_FALSE(window->stripHidden);
}

TEST_F(SiteWindowTest, AppActiveGoesToTheMainPageAndEveryChild) {
  view().currentURL = site("/");
  // The controller registers an activation callback with the desktop. Calling it evaluates one
  // script in the main page and broadcasts an appActive message to the children.
  ASSERT_TRUE(desktop.activated);
  desktop.activated();
  EXPECT_EQ(view().evaluated.size(), 1u);
  ASSERT_EQ(children->broadcasts.size(), 1u);
  EXPECT_EQ(children->broadcasts[0], nlohmann::json({{"type", "appActive"}}));
}

}  // namespace
}  // namespace veltrane
