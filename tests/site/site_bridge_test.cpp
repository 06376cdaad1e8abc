/*
 * Tests how SiteBridge answers page messages. The fixture builds SiteServices on fake windows and
 * a recording desktop. It installs four recording targets that append to one shared log, and it
 * opens a main window controller so that a main web view exists to send from. send hands a body to
 * didReceive with a reply callback, pumps the main loop until the reply comes, and returns it.
 * Tests then check the answer, what the desktop recorded and the log. The static helpers text,
 * boundedText, rect and rects are tested directly, without the fixture.
 */
#include "site/site_bridge.h"

#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::FakeWebView;
using testing::FakeWindowFactory;
using testing::RecordingDesktop;

// One log shared by all four recording targets, so a test can check the order of calls across
// targets in a single vector.
struct Recorded {
  std::vector<std::string> calls;
};

// Records a shown notification with the body and icon as their lengths only, so a test can check
// how far long texts were cut without comparing megabytes. For example, a 5000-character body cut
// to 4000 is logged as "4000".
struct RecordingNotifications final : NotificationsTarget {
  Recorded* log;
  explicit RecordingNotifications(Recorded* l) : log(l) {}
  void show(const std::string& id, const std::string& title, const std::string& body, const std::string& icon,
            const std::string& deepLink, const std::string& workspaceId) override {
    log->calls.push_back("show " + id + "|" + title + "|" + std::to_string(body.size()) + "|" +
                         std::to_string(icon.size()) + "|" + deepLink + "|" + workspaceId);
  }
  void signedIn(bool on) override { log->calls.push_back(std::string("signedIn ") + (on ? "true" : "false")); }
};

struct RecordingConnect final : ConnectTarget {
  Recorded* log;
  explicit RecordingConnect(Recorded* l) : log(l) {}
  // A missing worker id is logged as "(none)", which lets tests see when an id was dropped rather
  // than passed on.
  void setWantedWorker(AgentKind kind, const std::optional<std::string>& id) override {
    log->calls.push_back("wanted " + std::string(toString(kind)) + " " + id.value_or("(none)"));
  }
  void applyWantedWorker(AgentKind) override { log->calls.push_back("apply"); }
  void showConnectWindow() override { log->calls.push_back("show connect"); }
  // Only codex reports a connection, with id "w-1" and name "Codex Worker". connectOnThisMac for
  // codex is expected to echo these values, and any other kind answers without them.
  std::optional<Connection> connection(AgentKind kind) const override {
    if (kind == AgentKind::codex) return Connection{"w-1", "Codex Worker"};
    return std::nullopt;
  }
};

struct RecordingCalls final : WorkerCallsTarget {
  Recorded* log;
  explicit RecordingCalls(Recorded* l) : log(l) {}
  // Logs the whole body as dumped JSON; nlohmann's default object keeps keys sorted, so "callId"
  // comes before "cmd" in the expected text.
  void handlePageMessage(const json& body) override { log->calls.push_back("call " + body.dump()); }
};

struct RecordingMenu final : ModelMenuTarget {
  Recorded* log;
  explicit RecordingMenu(Recorded* l) : log(l) {}
  // Logs conversationId and ticketId, with "-" for each one that is missing, and answers {"label":
  // "GPT"} for any place that reaches it.
  std::optional<json> modelChoice(const ChatPlace& place) override {
    log->calls.push_back("choice " + place.conversationId.value_or("-") + " " + place.ticketId.value_or("-"));
    return json{{"label", "GPT"}};
  }
  // Logs only the rectangle's x and width and replies at once, inside the call, with the same
  // label as modelChoice.
  void openMenu(const ChatPlace&, platform::WebView&, PageRect rect,
                std::function<void(std::optional<json>)> reply) override {
    log->calls.push_back("menu " + std::to_string(rect.x) + "," + std::to_string(rect.width));
    reply(json{{"label", "GPT"}});
  }
};

// One answer of the bridge.
struct Answer {
  // How many times the reply callback ran; every test expects exactly one answer per message.
  int count = 0;
  std::optional<json> result;
  std::optional<std::string> error;
};

// Each test gets fresh services, fakes and log, so records never leak between tests.
class SiteBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Targets are installed on the services before the main window controller is built from them.
    BridgeTargets targets;
    targets.notifications = std::make_shared<RecordingNotifications>(&log);
    targets.connect = std::make_shared<RecordingConnect>(&log);
    targets.workerCalls = std::make_shared<RecordingCalls>(&log);
    targets.modelMenu = std::make_shared<RecordingMenu>(&log);
    site.setTargets(targets);
    // The factory is a FakeWindowFactory, so main->window() is a FakeWebWindow and tests may
    // static_cast to it.
    main = std::make_unique<MainWindowController>(site);
  }

  platform::WebView& mainView() { return main->webView(); }

  // The answer lives in a shared_ptr owned by the callback, so a reply that arrives after the wait
  // gave up writes into live memory, not into this ended stack frame.
  Answer send(const json& body, platform::WebView& sender, platform::ScriptMessageSource source) {
    auto answer = std::make_shared<Answer>();
    site.bridge().didReceive(sender, source, body, [answer](std::optional<json> r, std::optional<std::string> e) {
      ++answer->count;
      answer->result = std::move(r);
      answer->error = std::move(e);
    });
    // Waits at most two seconds; if no reply comes, count stays 0 and the caller's count check
    // fails.
    testing::runUntil([&] { return answer->count > 0; }, std::chrono::seconds(2));
    // Keeps the loop running 20 ms longer, so a second reply would be counted and effects posted
    // later land before the test checks them.
    testing::runFor(std::chrono::milliseconds(20));
    return *answer;
  }
  Answer send(const json& body) { return send(body, mainView(), fromSite()); }

  static platform::ScriptMessageSource fromSite() { return {true, testing::standIn().url()}; }

  Recorded log;
  FakeWindowFactory factory;
  RecordingDesktop desktop;
  SiteServices site{{.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()}};
  // Declared after site, so it is destroyed first and never outlives the services it was built
  // from.
  std::unique_ptr<MainWindowController> main;
};

// Every refused message must still get exactly one answer, with the error "Refused" and no result,
// and nothing may reach the desktop or any target.
TEST_F(SiteBridgeTest, RefusesEverythingNotFromTheSitesTopFrameOrNotACommand) {
  int port = testing::standIn().port();
  std::string other = std::to_string(port + 1);
  struct Case {
    const char* name;
    platform::ScriptMessageSource source;
    json body;
  };
  const json badge = {{"cmd", "setBadge"}, {"count", 2}};
  // The first seven cases fail the source check (frame or origin); the rest fail the body check
  // (an object with a string cmd that exactly matches a known command).
  std::vector<Case> cases = {
      {"a frame of the site", {false, testing::standIn().url()}, badge},
      {"an unknown frame", {false, std::nullopt}, badge},
      {"no origin", {true, std::nullopt}, badge},
      {"another host", {true, "http://localhost:" + std::to_string(port)}, badge},
      {"another port", {true, "http://127.0.0.1:" + other}, badge},
      {"another scheme", {true, "https://127.0.0.1:" + std::to_string(port)}, badge},
      {"an opaque origin", {true, "null"}, badge},
      {"an empty body", {true, testing::standIn().url()}, json::object()},
      {"a body that is not an object", {true, testing::standIn().url()}, json::array({"setBadge"})},
      {"a text body", {true, testing::standIn().url()}, json("setBadge")},
      {"no cmd", {true, testing::standIn().url()}, {{"count", 2}}},
      {"a number cmd", {true, testing::standIn().url()}, {{"cmd", 7}}},
      {"a wrongly cased cmd", {true, testing::standIn().url()}, {{"cmd", "SetBadge"}, {"count", 2}}},
      {"an unknown cmd", {true, testing::standIn().url()}, {{"cmd", "eraseDisk"}}},
  };
  for (const auto& c : cases) {
    Answer answer = send(c.body, mainView(), c.source);
    EXPECT_EQ(answer.count, 1) << c.name;
    EXPECT_EQ(answer.error, std::optional<std::string>("Refused")) << c.name;
    EXPECT_FALSE(answer.result) << c.name;
  }
  EXPECT_TRUE(desktop.badges.empty());
  EXPECT_TRUE(log.calls.empty());
}

TEST_F(SiteBridgeTest, EveryCommandFromTheSiteGetsOneAnswer) {
  // Listed in the same order as SiteBridge::commands(), which is checked below, so a command added
  // to the bridge without a case here fails the test.
  const std::vector<std::pair<json, json>> cases = {
      {{{"cmd", "notificationPermission"}}, "default"},
      {{{"cmd", "requestNotificationPermission"}}, "default"},
      {{{"cmd", "showNotification"}, {"id", "n1"}, {"title", "Hi"}}, nullptr},
      {{{"cmd", "closeNotification"}, {"id", "n1"}}, nullptr},
      {{{"cmd", "setBadge"}, {"count", 3}}, nullptr},
      {{{"cmd", "startGoogleSignIn"}}, {{"status", "error"}, {"message", "Failed to sign in. Please try again."}}},
      {{{"cmd", "openLink"}, {"url", "https://example.com/a"}}, true},
      {{{"cmd", "reportTheme"}, {"theme", "dark"}}, nullptr},
      {{{"cmd", "dragAreas"}, {"areas", json::array()}}, nullptr},
      {{{"cmd", "screenShape"}, {"width", 10}}, nullptr},
      {{{"cmd", "modelChoice"}, {"place", {{"conversationId", "c1"}}}}, {{"label", "GPT"}}},
      {{{"cmd", "openModelMenu"}, {"place", {{"conversationId", "c1"}}}, {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}},
       {{"label", "GPT"}}},
      {{{"cmd", "modelMenuOptions"}, {"place", json::object()}}, nullptr},
      {{{"cmd", "chooseModelOption"}, {"place", json::object()}, {"pick", {{"model", "m"}}}}, nullptr},
      {{{"cmd", "messageSent"}, {"place", json::object()}}, nullptr},
      {{{"cmd", "connectOnThisMac"}, {"kind", "codex"}, {"workerId", "w-1"}},
       {{"opened", true}, {"connectedAs", "Codex Worker"}, {"connectedWorkerId", "w-1"}}},
      {{{"cmd", "workerCall"}, {"callId", "c9"}}, nullptr},
      {{{"cmd", "focusWindow"}}, nullptr},
  };
  // posted collects each case's cmd in order; known copies the bridge's command list, to be
  // compared with it.
  std::vector<std::string> posted, known(SiteBridge::commands().begin(), SiteBridge::commands().end());
  for (const auto& c : cases) posted.push_back(c.first["cmd"]);
  EXPECT_EQ(posted, known) << "every command the bridge knows, in its order";
  for (const auto& [body, expected] : cases) {
    Answer answer = send(body);
    EXPECT_EQ(answer.count, 1) << body.dump();
    EXPECT_FALSE(answer.error) << body.dump();
    // value_or(nullptr) makes a command that answers with no result compare equal to an expected
    // null.
    EXPECT_EQ(answer.result.value_or(nullptr), expected) << body.dump();
  }
  // reportTheme with "dark" must have switched the main window's theme to dark.
  EXPECT_TRUE(static_cast<testing::FakeWebWindow&>(main->window()).dark);
  EXPECT_EQ(desktop.opened, std::vector<std::string>{"https://example.com/a"});
}

TEST_F(SiteBridgeTest, BadgeCountsAndSignedIn) {
  struct Case {
    json count;
    std::optional<std::string> label;
  };
  // The label truncates toward zero and caps at "99+": 1.9 gives "1", 99.99 gives "99", 100 and
  // above give "99+". Zero, 0.5 (truncates to 0), negatives, strings and null clear the badge.
  std::vector<Case> cases = {{0, std::nullopt},  {7, "7"},          {99, "99"},      {100, "99+"},
                             {1e6, "99+"},       {"7", std::nullopt}, {-3, std::nullopt}, {1.9, "1"},
                             {1e300, "99+"},       {-1e300, std::nullopt}, {99.99, "99"}, {0.5, std::nullopt},
                             {nullptr, std::nullopt}};
  for (const auto& c : cases) {
    desktop.badges.clear();
    send({{"cmd", "setBadge"}, {"count", c.count}});
    // Every setBadge sets exactly one label, even for a count it cannot use; then the label is
    // nullopt.
    ASSERT_EQ(desktop.badges.size(), 1u) << c.count.dump();
    EXPECT_EQ(desktop.badges[0], c.label) << c.count.dump();
  }
  EXPECT_TRUE(log.calls.empty()) << "no signedIn without the key";
  send({{"cmd", "setBadge"}, {"count", 1}, {"signedIn", true}});
  send({{"cmd", "setBadge"}, {"count", 1}, {"signedIn", "yes"}});
  // signedIn is passed on only when the key is present and holds a boolean; the text "yes" is
  // ignored.
  EXPECT_EQ(log.calls, std::vector<std::string>{"signedIn true"});
}

TEST_F(SiteBridgeTest, OpenLinkOpensOnlyWebAndMailAddressesOfBoundedLength) {
  struct Case {
    json url;
    bool opened;
  };
  std::vector<Case> cases = {
      {"https://example.com/x", true},  {"HTTPS://example.com/y", true},  {"MailTo:someone@example.com", true},
      {"http://example.com/z", true},   {"ftp://example.com/", false},     {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},   {"not a url", false},             {42, false},
      {"https://example.com/" + std::string(7980, 'a'), true},
      {"https://example.com/" + std::string(7981, 'a'), false},
  };
  for (const auto& c : cases) {
    desktop.opened.clear();
    Answer answer = send({{"cmd", "openLink"}, {"url", c.url}});
    // The answer is a boolean saying whether the address was handed to the desktop.
    EXPECT_EQ(answer.result, json(c.opened)) << c.url.dump().substr(0, 60);
    EXPECT_EQ(desktop.opened.size(), c.opened ? 1u : 0u) << c.url.dump().substr(0, 60);
  }
}

TEST_F(SiteBridgeTest, NotificationTextsAreCutButAddressesOverTheirLimitAreRefused) {
  // The title is cut from 600 to 500 characters and the body from 5000 to 4000. The icon, over its
  // limit, is refused rather than cut, so its length logs as 0, and the numeric workspaceId
  // becomes empty.
  send({{"cmd", "showNotification"},
        {"id", "n"},
        {"title", std::string(600, 't')},
        {"body", std::string(5000, 'b')},
        {"icon", "data:" + std::string(1000000, 'i')},
        {"deepLink", "/ok"},
        {"workspaceId", 5}});
  // A deep link of 2001 characters is refused as a whole, while the one-character icon is kept;
  // the missing title and body log as empty.
  send({{"cmd", "showNotification"}, {"id", "m"}, {"deepLink", "/" + std::string(2000, 'd')}, {"icon", "x"}});
  ASSERT_EQ(log.calls.size(), 2u);
  EXPECT_EQ(log.calls[0], "show n|" + std::string(500, 't') + "|4000|0|/ok|");
  EXPECT_EQ(log.calls[1], "show m||0|1||");
}

// text counts user-perceived characters, not bytes or code points. "e" plus a combining acute is
// one character, so a limit of 2 keeps two of the three. A zero-width-joiner sequence counts as
// one. A non-string value gives "".
TEST(SiteBridgeText, CutsWholeCharacters) {
  json body = {{"t", "e\u0301e\u0301e\u0301"}, {"flag", "\U0001F469\u200D\U0001F4BBx"}, {"n", 3}};
  EXPECT_EQ(SiteBridge::text(body, "t", 2), "e\u0301e\u0301");
  EXPECT_EQ(SiteBridge::text(body, "flag", 1), "\U0001F469\u200D\U0001F4BB");
  EXPECT_EQ(SiteBridge::text(body, "n", 5), "");
  // boundedText does not cut: over its limit it gives "", and within it the whole text.
  EXPECT_EQ(SiteBridge::boundedText(body, "t", 2), "");
  EXPECT_EQ(SiteBridge::boundedText(body, "t", 3), "e\u0301e\u0301e\u0301");
  // A flag is two regional indicators; a Hangul syllable may be spelt in
  // conjoining jamo. Each is one character, never cut in half.
  json more = {{"flags", "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA"}, {"jamo", "\u1100\u1161\u11A8\u1100\u1161"}};
  // Four regional indicators are two flags, so a limit of 1 keeps the first pair, and a limit of 2
  // keeps all four.
  EXPECT_EQ(SiteBridge::text(more, "flags", 1), "\U0001F1EB\U0001F1F7");
  EXPECT_EQ(SiteBridge::boundedText(more, "flags", 2), "\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA");
  // The first syllable is spelt with three jamo and the second with two, so one character keeps
  // the first three code points.
  EXPECT_EQ(SiteBridge::text(more, "jamo", 1), "\u1100\u1161\u11A8");
  EXPECT_EQ(SiteBridge::boundedText(more, "jamo", 2), "\u1100\u1161\u11A8\u1100\u1161");
}

// Coordinates are accepted from -100000 to 100000 inclusive and sizes from 0 to 100000. Negative
// sizes, values out of range, strings, huge doubles, missing keys and arrays all give no
// rectangle.
TEST(SiteBridgeGeometry, RectanglesAreFiniteAndInRange) {
  auto r = [](json x, json y, json w, json h) { return json{{"x", x}, {"y", y}, {"width", w}, {"height", h}}; };
  EXPECT_EQ(SiteBridge::rect(r(1, 2, 3, 4)), (PageRect{1, 2, 3, 4}));
  EXPECT_EQ(SiteBridge::rect(r(-100000, 100000, 0, 100000)), (PageRect{-100000, 100000, 0, 100000}));
  for (const auto& bad : {r(1, 2, -1, 4), r(100001, 0, 1, 1), r(0, 0, 1, 100001), r("1", 0, 1, 1), r(0, 0, 1e308, 1),
                          json{{"x", 1}, {"y", 1}, {"width", 1}}, json::array({1, 2, 3, 4})})
    EXPECT_FALSE(SiteBridge::rect(bad)) << bad.dump();

  json list = json::array();
  // rects takes an array of [x, y, width, height] arrays, not objects with keys as rect does.
  for (int i = 0; i < 250; ++i) list.push_back({i, 0, 10, 10});
  list[0] = {1, 2, 3};
  list[1] = {1, 2, 3, "4"};
  list[2] = {1e9, 0, 1, 1};
  auto rects = SiteBridge::rects(list);
  // Of the 250 entries only the first 200 are looked at, and the three bad ones are dropped: 200 -
  // 3 = 197. The first kept has x = 3 and the last x = 199.
  ASSERT_EQ(rects.size(), 197u);
  EXPECT_EQ(rects.front(), (PageRect{3, 0, 10, 10}));
  EXPECT_EQ(rects.back(), (PageRect{199, 0, 10, 10}));
  // An input that is not an array gives no rectangles.
  EXPECT_TRUE(SiteBridge::rects(json{{"x", 1}}).empty());
}

TEST_F(SiteBridgeTest, ModelCommandsNeedAChatPlace) {
  const std::string long200(200, 'a');
  struct Case {
    json place;
    std::string call;  // what the menu heard; empty when it heard nothing
  };
  // A place needs a conversationId or a ticketId. Ids hold up to 200 letters (é included), digits,
  // '-' or '_': 201 characters, a space, a dot or an empty id are refused. Any known id key
  // holding a non-string refuses the place, while unknown keys are ignored.
  std::vector<Case> cases = {
      {{{"conversationId", "c-1_A"}}, "choice c-1_A -"},
      {{{"ticketId", "t9"}, {"workerActorId", "w"}, {"threadMessageId", "m"}}, "choice - t9"},
      {{{"conversationId", long200}, {"other", 5}}, "choice " + long200 + " -"},
      {json::parse(R"({"conversationId": "été"})"), "choice été -"},
      {{{"conversationId", long200 + "a"}}, ""},
      {{{"conversationId", "c 1"}}, ""},
      {{{"conversationId", "c.1"}}, ""},
      {{{"conversationId", ""}}, ""},
      {{{"conversationId", "c"}, {"ticketId", 7}}, ""},
      {{{"conversationId", "c"}, {"workerActorId", nullptr}}, ""},
      {{{"threadMessageId", "m"}, {"workerActorId", "w"}}, ""},
      {json::object(), ""},
      {json::array({"c"}), ""},
      {"c1", ""},
  };
  for (const auto& c : cases) {
    log.calls.clear();
    Answer answer = send({{"cmd", "modelChoice"}, {"place", c.place}});
    EXPECT_EQ(answer.count, 1);
    // An empty call means the place was refused, so the menu heard nothing and the answer carries
    // no result.
    if (!c.call.empty()) {
      EXPECT_EQ(log.calls, std::vector<std::string>{c.call}) << c.place.dump();
      EXPECT_EQ(answer.result, json({{"label", "GPT"}}));
    } else {
      EXPECT_TRUE(log.calls.empty()) << c.place.dump();
      EXPECT_FALSE(answer.result) << c.place.dump();
    }
  }
  log.calls.clear();
  // The same refused place also stops openModelMenu before any menu opens.
  Answer menu = send({{"cmd", "openModelMenu"}, {"place", {{"conversationId", "c 1"}}},
                      {"rect", {{"x", 1}, {"y", 2}, {"width", 3}, {"height", 4}}}});
  EXPECT_FALSE(menu.result);
  EXPECT_TRUE(log.calls.empty()) << "no menu for no place";
}

TEST_F(SiteBridgeTest, OpenModelMenuNeedsAValidRectangle) {
  // A negative width, a missing height and an x past 100000 each make the rectangle invalid.
  for (const json& rect : {json{{"x", 1}, {"y", 2}, {"width", -3}, {"height", 4}}, json{{"x", 1}, {"y", 2}, {"width", 3}},
                           json{{"x", 100001}, {"y", 2}, {"width", 3}, {"height", 4}}}) {
    Answer answer = send({{"cmd", "openModelMenu"}, {"place", {{"conversationId", "c"}}}, {"rect", rect}});
    EXPECT_EQ(answer.count, 1);
    EXPECT_FALSE(answer.result);
  }
  EXPECT_TRUE(log.calls.empty()) << "no menu shown";
}

TEST_F(SiteBridgeTest, ConnectOnThisMacChecksKindAndWorker) {
  // Kinds are matched exactly, so "Claude" answers false and calls nothing.
  EXPECT_EQ(send({{"cmd", "connectOnThisMac"}, {"kind", "Claude"}}).result, json(false));
  EXPECT_TRUE(log.calls.empty());
  // A worker id with a space, and later one with a dot, is dropped to none, yet the connect window
  // still opens. Claude has no connection here, so the answer is just {"opened": true}. Letters
  // from any script, as in "wörker_1-Ж", are kept.
  EXPECT_EQ(send({{"cmd", "connectOnThisMac"}, {"kind", "claude"}, {"workerId", "a b"}}).result, json({{"opened", true}}));
  send({{"cmd", "connectOnThisMac"}, {"kind", "claude"}, {"workerId", "w.1"}});
  send({{"cmd", "connectOnThisMac"}, {"kind", "claude"}, {"workerId", "wörker_1-Ж"}});
  EXPECT_EQ(log.calls, (std::vector<std::string>{"wanted claude (none)", "apply", "show connect", "wanted claude (none)",
                                                 "apply", "show connect", "wanted claude wörker_1-Ж", "apply",
                                                 "show connect"}));
}

TEST_F(SiteBridgeTest, WorkerCallsOnlyFromTheMainWindowAndModelCommandsOnlyFromSiteWindows) {
  FakeWebView stray;
  // A web view that belongs to no window the services made; the bridge still answers once but
  // passes the worker call on to nothing.
  Answer call = send({{"cmd", "workerCall"}, {"callId", "c1"}}, stray, fromSite());
  EXPECT_EQ(call.count, 1);
  // This message also carries an empty place, which on its own has no chat place.
  Answer menu = send({{"cmd", "openModelMenu"}, {"place", json::object()}, {"rect", {{"x", 0}, {"y", 0}, {"width", 1}, {"height", 1}}}},
                     stray, fromSite());
  EXPECT_EQ(menu.count, 1);
  EXPECT_FALSE(menu.result);
  EXPECT_TRUE(log.calls.empty());
  send({{"cmd", "workerCall"}, {"callId", "c2"}});
  // Only the main window's call reaches the worker-calls target, dumped with its keys sorted.
  EXPECT_EQ(log.calls, std::vector<std::string>{"call {\"callId\":\"c2\",\"cmd\":\"workerCall\"}"});
}

TEST_F(SiteBridgeTest, FocusWindowOnlyWhenTheApplicationIsActive) {
  auto& window = static_cast<testing::FakeWebWindow&>(main->window());
  // focusWindow presents the main window only while the desktop reports the application as active.
  desktop.active = false;
  send({{"cmd", "focusWindow"}});
  EXPECT_EQ(window.presents, 0);
  desktop.active = true;
  send({{"cmd", "focusWindow"}});
  EXPECT_EQ(window.presents, 1);
}

TEST_F(SiteBridgeTest, DeliverGoesOnlyToSitePages) {
  auto& view = static_cast<FakeWebView&>(mainView());
  view.currentURL = std::nullopt;
  site.bridge().deliver({{"type", "appActive"}}, view);
  view.currentURL = "http://localhost:" + std::to_string(testing::standIn().port()) + "/";
  site.bridge().deliver({{"type", "appActive"}}, view);
  EXPECT_TRUE(view.evaluated.empty());
  view.currentURL = testing::standIn().url() + "/inbox";
  site.bridge().deliver({{"type", "appActive"}}, view);
  // The script checks that the page object exists before calling it, and ends in undefined, so
  // evaluation yields no value.
  EXPECT_EQ(view.evaluated,
            std::vector<std::string>{"window.__veltraneMac && window.__veltraneMac.deliver({\"type\":\"appActive\"}); undefined"});
}

}  // namespace
}  // namespace veltrane
