// The bridge, the main window and the site window on the real WebKitGTK
// view, against the stand-in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <filesystem>
#include <map>
#include <sstream>

#include "base/app_helpers.h"
#include "platform/linux/webkit_view.h"
#include "runtime/files.h"
#include "site/main_window_controller.h"
#include "site/site_bridge.h"
#include "site/site_configuration.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::inPage;
using testing::standIn;

// Allocation churn until the engine has collected an object that the
// page's script made at load and then let go (the stand-in page's marker).
constexpr const char* kChurnUntilCollected = R"JS(
  let round = 0;
  for (; window.__loadMarker.deref() && round < 5000; round++) {
    const junk = [];
    for (let i = 0; i < 20000; i++) junk.push({ i, text: "x" + i });
    await new Promise((resolve) => setTimeout(resolve, 0));
  }
  return !window.__loadMarker.deref();
)JS";

// Waits, without allocating, until the engine's own collection has taken the marker.
constexpr const char* kIdleUntilCollected = R"JS(
  return await new Promise((resolve) => {
    const look = () => (window.__loadMarker.deref() ? setTimeout(look, 250) : resolve(true));
    look();
  });
)JS";

class WebBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = testing::realSite(desktop);
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    testing::serveSitePages(standIn());
    SiteWindow::Timing timing;
    timing.retryInterval = std::chrono::milliseconds(300);
    main = std::make_unique<MainWindowController>(*site, timing);
  }

  platform::WebView& view() { return main->webView(); }

  void loadAndWait(const std::string& url) {
    bool finished = false;
    view().load(url, std::chrono::seconds(60));
    // The page's own scripts have run once the document has loaded.
    ASSERT_TRUE(testing::runUntil([&] {
      if (view().url() != url) return false;
      try {
        // The view names the address before the old document has gone.
        // A call made while the documents change may go unanswered: ask again.
        finished = inPage(view(), "return location.href === " + json(url).dump() +
                                      " && document.readyState === 'complete' && !!window.__received;",
                          std::chrono::seconds(2)) == true;
      } catch (...) {
        finished = false;
      }
      return finished;
    }, std::chrono::seconds(20)))
        << url;
  }

  json post(const json& body) { return inPage(view(), "return await window.__post(" + body.dump() + ");"); }

  // Frames of the site, of another host and of another port each post
  // themselves, through their parent's bridge, and by dispatching the relay's
  // event on their parent: only the posts through the top frame are run.
  void expectFramesRefused() {
    const json refused = {{"error", "Refused"}};
    testing::TestServer otherPort;
    testing::serveSitePages(otherPort);
    size_t before = inPage(view(), "return window.__frameResults.length;").get<size_t>();
    for (const std::string& src : {testing::standIn().url() + "/frame", otherHost("/frame"), otherPort.url() + "/frame"})
      inPage(view(), "window.__addFrame(" + json(src).dump() + ");");
    ASSERT_TRUE(testing::runUntil([&] { return inPage(view(), "return window.__frameResults.length;") == before + 3; },
                                  std::chrono::seconds(20)));
    testing::runFor(std::chrono::milliseconds(300));
    json results = inPage(view(), "return window.__frameResults.slice(" + std::to_string(before) + ");");
    for (const auto& frame : results) {
      EXPECT_EQ(frame["bridge"], "undefined") << "the bridge script runs in the top frame only";
      EXPECT_EQ(frame["own"], refused) << frame.dump();
      if (frame["origin"] != testing::standIn().url()) {
        EXPECT_TRUE(frame["parent"].contains("error") || frame["parent"].contains("blocked")) << frame.dump();
        EXPECT_EQ(frame["dispatched"], "SecurityError") << frame.dump();
      } else {
        // A frame of the site's own origin can script its parent like any of
        // the site's own scripts; what it runs there is the top frame's doing.
        EXPECT_EQ(frame["parent"], json({{"result", true}})) << frame.dump();
        EXPECT_EQ(frame["dispatched"], true);
      }
    }
    json origins = json::array();
    for (const auto& frame : results) origins.push_back(frame["origin"]);
    std::sort(origins.begin(), origins.end());
    json expected = {testing::standIn().url(), otherHost(""), otherPort.url()};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(origins, expected);
    EXPECT_EQ(std::count(desktop.opened.begin(), desktop.opened.end(), "https://example.invalid/from-frame"), 2)
        << "only the two posts made through the top frame";
  }

  std::string otherHost(const std::string& path) { return "http://localhost:" + std::to_string(standIn().port()) + path; }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  std::unique_ptr<MainWindowController> main;
};

TEST_F(WebBridgeTest, MainWindowDeliversQueuedOpensOnceInOrderAndHidesOnClose) {
  main->open("/one", "ws-1");
  main->open("/two", std::nullopt);
  main->launch();
  ASSERT_TRUE(testing::runUntil([&] { return main->pageReady(); }, std::chrono::seconds(20)));
  main->open("/three", std::nullopt);
  ASSERT_TRUE(testing::runUntil([&] { return inPage(view(), "return window.__received.length;") == 3; }));
  testing::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(inPage(view(), "return window.__received;"),
            json::parse(R"([{"type":"navigate","deepLink":"/one","workspaceId":"ws-1"},
                            {"type":"navigate","deepLink":"/two","workspaceId":""},
                            {"type":"navigate","deepLink":"/three","workspaceId":""}])"));
  EXPECT_EQ(standIn().requestsTo("/").size(), 1u) << "the page navigates itself; the view is not reloaded";

  // The window manager's close request, as the title bar's close button sends it.
  EXPECT_TRUE(main->window().isVisible());
  GtkWindow* toplevel = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (gtk_widget_get_visible(GTK_WIDGET(l->data)) && appDisplayName() == gtk_window_get_title(GTK_WINDOW(l->data)))
      toplevel = GTK_WINDOW(l->data);
  g_list_free(windows);
  ASSERT_TRUE(toplevel);
  gtk_window_close(toplevel);
  ASSERT_TRUE(testing::runUntil([&] { return !main->window().isVisible(); }));
  testing::runFor(std::chrono::milliseconds(100));
  EXPECT_EQ(inPage(view(), "return window.__received.length;"), 3) << "the page lives on behind the hidden window";
  main->show();
  EXPECT_TRUE(main->window().isVisible());
  EXPECT_TRUE(main->pageReady()) << "hiding kept the page";
}

// The page hears the application through `deliver` and answers close
// requests through `requestClose`: its own script may wrap or replace both,
// while the bridge object itself and its `post` stay the application's.
TEST_F(WebBridgeTest, APageThatWrapsDeliverHearsANotificationClick) {
  loadAndWait(testing::standIn().url() + "/");
  inPage(view(), R"JS(
    window.__wrapped = [];
    const original = window.__veltraneMac.deliver;
    window.__veltraneMac.deliver = function (message) {
      window.__wrapped.push(message);
      return original.call(this, message);
    };
    window.__veltraneMac.requestClose = () => "the page's own";
    try { window.__veltraneMac.post = () => null; } catch (e) {}
    try { window.__veltraneMac = {}; } catch (e) {}
  )JS");
  json click = {{"type", "notificationClick"}, {"id", "n-1"}, {"deepLink", "/chat/1"}, {"workspaceId", "ws"}};
  site->bridge().deliver(click, view());
  ASSERT_TRUE(testing::runUntil([&] { return inPage(view(), "return window.__wrapped.length;") == 1; }));
  EXPECT_EQ(inPage(view(), "return window.__wrapped[0];"), click);
  EXPECT_EQ(inPage(view(), "return window.__received.length;"), 1) << "the wrapped original still dispatches";
  EXPECT_EQ(inPage(view(), "return window.__veltraneMac.requestClose();"), "the page's own");
  inPage(view(), "return await window.__veltraneMac.post({cmd: 'setBadge', count: 2});");
  EXPECT_EQ(desktop.badges.back(), std::optional<std::string>("2")) << "post and the object are still the bridge's";
}

TEST_F(WebBridgeTest, CommandsAreTakenOnlyFromTheSitesTopFrame) {
  loadAndWait(testing::standIn().url() + "/");
  EXPECT_EQ(post({{"cmd", "setBadge"}, {"count", 4}}), json({{"result", nullptr}}));
  EXPECT_EQ(desktop.badges, std::vector<std::optional<std::string>>{"4"});
  EXPECT_EQ(post({{"cmd", "openLink"}, {"url", "https://example.com/"}}), json({{"result", true}}));
  const json refused = {{"error", "Refused"}};
  for (const json& body : {json::object(), json{{"cmd", 3}}, json{{"cmd", "setbadge"}}, json(nullptr), json("setBadge")})
    EXPECT_EQ(post(body), refused) << body.dump();
  EXPECT_EQ(inPage(view(), "return typeof (window.webkit.messageHandlers.veltraneMacRelay);"), "undefined")
      << "the relay's handler is out of the page's reach";

  expectFramesRefused();
  EXPECT_EQ(desktop.badges.size(), 1u);
}

// The page looks the handler up afresh for each post, however long it has
// been open and whatever its script engine has collected in between.
TEST_F(WebBridgeTest, CommandsAreAnsweredAlikeAfterTheEngineCollectsGarbage) {
  loadAndWait(testing::standIn().url() + "/");
  const json commands = {{{"cmd", "notificationPermission"}}, {{"cmd", "openLink"}, {"url", "https://example.com/"}}};
  const json answers = {{{"result", "default"}}, {{"result", true}}};
  auto postAll = [&] {
    json out = json::array();
    for (const auto& body : commands) out.push_back(post(body));
    return out;
  };
  ASSERT_EQ(postAll(), answers);
  // Nothing but a weak reference holds the handler object the page saw.
  inPage(view(), "window.__handlerSeen = new WeakRef(window.webkit.messageHandlers.veltraneMac);");

  // Allocation churn until what the page made at load is collected.
  EXPECT_EQ(inPage(view(), kChurnUntilCollected, std::chrono::seconds(60)), true);
  EXPECT_EQ(inPage(view(), "return window.__handlerSeen.deref() === window.webkit.messageHandlers.veltraneMac;"), true)
      << "every lookup gives the bridge's handler object";
  EXPECT_EQ(postAll(), answers);

  // A fresh page left idle until the engine's own collection has run.
  loadAndWait(testing::standIn().url() + "/app/idle");
  EXPECT_EQ(inPage(view(), kIdleUntilCollected, std::chrono::seconds(90)), true)
      << "the engine collected nothing while the page was idle";
  EXPECT_EQ(postAll(), answers);

  // The refusals stay as they were.
  desktop.opened.clear();
  expectFramesRefused();
}

TEST_F(WebBridgeTest, EveryPostGetsOneAnswerWhateverItsBody) {
  loadAndWait(testing::standIn().url() + "/");
  json outcomes = inPage(view(), R"JS(
    const cyclic = { cmd: "setBadge" };
    cyclic.self = cyclic;
    const bodies = [() => 1, Symbol("cmd"), undefined, cyclic, { cmd: "setBadge", count: 10n }];
    const posts = [(b) => window.webkit.messageHandlers.veltraneMac.postMessage(b), (b) => window.__veltraneMac.post(b)];
    const out = [];
    for (const post of posts)
      for (const body of bodies) {
        let answers = 0;
        const outcome = await __postOutcome(() => post(body).finally(() => answers++));
        out.push({ outcome, answers });
      }
    return out;
  )JS");
  ASSERT_EQ(outcomes.size(), 10u);
  for (const auto& outcome : outcomes) EXPECT_EQ(outcome, json({{"outcome", {{"error", "Refused"}}}, {"answers", 1}}));
  EXPECT_TRUE(desktop.badges.empty());
}
TEST_F(WebBridgeTest, CookiesOfTheSiteOutliveTheProcess) {
  loadAndWait(testing::standIn().url() + "/");
  std::string name = "kept_" + shortRandomId();
  inPage(view(), "document.cookie = '" + name + "=1; Max-Age=120; Path=/';");
  std::filesystem::path file = platform::linux_gtk::WebKitView::cookieFile();
  ASSERT_FALSE(file.empty());
  EXPECT_TRUE(testing::runUntil([&] {
    auto bytes = readFile(file);
    return bytes && bytes->find(name) != std::string::npos;
  }, std::chrono::seconds(10)))
      << "a cookie with an expiry is written to " << file;
  EXPECT_EQ(std::filesystem::status(file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(WebBridgeTest, PagesOfAnotherHostOrPortAreRefusedAndGetNoMessages) {
  // A site window never shows such a page; a bare window with the same
  // recipe and no policies does.
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto bare = factory.makeWindow(makeSiteConfiguration(site->siteURL(), site->bridge()), {800, 600}, {400, 300});
  testing::TestServer otherPort;
  testing::serveSitePages(otherPort);
  for (const std::string& page : {otherHost("/"), otherPort.url() + "/"}) {
    bare->webView().load(page, std::chrono::seconds(60));
    ASSERT_TRUE(testing::runUntil([&] {
      try {
        return bare->webView().url() == page && inPage(bare->webView(), "return !!window.__received;") == true;
      } catch (...) {
        return false;
      }
    }, std::chrono::seconds(20)));
    EXPECT_EQ(inPage(bare->webView(), "return await window.__post({cmd: 'setBadge', count: 1});"),
              json({{"error", "Refused"}}))
        << page;
    site->bridge().deliver({{"type", "appActive"}}, bare->webView());
    testing::runFor(std::chrono::milliseconds(200));
    EXPECT_EQ(inPage(bare->webView(), "return window.__received.length;"), 0) << page;
  }
  EXPECT_TRUE(desktop.badges.empty());

  loadAndWait(testing::standIn().url() + "/");
  // The engine's agent, then our name once: no product token is repeated.
  auto agent = inPage(view(), "return navigator.userAgent;").get<std::string>();
  EXPECT_TRUE(agent.ends_with(" VeltraneMac/1.0")) << agent;
  std::map<std::string, int> products;
  std::istringstream words(agent);
  for (std::string word; words >> word;)
    if (auto slash = word.find('/'); slash != std::string::npos) ++products[word.substr(0, slash)];
  for (const auto& [product, count] : products) EXPECT_EQ(count, 1) << product << " in " << agent;
  EXPECT_EQ(products.count("Safari"), 1u) << agent;
  EXPECT_EQ(inPage(view(), "return !!document.getElementById('veltrane-app-style');"), true)
      << "the site page gets the application's style sheet";
  site->bridge().deliver({{"type", "fullScreen"}, {"on", true}}, view());
  ASSERT_TRUE(testing::runUntil([&] { return inPage(view(), "return window.__received.length;") == 1; }));
  EXPECT_EQ(inPage(view(), "return window.__received[0];"), json({{"type", "fullScreen"}, {"on", true}}));
}

TEST_F(WebBridgeTest, OutsideLinksGoToTheDefaultBrowserAndFramesOfOtherOriginsStay) {
  loadAndWait(testing::standIn().url() + "/");
  std::string outside = otherHost("/elsewhere?x=1");
  inPage(view(), "const a = document.createElement('a'); a.href = " + json(outside).dump() +
                     "; a.textContent = 'out'; document.body.appendChild(a); a.click();");
  ASSERT_TRUE(testing::runUntil([&] { return !desktop.opened.empty(); }));
  EXPECT_EQ(desktop.opened, std::vector<std::string>{outside});
  testing::runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(view().url(), testing::standIn().url() + "/");
  EXPECT_FALSE(main->window().offlineCoverShown());

  // The engine lets an outside address load until its response says which
  // frame it is for; one that never answers is still the default browser's
  // business, not a sign that the site is offline.
  standIn().on("GET", "/unreachable", [](const testing::TestRequest&) {
    testing::TestResponse r;
    r.dropConnection = true;
    return r;
  });
  desktop.opened.clear();
  std::string unreachable = otherHost("/unreachable");
  inPage(view(), "location.href = " + json(unreachable).dump() + ";");
  ASSERT_TRUE(testing::runUntil([&] { return !desktop.opened.empty(); }, std::chrono::seconds(30)));
  EXPECT_EQ(desktop.opened, std::vector<std::string>{unreachable});
  EXPECT_FALSE(standIn().requestsTo("/unreachable").empty());
  // The failed load that follows is not taken for the site being offline.
  testing::runFor(std::chrono::milliseconds(300));
  EXPECT_FALSE(main->window().offlineCoverShown());
  EXPECT_NE(main->failedAddress(), unreachable);

  desktop.opened.clear();
  inPage(view(), "window.__addFrame(" + json(otherHost("/frame")).dump() + ");");
  ASSERT_TRUE(testing::runUntil([&] { return inPage(view(), "return window.__frameResults.length;") == 1; },
                                std::chrono::seconds(20)));
  EXPECT_TRUE(desktop.opened.empty()) << "a frame of another origin loads in its frame";
}

TEST_F(WebBridgeTest, ServerErrorShowsTheOfflineCoverUntilALoadSucceeds) {
  std::atomic<bool> busy{true};
  standIn().on("GET", "/busy", [&busy](const testing::TestRequest&) {
    if (busy) return testing::TestResponse::text(503, "busy");
    return testing::TestResponse::text(200, "<html><body>back</body></html>", "text/html");
  });
  loadAndWait(testing::standIn().url() + "/");
  view().load(testing::standIn().url() + "/busy", std::chrono::seconds(60));
  ASSERT_TRUE(testing::runUntil([&] { return main->window().offlineCoverShown(); }));
  EXPECT_EQ(main->failedAddress(), testing::standIn().url() + "/busy");
  size_t tries = standIn().requestsTo("/busy").size();
  ASSERT_TRUE(testing::runUntil([&] { return standIn().requestsTo("/busy").size() > tries; }, std::chrono::seconds(5)))
      << "the cover retries on its own";
  EXPECT_TRUE(main->window().offlineCoverShown());
  busy = false;
  ASSERT_TRUE(testing::runUntil([&] { return !main->window().offlineCoverShown(); }, std::chrono::seconds(5)));
  ASSERT_TRUE(testing::runUntil([&] { return view().url() == testing::standIn().url() + "/busy"; }));
}

TEST_F(WebBridgeTest, ACancelledLoadShowsNoCover) {
  standIn().on("GET", "/slow", [](const testing::TestRequest&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return testing::TestResponse::text(200, "<html>slow</html>", "text/html");
  });
  loadAndWait(testing::standIn().url() + "/");
  view().load(testing::standIn().url() + "/slow", std::chrono::seconds(60));
  ASSERT_TRUE(testing::runUntil([&] { return !standIn().requestsTo("/slow").empty(); }));
  loadAndWait(testing::standIn().url() + "/app/x");
  testing::runFor(std::chrono::milliseconds(1800));
  EXPECT_FALSE(main->window().offlineCoverShown());
  EXPECT_EQ(view().url(), testing::standIn().url() + "/app/x");
}

}  // namespace
}  // namespace veltrane
