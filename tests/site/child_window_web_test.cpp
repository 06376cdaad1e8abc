// Pop-up windows on the real WebKitGTK view, against the stand-in.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "base/app_helpers.h"
#include "platform/linux/gtk_web_window.h"
#include "site/child_window_controller.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::inPage;
using testing::standIn;

// Polls whether a view has finished loading exactly `url`. It needs both the complete ready state
// and the page's own `window.__received` flag. Any exception from running the script, such as one
// thrown while the page is still changing, counts as "not yet", so the function can be polled
// inside runUntil.
bool pageReady(platform::WebView& view, const std::string& url) {
  if (view.url() != url) return false;
  try {
    return inPage(view, "return document.readyState === 'complete' && !!window.__received;") == true;
  } catch (...) {
    return false;
  }
}

class ChildWindowWebTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = testing::realSite(desktop);
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    // The service is made before setTargets so that the bridge has it from the start. TearDown
    // later clears the targets before the service is released.
    children = std::make_shared<ChildWindows>(*site);
    BridgeTargets targets;
    targets.childWindows = children;
    site->setTargets(targets);
    ChildWindowController::Timing timing;
    // The close test depends on this 1500 ms wait. It checks at 1000 ms, which is before the wait
    // ends, and again at 3000 ms, which is after it and after the hanging page's 2500 ms busy
    // loop.
    timing.closeWait = std::chrono::milliseconds(1500);
    children->setTiming(timing);
    testing::serveSitePages(standIn());
    main = std::make_unique<MainWindowController>(*site);
    main->window().present();
    // The load gets 60 s, but SetUp only goes on once pageReady holds, within 20 s.
    main->webView().load(testing::standIn().url() + "/", std::chrono::seconds(60));
    ASSERT_TRUE(testing::runUntil([&] { return pageReady(main->webView(), testing::standIn().url() + "/"); }, std::chrono::seconds(20)));
  }
  void TearDown() override {
    // Guards against a skipped SetUp, which leaves `children` null.
    if (!children) return;
    for (auto* w : children->openWindows()) w->window().close();
    // Lets the main loop carry out the closes before the targets are cleared.
    testing::runFor(std::chrono::milliseconds(50));
    // The services let go of the child windows before they go.
    site->setTargets({});
  }

  // Compares pointers only, so a child that has already gone is never dereferenced here.
  bool isOpen(ChildWindowController* child) const {
    auto open = children->openWindows();
    return std::find(open.begin(), open.end(), child) != open.end();
  }

  // Opens a pop-up from the main page and waits until it shows `path`.
  ChildWindowController* openFromPage(const std::string& path, const std::string& features) {
    // The count before the call lets the wait tell a newly made window from ones already open.
    size_t before = children->openWindows().size();
    // Dumping through json quotes and escapes both strings as JavaScript string literals.
    inPage(main->webView(), "window.open(" + json(path).dump() + ", '_blank', " + json(features).dump() + ");");
    ChildWindowController* child = nullptr;
    // EXPECT is used because ASSERT cannot appear in a function that returns a value. On a timeout
    // the result may be null or not ready, so each caller checks it with ASSERT_TRUE.
    EXPECT_TRUE(testing::runUntil([&] {
      auto open = children->openWindows();
      if (open.size() <= before) return false;
      // The newest window is taken to be the last one listed.
      child = open.back();
      return pageReady(child->webView(), testing::standIn().url() + path);
    }, std::chrono::seconds(20)));
    return child;
  }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  std::shared_ptr<ChildWindows> children;
  std::unique_ptr<MainWindowController> main;
};

TEST_F(ChildWindowWebTest, WindowOpenMakesAChildOfThePagesSizeThatSharesTheSignIn) {
  // The cookie is set in the main page only. Seeing it in the pop-up's request shows that both
  // views share one cookie store.
  inPage(main->webView(), "document.cookie = 'session=signed-in; Path=/';");
  auto* child = openFromPage("/app/pop", "width=400,height=300,left=10,top=20");
  ASSERT_TRUE(child);
  auto requests = standIn().requestsTo("/app/pop");
  ASSERT_FALSE(requests.empty());
  EXPECT_NE(requests.back().header("cookie").find("session=signed-in"), std::string::npos)
      << "the pop-up's page has the main page's sign-in";
  // The resize arrives asynchronously, so the test polls for it. On failure it prints the size
  // actually reached.
  ASSERT_TRUE(testing::runUntil([&] { return child->window().size() == platform::Size{400, 300}; }))
      << child->window().size().width << "x" << child->window().size().height;
  EXPECT_TRUE(child->window().isVisible());
  ASSERT_TRUE(testing::runUntil([&] { return child->webView().title() == "Veltrane stand-in"; }));

  auto* plain = openFromPage("/app/plain", "");
  ASSERT_TRUE(plain);
  // With an empty features string, the pop-up gets 1100x760 rather than any size taken from the
  // page.
  EXPECT_EQ(plain->window().size(), (platform::Size{1100, 760}));
}

// A pop-up has no menu bar of its own (the application's keys still work in
// it), so its page gets all of the size it asked for.
TEST_F(ChildWindowWebTest, APopUpsPageGetsTheRequestedSizeWithNoMenuBar) {
  // A non-unique, registered application with a File menu is made the default for the duration of
  // the window.open call. If the pop-up added that menu bar, the page's inner height would come
  // out below the 400 asked for.
  GtkApplication* app = gtk_application_new("ai.veltrane.test.popup", G_APPLICATION_NON_UNIQUE);
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, nullptr));
  GMenu* file = g_menu_new();
  g_menu_append(file, "Close Window", "app.performClose");
  GMenu* bar = g_menu_new();
  g_menu_append_submenu(bar, "File", G_MENU_MODEL(file));
  gtk_application_set_menubar(app, G_MENU_MODEL(bar));
  g_application_set_default(G_APPLICATION(app));
  auto* child = openFromPage("/app/pop", "width=500,height=400");
  // The default is cleared right after the open, so no other test sees this application.
  g_application_set_default(nullptr);
  ASSERT_TRUE(child);
  json inner;
  // Layout settles asynchronously, so the page's inner size is polled until it reads 500x400.
  EXPECT_TRUE(testing::runUntil([&] {
    inner = inPage(child->webView(), "return [innerWidth, innerHeight];");
    return inner == json({500, 400});
  })) << inner.dump();
  // The child is closed before the menus and the application are released.
  child->window().close();
  g_object_unref(bar);
  g_object_unref(file);
  g_object_unref(app);
}

// There are three page behaviours. One lets the close happen at once. One cancels the request
// event and counts how often it was asked. One blocks its own thread for 2500 ms, longer than the
// 1500 ms close wait.
TEST_F(ChildWindowWebTest, CloseRoundTripWithThePage) {
  struct Case {
    const char* name;
    const char* listener;  // what the page does when asked to close
    bool closesAtOnce;
    bool closesAfterWait;
  };
  for (const Case& c : std::vector<Case>{
           {"the page lets it close", "", true, true},
           {"the page asks the person", "window.addEventListener('veltrane:request-close', e => { window.__asked = (window.__asked || 0) + 1; e.preventDefault(); });", false, false},
           {"the page hangs", "window.addEventListener('veltrane:request-close', () => { const t = Date.now(); while (Date.now() - t < 2500) {} });", false, true},
       }) {
    auto* child = openFromPage("/app/closing", "");
    ASSERT_TRUE(child) << c.name;
    // An empty listener string means the page is left as served.
    if (*c.listener) inPage(child->webView(), c.listener);
    child->window().performClose();
    // Well before the wait is over.
    bool closedSoon = testing::runUntil([&] { return !isOpen(child); }, std::chrono::milliseconds(1000));
    EXPECT_EQ(closedSoon, c.closesAtOnce) << c.name;
    // Only children still open at 1000 ms get the longer wait, which brings the total to 3000 ms.
    if (isOpen(child)) {
      testing::runFor(std::chrono::milliseconds(2000));
      EXPECT_EQ(!isOpen(child), c.closesAfterWait) << c.name;
    }
    // Only the case that cancels stays open here. A second performClose asks it again, making
    // `__asked` 2, and the page's own window.close() is still honoured.
    if (isOpen(child)) {
      // Asked again on the next close, and again left to the page.
      child->window().performClose();
      testing::runFor(std::chrono::milliseconds(2000));
      ASSERT_TRUE(isOpen(child)) << c.name;
      EXPECT_EQ(inPage(child->webView(), "return window.__asked;"), 2) << c.name;
      inPage(child->webView(), "window.close();");
      ASSERT_TRUE(testing::runUntil([&] { return !isOpen(child); })) << "the page closes it itself";
    }
  }
}

TEST_F(ChildWindowWebTest, OutsideAddressesGoToTheBrowserAndEmptyPopUpsClose) {
  std::string outside = "http://localhost:" + std::to_string(standIn().port()) + "/elsewhere";
  inPage(main->webView(), "const a = document.createElement('a'); a.href = " + json(outside).dump() +
                              "; a.target = '_blank'; a.textContent = 'x'; document.body.appendChild(a); a.click();");
  ASSERT_TRUE(testing::runUntil([&] { return desktop.opened.size() == 1; }));
  EXPECT_EQ(desktop.opened.front(), outside);

  // An empty pop-up that the page then sends elsewhere.
  desktop.opened.clear();
  // The pop-up opens blank and is then sent outside. Its address goes to the browser, and since it
  // never showed a page it is expected to close.
  inPage(main->webView(), "const w = window.open('', '_blank'); w.location.href = " + json(outside + "?2").dump() + ";");
  ASSERT_TRUE(testing::runUntil([&] { return desktop.opened.size() == 1; }));
  EXPECT_EQ(desktop.opened.front(), outside + "?2");
  ASSERT_TRUE(testing::runUntil([&] { return children->openWindows().empty(); }))
      << "the pop-up that never showed a page goes away";

  // One that has shown a page stays when a later link in it goes out.
  desktop.opened.clear();
  auto* child = openFromPage("/app/shown", "");
  ASSERT_TRUE(child);
  // A child that has already shown a page hands the outside address to the browser and is still
  // open 300 ms later.
  inPage(child->webView(), "location.href = " + json(outside + "?3").dump() + ";");
  ASSERT_TRUE(testing::runUntil([&] { return desktop.opened.size() == 1; }));
  testing::runFor(std::chrono::milliseconds(300));
  EXPECT_TRUE(isOpen(child));
}

// The commands of the window chrome answer in the site's top frame of the
// main window and of a pop-up, and are refused in frames.
TEST_F(ChildWindowWebTest, ChromeCommandsWorkInTopFramesOnly) {
  // The framed page sends all four commands through the bridge from inside an iframe. It records
  // each result or error and reports them to its parent, where every one is expected to be
  // "Refused".
  standIn().on("GET", "/cmdframe", [](const testing::TestRequest&) {
    return testing::TestResponse::text(200, R"HTML(<!doctype html><script>
(async () => {
  const out = {};
  for (const body of [{cmd: "dragAreas", areas: [[0, 0, 10, 10]], holes: []},
                      {cmd: "screenShape", width: 16, height: 9, titleBar: 0},
                      {cmd: "focusWindow"}, {cmd: "startGoogleSignIn"}]) {
    try { out[body.cmd] = { result: await window.webkit.messageHandlers.veltraneMac.postMessage(body) }; }
    catch (e) { out[body.cmd] = { error: String(e.message) }; }
  }
  parent.postMessage({ frameResult: out }, "*");
})();
</script>)HTML", "text/html");
  });
  auto* child = openFromPage("/app/commands", "width=800,height=600");
  ASSERT_TRUE(child);
  // The same checks run on the main window and on the pop-up through their common SiteWindow
  // interface.
  for (SiteWindow* window : {static_cast<SiteWindow*>(main.get()), static_cast<SiteWindow*>(child)}) {
    auto post = [&](const json& body) { return inPage(window->webView(), "return await window.__post(" + body.dump() + ");"); };
    EXPECT_EQ(post({{"cmd", "dragAreas"}, {"areas", {{0, 0, 300, 40}}}, {"holes", {{10, 10, 20, 20}}}}),
              json({{"result", nullptr}}));
    EXPECT_EQ(window->dragStrip().areas, (std::vector<PageRect>{{0, 0, 300, 40}}));
    EXPECT_EQ(window->dragStrip().holes, (std::vector<PageRect>{{10, 10, 20, 20}}));
    EXPECT_EQ(post({{"cmd", "focusWindow"}}), json({{"result", nullptr}}));
    EXPECT_EQ(post({{"cmd", "startGoogleSignIn"}}),
              json({{"result", {{"status", "error"}, {"message", "Failed to sign in. Please try again."}}}}))
        << "the bridge's sign-in stand-in answers once";
    // The shape 1600x900 is a 16:9 ratio. For the 800-wide pop-up this gives 800 × 900 / 1600 =
    // 450, the height checked after the loop.
    EXPECT_EQ(post({{"cmd", "screenShape"}, {"width", 1600}, {"height", 900}, {"titleBar", 0}}), json({{"result", nullptr}}));

    inPage(window->webView(), "window.__frameResults = []; window.__addFrame('/cmdframe');");
    ASSERT_TRUE(testing::runUntil([&] { return inPage(window->webView(), "return window.__frameResults.length;") == 1; },
                                  std::chrono::seconds(20)));
    json frame = inPage(window->webView(), "return window.__frameResults[0];");
    for (const char* command : {"dragAreas", "screenShape", "focusWindow", "startGoogleSignIn"})
      EXPECT_EQ(frame[command], json({{"error", "Refused"}})) << command;
    // The areas set from the top frame stay in place, and the frame's attempt to set its own areas
    // is refused.
    EXPECT_EQ(window->dragStrip().areas.size(), 1u) << "the frame's areas were not taken";
  }
  EXPECT_EQ(child->screenRatio(), 1600.0 / 900) << "the pop-up took the page's shape";
  ASSERT_TRUE(testing::runUntil([&] { return child->window().size().height == 450; }))
      << child->window().size().width << "x" << child->window().size().height;
}

}  // namespace
}  // namespace veltrane
