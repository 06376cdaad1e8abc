#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/app_helpers.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/key_file_defaults.h"
#include "platform/script_result.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "update/app_updater.h"
#include "update/relaunch_state.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::standIn;

// What the install moment is told, forced by each test.
struct Facts {
  // One flag for each yes-or-no question the install moment asks.
  bool capturing = false, ringing = false, turn = false, mouse = false;
  bool download = false, otherVisible = false, mainVisible = false, active = false;
  double idle = 0;
  std::vector<platform::WebView*> views;
};

// Every lambda captures `f` by reference, so `f` must outlive both `env` and any updater
// configured with it. `idleSeconds` answers through its callback at once, before it returns.
AppUpdaterEnvironment environmentOf(Facts& f) {
  AppUpdaterEnvironment env;
  env.moment.capturing = [&f] { return f.capturing; };
  env.moment.callRinging = [&f] { return f.ringing; };
  env.moment.turnRunning = [&f] { return f.turn; };
  env.moment.mouseButtonPressed = [&f] { return f.mouse; };
  env.moment.idleSeconds = [&f](std::function<void(double)> done) { done(f.idle); };
  env.moment.downloadOpen = [&f] { return f.download; };
  env.moment.otherSiteWindowVisible = [&f] { return f.otherVisible; };
  env.moment.mainWindowVisible = [&f] { return f.mainVisible; };
  env.moment.applicationIsActive = [&f] { return f.active; };
  env.moment.siteWebViews = [&f] { return f.views; };
  return env;
}

// The rows place the boundaries. In front and active, 299 idle seconds is not quiet but 300 is.
// When overdue, 29 idle seconds is still in use, while 30 lets a download or a pop-up stop holding
// the install.
TEST(InstallMoment, QuietMomentTable) {
  struct Row {
    const char* what;
    Facts facts;
    bool overdue;
    bool setAside;  // out of front for longer than the set-aside time
    bool quiet;
  } rows[] = {
      {"nothing going on, main window hidden", {}, false, false, true},
      {"a capture", {.capturing = true, .idle = 1e6}, true, false, false},
      {"a ringing call", {.ringing = true, .idle = 1e6}, true, false, false},
      {"a running agent turn", {.turn = true, .idle = 1e6}, true, false, false},
      {"a pressed mouse button", {.mouse = true, .idle = 1e6}, true, false, false},
      {"in front, in use", {.mainVisible = true, .active = true, .idle = 299}, false, false, false},
      {"in front, idle long enough", {.mainVisible = true, .active = true, .idle = 300}, false, false, true},
      {"set aside out of front", {.mainVisible = true, .active = false, .idle = 0}, false, true, true},
      {"out of front, not yet long", {.mainVisible = true, .active = false, .idle = 0}, false, false, false},
      {"an open download", {.download = true, .idle = 1e6}, false, false, false},
      {"a visible pop-up window", {.otherVisible = true, .idle = 1e6}, false, false, false},
      {"overdue: a download no longer holds", {.download = true, .idle = 30}, true, false, true},
      {"overdue: a pop-up no longer holds", {.otherVisible = true, .mainVisible = true, .active = true, .idle = 30}, true, false, true},
      {"overdue but in use", {.idle = 29}, true, false, false},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto env = environmentOf(row.facts);
    // 0ms makes the set-aside time pass at once. One hour makes sure it never passes within the
    // test.
    env.timing.setAsideAfter = row.setAside ? 0ms : std::chrono::milliseconds(std::chrono::hours(1));
    AppUpdater updater(testing::standInIdentity());
    updater.configure(env);
    // Marks the window as in front now, so set-aside time is measured from this call.
    updater.noteFront();
    EXPECT_EQ(updater.isQuietMoment(row.overdue, row.facts.idle), row.quiet);
  }
}

// Pages on the real WebKitGTK view, served by the stand-in.
class PageQuestionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
    standIn().on("GET", "/page", [](const testing::TestRequest&) {
      return testing::TestResponse::text(
          200,
          "<!doctype html><script>window.hold = false; window.busy = 0;"
          "addEventListener('beforeunload', e => {"
          "  const end = Date.now() + window.busy; while (Date.now() < end) {}"
          "  if (window.hold) e.preventDefault(); });</script><p>page</p>",
          "text/html");
    });
  }

  // Waits up to 20 seconds for `/page` to finish loading. The wait uses `EXPECT`, not `ASSERT`, so
  // the window is returned even if loading timed out.
  std::unique_ptr<platform::WebWindow> openPage() {
    platform::WebViewConfiguration configuration;
    configuration.pageHandlerName = "testPage";
    configuration.relayWorld = "testRelay";
    auto window = factory.makeWindow(configuration, {400, 300}, {200, 200});
    window->webView().load(standIn().url() + "/page", 30s);
    EXPECT_TRUE(testing::runUntil([&] { return ask(window->webView(), "return location.pathname === '/page' && document.readyState === 'complete';") == true; }, 20s));
    return window;
  }

  // Runs `body` as an async function in the page. Returns null when no answer comes within 10
  // seconds or the script failed, and otherwise the value the script returned.
  static nlohmann::json ask(platform::WebView& view, const std::string& body) {
    // Shared with the callback: an answer that comes after the wait gave up
    // must not write into a frame that is gone.
    auto result = std::make_shared<std::optional<platform::ScriptResult>>();
    view.callAsyncFunction(body, nlohmann::json::object(), "", [result](platform::ScriptResult r) { *result = std::move(r); });
    if (!testing::runUntil([&] { return result->has_value(); }, 10s) || !(*result)->ok) return nullptr;
    return (*result)->value;
  }

  platform::linux_gtk::GtkWebWindowFactory factory;
};

TEST_F(PageQuestionTest, APageThatCancelsBeforeunloadHoldsTheInstallEvenWhenOverdue) {
  auto window = openPage();
  ask(window->webView(), "window.hold = true; return true;");
  // Both passes use the same window, so the hold must be set again at the top of each pass,
  // because the pass before cleared it.
  for (bool overdue : {false, true}) {
    SCOPED_TRACE(overdue ? "overdue" : "not overdue");
    Facts facts;
    facts.idle = 1e6;
    facts.views = {&window->webView()};
    ask(window->webView(), "window.hold = true; return true;");
    auto env = environmentOf(facts);
    // Checking every 100ms means the 500ms run below covers several checks, and each one must be
    // held by the page.
    env.timing.momentInterval = 100ms;
    // 0ms makes the update overdue at once. A page's cancel must still hold the install even then.
    env.timing.overdueAfter = overdue ? 0ms : std::chrono::milliseconds(std::chrono::hours(1));
    AppUpdater updater(testing::standInIdentity());
    updater.configure(env);
    int installs = 0;
    updater.prepareInstall([&] { ++installs; });
    testing::runFor(500ms);
    EXPECT_EQ(installs, 0);
    EXPECT_TRUE(updater.installPending());
    // Once the page stops cancelling, a later check installs, and exactly once.
    ask(window->webView(), "window.hold = false; return true;");
    ASSERT_TRUE(testing::runUntil([&] { return installs == 1; }, 30s));
    EXPECT_FALSE(updater.installPending());
  }
}

TEST_F(PageQuestionTest, APageThatDoesNotAnswerDelaysTheAnswerOnlyUntilTheLimit) {
  auto window = openPage();
  auto other = openPage();
  // This page answers "hold", but only long after the limit.
  ask(window->webView(), "window.hold = true; window.busy = 2500; return true;");
  std::vector<bool> answers;
  auto began = std::chrono::steady_clock::now();
  // Only `window` is slow; `other` answers at once. Reaching the limit counts as "does not block",
  // so `false` comes back.
  AppUpdater::askPagesBeforeUnload({&window->webView(), &other->webView()}, 300ms,
                                   [&](bool blocks) { answers.push_back(blocks); });
  ASSERT_TRUE(testing::runUntil([&] { return !answers.empty(); }, 10s));
  // Under 2 seconds shows the wait stopped near the 300ms limit rather than waiting out the 2500ms
  // answer.
  EXPECT_LT(std::chrono::steady_clock::now() - began, 2s);
  EXPECT_EQ(answers, std::vector<bool>{false});
  // Its late answer changes nothing.
  testing::runFor(2800ms);
  EXPECT_EQ(answers.size(), 1u);

  // No pages: no page blocks, at once.
  answers.clear();
  // With no pages there is nothing to wait for, so the 10-second limit never comes into play.
  AppUpdater::askPagesBeforeUnload({}, 10s, [&](bool blocks) { answers.push_back(blocks); });
  ASSERT_TRUE(testing::runUntil([&] { return !answers.empty(); }, 5s));
  EXPECT_EQ(answers, std::vector<bool>{false});
}

TEST(InstallMoment, APersonsCheckInstallsAPendingUpdateAtOnceWithoutAskingThePages) {
  testing::TempHome home;
  Facts facts;
  facts.mainVisible = facts.active = true;
  facts.idle = 0;
  auto env = environmentOf(facts);
  // An hour-long first delay keeps the automatic check out of this test; only `checkNow` checks.
  env.timing.firstCheckDelay = std::chrono::hours(1);
  platform::linux_gtk::KeyFileDefaults defaults(home.path() / "defaults.ini");
  env.defaults = &defaults;
  // The saved path carries a query and a fragment, so the test shows both are kept as they were.
  env.windowState = [] {
    return RelaunchState::of(testing::standInSiteURL(), standIn().url() + "/chat/7?x=1#m", false, true, std::nullopt,
                             std::chrono::system_clock::now());
  };
  AppUpdater updater(testing::standInIdentity());
  updater.configure(env);
  FeedUpdater::Settings settings;
  settings.appFolder = home.path() / "apps" / "Veltrane";
  settings.cacheFolder = home.path() / "cache";
  updater.start(settings);
  int installs = 0;
  updater.prepareInstall([&] { ++installs; });
  // In front, active and idle for 0 seconds is not a quiet moment, so no install happens here.
  testing::runFor(100ms);
  EXPECT_EQ(installs, 0) << "in front and in use: not a quiet moment";
  updater.checkNow();
  // The install has already happened when `checkNow` returns, without running the main loop and
  // without asking any pages.
  EXPECT_EQ(installs, 1);
  // The window's state was saved just before.
  auto saved = RelaunchState::decode(defaults.string("VeltraneRelaunchState").value_or(""));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->path, "/chat/7?x=1#m");
  EXPECT_TRUE(saved->fullScreen);
  EXPECT_FALSE(saved->hidden);
}

TEST(RelaunchStateTest, ThePathIsKeptOnlyForSiteAddresses) {
  auto now = std::chrono::system_clock::now();
  const Url site = testing::standInSiteURL();
  // For a site address, the path keeps its percent-escapes, query and fragment as given. Another
  // host, or no address at all, keeps no path.
  EXPECT_EQ(RelaunchState::of(site, standIn().url() + "/a/b%20c?q=1#f", false, false, std::nullopt, now).path,
            "/a/b%20c?q=1#f");
  EXPECT_EQ(RelaunchState::of(site, "https://elsewhere.example/a", false, false, std::nullopt, now).path, std::nullopt);
  EXPECT_EQ(RelaunchState::of(site, std::nullopt, true, false, std::nullopt, now).path, std::nullopt);
  auto state = RelaunchState::of(site, standIn().url() + "/x", true, true, "org.example.Editor", now);
  auto back = RelaunchState::decode(state.encoded());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->path, "/x");
  EXPECT_TRUE(back->hidden && back->fullScreen);
  EXPECT_EQ(back->frontApp, "org.example.Editor");
  // `ordered_json` keeps the key order, which shows that `path` is written first in the encoded
  // text.
  EXPECT_EQ(nlohmann::ordered_json::parse(state.encoded()).begin().key(), "path");
  // Decoding rejects an empty object, a missing `savedAt`, a field of the wrong type, an array,
  // and text that is not JSON.
  for (const char* text : {"{}", "{\"hidden\":true,\"fullScreen\":false}", "{\"hidden\":1,\"fullScreen\":false,\"savedAt\":1}",
                           "[]", "not json"})
    EXPECT_FALSE(RelaunchState::decode(text)) << text;
  // Only `hidden`, `fullScreen` and `savedAt` are needed; `path` and `frontApp` may be absent.
  EXPECT_TRUE(RelaunchState::decode("{\"hidden\":true,\"fullScreen\":false,\"savedAt\":800000000}"));
}

TEST(RelaunchStateTest, TakenOnceRemovedAtOnceAndIgnoredWhenOld) {
  testing::TempHome home;
  platform::linux_gtk::KeyFileDefaults defaults(home.path() / "defaults.ini");
  auto now = std::chrono::system_clock::now();
  const Url site = testing::standInSiteURL();
  struct Case {
    const char* what;
    std::optional<std::string> stored;
    bool taken;
  } cases[] = {
      {"fresh", RelaunchState::of(site, std::nullopt, true, false, std::nullopt, now - 10s).encoded(), true},
      {"300 s old", RelaunchState::of(site, std::nullopt, true, false, std::nullopt, now - 300s).encoded(), false},
      {"not a state", std::string("{"), false},
      {"none", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // For "none" the key stays absent, because the previous case's `next.take` removed the state
    // stored for it.
    if (c.stored) defaults.setString("VeltraneRelaunchState", *c.stored);
    RelaunchStateTaker taker;
    // A state 10 seconds old is taken, but one 300 seconds old is not. Either way, the stored key
    // is gone after the first `take`.
    auto first = taker.take(defaults);
    EXPECT_EQ(first.has_value(), c.taken);
    EXPECT_FALSE(defaults.string("VeltraneRelaunchState"));
    // Read once: a state stored afterwards is not seen by this process...
    defaults.setString("VeltraneRelaunchState",
                       RelaunchState::of(site, std::nullopt, false, true, std::nullopt, now).encoded());
    // A second `take` on the same taker gives the outcome of its first call, not the newly stored
    // state.
    EXPECT_EQ(taker.take(defaults).has_value(), c.taken);
    // ...but the next process finds it.
    RelaunchStateTaker next;
    // Taking here also removes the key again, so each case starts with nothing stored unless it
    // stores its own state.
    EXPECT_TRUE(next.take(defaults));
  }
}

}  // namespace
}  // namespace veltrane
