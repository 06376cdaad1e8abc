/*
 * Tests SiteSession, which sends site API requests through the loaded main page and turns the
 * outcome into a SiteReply or a thrown SiteRequestError. The fixture builds real site services, a
 * session on them, the served site pages and an echo handler. Tests that need a ready page call
 * openMainPage first; the rest check that bad input fails before any page is awaited. request()
 * runs the session's asynchronous request to completion with a 20 second limit, and lastTo() reads
 * back what the server actually received.
 */
#include "site/site_session.h"

#include <gtest/gtest.h>

#include <thread>

#include "base/app_helpers.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::inPage;
using testing::standIn;

// Returns the SiteFailure carried by a thrown SiteRequestError. If the call returns normally, it
// records a test failure and returns badResponse so the caller's comparison still has a value.
// Exceptions of any other type pass through.
SiteFailure failureOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const SiteRequestError& e) {
    return e.failure;
  }
  ADD_FAILURE() << "no failure";
  return SiteFailure::badResponse;
}

TEST(SiteSessionPaths, OnlySameOriginPathsPass) {
  // Accepted paths start with exactly one slash; an encoded backslash (%5C) passes because only a
  // literal one is refused. Rejected are the empty path, relative paths, protocol-relative
  // "//host", "/\host", backslashes anywhere, tab, newline, DEL and absolute URLs.
  for (const char* good : {"/", "/api/x?y=1", "/api/a/b#c", "/api/%5C"}) EXPECT_TRUE(SiteSession::isSamePagePath(good)) << good;
  for (const char* bad : {"", "api", "//evil.example/api", "/\\evil.example", "/api\\x", "/a\tb", "/a\nb", "/a\x7f",
                          "https://evil.example/"})
    EXPECT_FALSE(SiteSession::isSamePagePath(bad)) << bad;
}

class SiteSessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = testing::realSite(desktop);
    // realSite returns null without a display, and the test is then skipped rather than failed.
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    session = std::make_unique<SiteSession>(*site);
    testing::serveSitePages(standIn());
    // Answers every method with 201 and the received method and raw body, so one reply shows both
    // what the session returned and what the server saw.
    standIn().on("*", "/api/echo", [](const testing::TestRequest& r) {
      return testing::TestResponse::json(201, json{{"method", r.method}, {"body", r.body}}.dump());
    });
  }

  // The main window with its page loaded and ready.
  void openMainPage() {
    main = std::make_unique<MainWindowController>(*site);
    main->show();
    ASSERT_TRUE(testing::runUntil([&] { return main->pageReady(); }, std::chrono::seconds(20)));
  }

  SiteReply request(std::string method, std::string path, std::optional<json> body = std::nullopt,
                    std::optional<std::string> workspace = std::nullopt) {
    // Blocks on the session's task for at most 20 seconds.
    return testing::runTask(session->request(std::move(method), std::move(path), std::move(body), std::move(workspace)),
                            std::chrono::seconds(20));
  }

  testing::TestRequest lastTo(const std::string& path) {
    auto seen = standIn().requestsTo(path);
    // Throwing here makes gtest report an uncaught exception, which fails the test at the first
    // missing request.
    if (seen.empty()) throw std::runtime_error("nothing sent to " + path);
    return seen.back();
  }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  std::unique_ptr<MainWindowController> main;
  std::unique_ptr<SiteSession> session;
};

TEST_F(SiteSessionTest, PostCarriesTheCSRFTokenJSONAndTheWorkspace) {
  openMainPage();
  // The lowercase "post" reaches the server as "POST". The JSON body is sent compactly, and the
  // workspace header falls back to the page's cookie value because no storage value is set.
  SiteReply reply = request("post", "/api/echo", json{{"a", 1}});
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(json::parse(reply.body), json({{"method", "POST"}, {"body", "{\"a\":1}"}}));
  auto sent = lastTo("/api/echo");
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.header("x-csrf-token"), testing::kStandInCSRF);
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.header("x-veltrane-workspace-id"), "ws-cookie");
  EXPECT_NE(sent.header("cookie").find("csrf_token="), std::string::npos) << "the page's cookies go along";

  // An empty JSON object is still sent as "{}" with a JSON content type; it is not dropped as an
  // empty body.
  request("PUT", "/api/echo", json::object());
  EXPECT_EQ(lastTo("/api/echo").body, "{}");
  EXPECT_EQ(lastTo("/api/echo").header("content-type"), "application/json");
}

// A redirect must not carry a request's body (a live report) elsewhere:
// the request fails and the other server hears nothing.
TEST_F(SiteSessionTest, ARequestWithABodyIsNotRedirected) {
  testing::TestServer elsewhere;
  elsewhere.on("*", "*", [](const testing::TestRequest&) { return testing::TestResponse::json(200, "{}"); });
  standIn().on("*", "/api/move", [&](const testing::TestRequest&) {
    auto r = testing::TestResponse::text(307, "");
    r.headers.emplace_back("Location", elsewhere.url() + "/took");
    return r;
  });
  openMainPage();
  for (const char* method : {"PUT", "POST"}) {
    SCOPED_TRACE(method);
    // A 307 keeps the method and body, so following it would forward the body; each method must
    // instead fail.
    EXPECT_THROW(request(method, "/api/move", json{{"steps", json::array({"private"})}}), SiteRequestError);
  }
  // Each method reached /api/move once, so the refused redirect was not retried either.
  EXPECT_EQ(standIn().requestsTo("/api/move").size(), 2u);
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST_F(SiteSessionTest, GetCarriesNeitherBodyNorCSRF) {
  openMainPage();
  SiteReply reply = request("GET", "/api/echo?x=1");
  EXPECT_EQ(reply.status, 201);
  auto sent = lastTo("/api/echo");
  EXPECT_EQ(sent.query, "x=1");
  EXPECT_EQ(sent.body, "");
  EXPECT_FALSE(sent.headers.contains("x-csrf-token"));
  EXPECT_FALSE(sent.headers.contains("content-type"));
}

// The cases run in order against the same page, so storage set by one case is still present in the
// next.
TEST_F(SiteSessionTest, WorkspaceComesFromTheCallerThenSessionThenLocalStorageThenTheCookie) {
  openMainPage();
  struct Case {
    const char* setup;
    std::optional<std::string> given;
    std::optional<std::string> header;
  };
  // Trace: cleared storage gives the cookie; " ws-local " is trimmed; the tab value beats
  // localStorage; a given value beats both; an empty given value counts as absent; a blank tab
  // value sends no header and does not fall back to localStorage. The last case shows that a
  // cookie whose name only starts with the key is ignored, that the value is split at the first
  // '=' only, and that it is percent-decoded to "ws=1 a".
  std::vector<Case> cases = {
      {"sessionStorage.clear(); localStorage.clear();", std::nullopt, "ws-cookie"},
      {"localStorage.setItem('veltrane_workspace_id', ' ws-local ');", std::nullopt, "ws-local"},
      {"sessionStorage.setItem('veltrane:tab-workspace-id', 'ws-tab');", std::nullopt, "ws-tab"},
      {"", "ws-given", "ws-given"},
      {"", "", "ws-tab"},
      {"sessionStorage.setItem('veltrane:tab-workspace-id', '   ');", std::nullopt, std::nullopt},
      {"sessionStorage.clear(); localStorage.clear(); document.cookie = 'veltrane_workspace_idx=bad; path=/';"
       "document.cookie = 'veltrane_workspace_id=ws=1%20a; path=/';",
       std::nullopt, "ws=1 a"},
  };
  for (const auto& c : cases) {
    inPage(main->webView(), c.setup);
    request("GET", "/api/echo", std::nullopt, c.given);
    auto sent = lastTo("/api/echo");
    if (c.header)
      EXPECT_EQ(sent.header("x-veltrane-workspace-id"), *c.header) << c.setup;
    else
      EXPECT_FALSE(sent.headers.contains("x-veltrane-workspace-id")) << c.setup;
  }
}

TEST_F(SiteSessionTest, StatusesAndTheCSRFRefresh) {
  std::atomic<int> csrfFailures{1};
  // Only the first request with a stale token gets a 403 whose error text contains "CSRF".
  // csrfFailures then lets a later stale token through.
  standIn().on("POST", "/api/guarded", [&](const testing::TestRequest& r) {
    if (r.header("x-csrf-token") != testing::kStandInFreshCSRF && csrfFailures-- > 0)
      return testing::TestResponse::json(403, "{\"error\":\"CSRF token mismatch\"}");
    return testing::TestResponse::json(200, "{\"ok\":true}");
  });
  standIn().on("GET", "/api/forbidden", [](const testing::TestRequest&) {
    return testing::TestResponse::json(403, "{\"error\":\"csrf in lower case\"}");
  });
  standIn().on("GET", "/api/me", [](const testing::TestRequest&) { return testing::TestResponse::json(401, "{}"); });
  standIn().on("GET", "/api/broken", [](const testing::TestRequest&) { return testing::TestResponse::json(500, "oops"); });
  standIn().on("GET", "/api/gone", [](const testing::TestRequest&) {
    testing::TestResponse r;
    r.dropConnection = true;
    return r;
  });
  openMainPage();

  SiteReply guarded = request("POST", "/api/guarded", json{{"x", 1}});
  EXPECT_EQ(guarded.status, 200);
  // The session fetched /api/auth/csrf once and resent the same body with the fresh token.
  EXPECT_EQ(standIn().requestsTo("/api/auth/csrf").size(), 1u);
  auto tries = standIn().requestsTo("/api/guarded");
  ASSERT_EQ(tries.size(), 2u);
  EXPECT_EQ(tries[1].header("x-csrf-token"), testing::kStandInFreshCSRF);
  EXPECT_EQ(tries[1].body, "{\"x\":1}");

  // A 403 whose error mentions csrf only in lower case is returned as is, with no refresh or
  // retry.
  EXPECT_EQ(request("GET", "/api/forbidden").status, 403);
  EXPECT_EQ(standIn().requestsTo("/api/forbidden").size(), 1u) << "no refresh without \"CSRF\"";
  // A 500 comes back as an ordinary reply; only 401 and a dropped connection become failures.
  EXPECT_EQ(request("GET", "/api/broken").status, 500);
  EXPECT_EQ(failureOf([&] { request("GET", "/api/me"); }), SiteFailure::notSignedIn);
  EXPECT_EQ(failureOf([&] { request("GET", "/api/gone"); }), SiteFailure::badResponse);
}

TEST_F(SiteSessionTest, BadPathsFailBeforeAnythingIsSentOrAwaited) {
  for (const char* path : {"//127.0.0.1/api/x", "/\\127.0.0.1/api/x", "/api/a\tb", "api/x"})
    EXPECT_EQ(failureOf([&] { request("GET", path); }), SiteFailure::badResponse) << path;
  EXPECT_TRUE(standIn().requests().empty());
  // No main window exists afterwards, so the path check ran before the session waited for a page.
  EXPECT_FALSE(site->mainWindow()) << "no page was waited for";
}

TEST_F(SiteSessionTest, NoReadyPageIsNotReady) {
  SiteSession::Timing timing;
  // With 4 waits of 20 ms, notReady cannot come sooner than 80 ms; no page was ever opened here.
  timing.readyWaits = 4;
  timing.readyInterval = std::chrono::milliseconds(20);
  SiteSession impatient(*site, timing);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { testing::runTask(impatient.request("GET", "/api/echo", std::nullopt, std::nullopt)); }),
            SiteFailure::notReady);
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(80));
  EXPECT_TRUE(standIn().requests().empty());
}

TEST_F(SiteSessionTest, AFetchThatNeverAnswersEndsAsBadResponse) {
  standIn().on("GET", "/api/stuck", [](const testing::TestRequest&) {
    std::this_thread::sleep_for(std::chrono::seconds(3));
    return testing::TestResponse::json(200, "{}");
  });
  openMainPage();
  SiteSession::Timing timing;
  // The handler sleeps 3 s. The 400 ms answerTimeout must end the request as badResponse well
  // inside 2 s.
  timing.answerTimeout = std::chrono::milliseconds(400);
  SiteSession impatient(*site, timing);
  auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(failureOf([&] { testing::runTask(impatient.request("GET", "/api/stuck", std::nullopt, std::nullopt)); }),
            SiteFailure::badResponse);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
}

TEST_F(SiteSessionTest, PageScriptsRunInTheMainPageWithoutWaiting) {
  openMainPage();
  // runPageScript returns before the script runs, so the check polls. deviceId is visible to the
  // script, yet typeof deviceId in the page stays "undefined".
  session->runPageScript("localStorage.setItem('veltrane_push_device', deviceId);", "dev-1");
  ASSERT_TRUE(testing::runUntil(
      [&] { return inPage(main->webView(), "return localStorage.getItem('veltrane_push_device');") == "dev-1"; }));
  EXPECT_EQ(inPage(main->webView(), "return typeof deviceId;"), "undefined") << "the page's own world is untouched";
}

}  // namespace
}  // namespace veltrane
