// Google sign-in through a fake default browser: it follows the sign-in
// address to the stand-in (which plays Google and answers with a redirect
// to the application's scheme) and hands that address back through the
// scheme handler. Both server calls run in the real main page.
#include "site/google_sign_in.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/app_helpers.h"
#include "platform/linux/gtk_desktop.h"
#include "runtime/main_loop.h"
#include "site/deep_links.h"
#include "site/main_window_controller.h"
#include "site/site_session.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::standIn;

// One blocking GET to the stand-in (which serves from threads of its own);
// the "Location" header of the answer, if any.
std::optional<std::string> redirectOf(const std::string& target) {
  // Sends one HTTP/1.1 request with "Connection: close", so the read loop ends when the server
  // shuts the socket. It returns nullopt if the connection fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(standIn().port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return std::nullopt;
  }
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fd, request.data(), request.size());
  std::string answer;
  char buffer[4096];
  for (ssize_t got; (got = read(fd, buffer, sizeof buffer)) > 0;) answer.append(buffer, static_cast<size_t>(got));
  close(fd);
  // The header name is matched exactly. The 12 characters of "\r\nLocation: " are skipped, and the
  // value runs to the next CRLF.
  auto at = answer.find("\r\nLocation: ");
  if (at == std::string::npos) return std::nullopt;
  at += 12;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

// The sign-in uses a 3000 ms timing, which the timeout test relies on. It is set as the bridge's
// googleSignIn target before the main window launches and reports its page ready.
class GoogleSignInTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = testing::realSite(desktop);
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    session = std::make_unique<SiteSession>(*site);
    signIn = std::make_shared<GoogleSignIn>(*session, desktop, GoogleSignIn::Timing{std::chrono::milliseconds(3000)});
    BridgeTargets targets;
    targets.googleSignIn = signIn;
    site->setTargets(targets);
    testing::serveSitePages(standIn());
    main = std::make_unique<MainWindowController>(*site);
    main->launch();
    ASSERT_TRUE(testing::runUntil([&] { return main->pageReady(); }, std::chrono::seconds(20)));
    // The fake browser: the sign-in address names the stand-in's host and
    // port; it is followed there over plain HTTP.
    desktop.onOpen = [this](const std::string& url) {
      if (!browserFollows) return;
      std::string prefix = "https://127.0.0.1:" + std::to_string(standIn().port());
      if (!url.starts_with(prefix)) return;
      auto location = redirectOf(url.substr(prefix.size()));
      if (location) postToMain([this, location] { DeepLinks::route(*location, mainWindow(), *signIn); });
    };
  }
  void TearDown() override {
    // The sign-in goes before the in-page client it uses.
    if (site) site->setTargets({});
  }

  std::string google(const std::string& path) { return "https://127.0.0.1:" + std::to_string(standIn().port()) + path; }

  // Starts a sign-in and waits for its one reply.
  json run() {
    std::vector<json> replies;
    signIn->start([&](json reply) { replies.push_back(std::move(reply)); });
    EXPECT_TRUE(testing::runUntil([&] { return !replies.empty(); }, std::chrono::seconds(20)));
    testing::runFor(std::chrono::milliseconds(50));
    EXPECT_EQ(replies.size(), 1u);
    EXPECT_FALSE(signIn->isOpen());
    EXPECT_EQ(desktop.waitingShown, 0) << "the waiting window went away";
    return replies.empty() ? json() : replies.front();
  }

  // The access hands out the current main controller each time it is called.
  MainWindowAccess mainWindow() {
    return [this]() -> MainWindowController& { return *main; };
  }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  std::unique_ptr<SiteSession> session;
  std::shared_ptr<GoogleSignIn> signIn;
  std::unique_ptr<MainWindowController> main;
  bool browserFollows = true;
};

TEST(GoogleSignInProof, VerifierAndChallenge) {
  // The example of the PKCE standard.
  EXPECT_EQ(GoogleSignIn::challengeFor("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  const unsigned char bytes[] = {0xfb, 0xff, 0xfe, 0x00};
  EXPECT_EQ(GoogleSignIn::base64URL(bytes, sizeof bytes), "-__-AA");
}

TEST_F(GoogleSignInTest, RepliesForEachAnswerOfTheServerAndTheBrowser) {
  const json success = {{"status", "success"}, {"newSignup", false}};
  const json failed = {{"status", "error"}, {"message", "Failed to sign in. Please try again."}};
  struct Case {
    const char* name;
    int startStatus;
    json startBody;
    std::string callback;  // where the "Google" page redirects
    int exchangeStatus;
    std::string exchangeBody;
    json expected;
  };
  std::string callback = "ai.veltrane.app://auth/callback?code=the-code";
  // The cases cover both ends of the flow. A 500 answer that still carries a usable url goes on.
  // An http url ends with the server's own "error" text. Error codes in the callback take
  // precedence over a code. A refused exchange uses its message unless it is a 401.
  std::vector<Case> cases = {
      {"continueUrl wins over url", 200, {{"continueUrl", google("/google/continue")}, {"url", google("/google/url")}},
       callback, 200, R"({"newSignup": true})", {{"status", "success"}, {"newSignup", true}}},
      {"url alone", 200, {{"url", google("/google/url")}}, callback, 200, R"({"newSignup": false})", success},
      {"a failed status with a usable url still goes on", 500, {{"url", google("/google/url")}}, callback, 200, "{}", success},
      {"an http address, with the server's message", 200,
       {{"url", "http://127.0.0.1:" + std::to_string(standIn().port()) + "/google/url"}, {"error", "Use the app"}}, callback,
       200, "{}", {{"status", "error"}, {"message", "Use the app"}}},
      {"an address that is not one", 200, {{"url", "not a url"}}, callback, 200, "{}", failed},
      {"no address", 200, json::object(), callback, 200, "{}", failed},
      {"the browser cancelled", 200, {{"url", google("/google/url")}}, "ai.veltrane.app://auth/callback?error=canceled", 200,
       "{}", {{"status", "canceled"}}},
      {"an unverified address", 200, {{"url", google("/google/url")}},
       "ai.veltrane.app://auth/callback?error=email_unverified", 200, "{}",
       {{"status", "error"},
        {"message", "Google has not verified this email address. Verify it with Google, then try again."}}},
      {"an ambiguous address", 200, {{"url", google("/google/url")}}, "ai.veltrane.app://auth/callback?error=ambiguous_email",
       200, "{}",
       {{"status", "error"}, {"message", "Multiple accounts exist for this email. Contact support to finish signing in."}}},
      {"another error code", 200, {{"url", google("/google/url")}}, "ai.veltrane.app://auth/callback?error=boom", 200, "{}",
       failed},
      {"an error and a code", 200, {{"url", google("/google/url")}},
       "ai.veltrane.app://auth/callback?code=c&error=email_unverified", 200, "{}",
       {{"status", "error"},
        {"message", "Google has not verified this email address. Verify it with Google, then try again."}}},
      {"another path of the scheme", 200, {{"url", google("/google/url")}}, "ai.veltrane.app://auth/elsewhere?code=c", 200,
       "{}", failed},
      {"neither code nor error", 200, {{"url", google("/google/url")}}, "ai.veltrane.app://auth/callback?x=1", 200, "{}",
       failed},
      {"an exchange with an empty body", 200, {{"url", google("/google/url")}}, callback, 200, "", success},
      {"an exchange with a body that is not JSON", 200, {{"url", google("/google/url")}}, callback, 204, "<html>", success},
      {"an exchange refused with a message", 200, {{"url", google("/google/url")}}, callback, 400,
       R"({"error": "That code has expired."})", {{"status", "error"}, {"message", "That code has expired."}}},
      {"an exchange refused without one", 200, {{"url", google("/google/url")}}, callback, 500, "oops", failed},
      {"an exchange answered 401", 200, {{"url", google("/google/url")}}, callback, 401, R"({"error": "no"})", failed},
  };
  for (const auto& c : cases) {
    standIn().reset();
    testing::serveSitePages(standIn());
    standIn().on("GET", "/api/auth/google/url", [&](const testing::TestRequest&) {
      return testing::TestResponse::json(c.startStatus, c.startBody.dump());
    });
    std::string location = c.callback;
    standIn().on("GET", "/google/*", [location](const testing::TestRequest&) {
      testing::TestResponse r;
      r.status = 302;
      r.headers.emplace_back("Location", location);
      return r;
    });
    standIn().on("POST", "/api/auth/app/exchange", [&](const testing::TestRequest&) {
      return testing::TestResponse::json(c.exchangeStatus, c.exchangeBody);
    });
    desktop.opened.clear();
    EXPECT_EQ(run(), c.expected) << c.name;
    // Only the first case checks what was sent. The continueUrl is the address opened, and the
    // exchange's 43-character verifier must hash to the challenge sent at the start.
    if (std::string(c.name) == "continueUrl wins over url") {
      ASSERT_EQ(desktop.opened.size(), 1u);
      EXPECT_EQ(desktop.opened.front(), google("/google/continue"));
      // The proof key: the exchange's verifier is the one behind the challenge.
      auto starts = standIn().requestsTo("/api/auth/google/url");
      auto exchanges = standIn().requestsTo("/api/auth/app/exchange");
      ASSERT_EQ(starts.size(), 1u);
      ASSERT_EQ(exchanges.size(), 1u);
      json body = json::parse(exchanges.front().body);
      EXPECT_EQ(body["code"], "the-code");
      std::string verifier = body["verifier"];
      EXPECT_EQ(verifier.size(), 43u);
      EXPECT_EQ(starts.front().query, "client=app&challenge=" + GoogleSignIn::challengeFor(verifier));
    }
  }
}

TEST_F(GoogleSignInTest, OneSignInAtATimeAndItCanBeCancelledOrTimeOut) {
  standIn().on("GET", "/api/auth/google/url", [&](const testing::TestRequest&) {
    return testing::TestResponse::json(200, json{{"url", google("/google/url")}}.dump());
  });
  standIn().on("GET", "/google/*", [](const testing::TestRequest&) {
    testing::TestResponse r;
    r.status = 302;
    r.headers.emplace_back("Location", "ai.veltrane.app://auth/callback?code=late");
    return r;
  });
  // The browser stays open; the person answers later, or never.
  browserFollows = false;
  std::vector<json> first, second;
  signIn->start([&](json reply) { first.push_back(std::move(reply)); });
  // Still asking the server for the address: already open.
  signIn->start([&](json reply) { second.push_back(std::move(reply)); });
  // The refusal comes back synchronously, before the loop runs, while the first sign-in is still
  // fetching its address.
  EXPECT_EQ(second, std::vector<json>{json({{"status", "error"}, {"message", "Sign-in is already open."}})});
  ASSERT_TRUE(testing::runUntil([&] { return desktop.waitingShown == 1; }));
  EXPECT_EQ(desktop.waitingMessages.back(), "Waiting for your browser\u2026");
  signIn->start([&](json reply) { second.push_back(std::move(reply)); });
  EXPECT_EQ(second.size(), 2u);
  EXPECT_TRUE(first.empty()) << "the first is not disturbed";
  // An "open" link meanwhile is not the sign-in's callback.
  DeepLinks::route("ai.veltrane.app://open?path=%2Finbox", mainWindow(), *signIn);
  testing::runFor(std::chrono::milliseconds(100));
  EXPECT_TRUE(first.empty());
  desktop.cancelWaiting();
  ASSERT_TRUE(testing::runUntil([&] { return !first.empty(); }));
  EXPECT_EQ(first, std::vector<json>{json({{"status", "canceled"}})});
  EXPECT_EQ(desktop.waitingShown, 0);
  EXPECT_FALSE(signIn->isOpen());
  // A callback after the end belongs to nobody.
  EXPECT_FALSE(signIn->receiveCallback("ai.veltrane.app://auth/callback?code=late"));

  // A browser that never comes back ends the sign-in on time.
  EXPECT_EQ(run(), json({{"status", "canceled"}}));
  EXPECT_TRUE(standIn().requestsTo("/api/auth/app/exchange").empty());

  // And the next one works.
  browserFollows = true;
  EXPECT_EQ(run(), json({{"status", "success"}, {"newSignup", false}}));
}

// Returns the last visible message dialog among the toplevels. Only the list is freed, not the
// widgets.
GtkWidget* waitingDialog() {
  GtkWidget* found = nullptr;
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) found = GTK_WIDGET(l->data);
  g_list_free(windows);
  return found;
}

TEST(GtkWaitingWindow, CancelAnswersOnceAndTheWindowGoesWithItsOwner) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  platform::linux_gtk::GtkDesktop desktop;
  int cancels = 0;
  auto waiting = desktop.showWaitingWindow("Waiting for your browser\u2026", [&] { ++cancels; });
  GtkWidget* dialog = waitingDialog();
  ASSERT_TRUE(dialog);
  // A cancel followed by a delete-event response must call the callback only once.
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(cancels, 1);
  waiting.reset();
  EXPECT_FALSE(waitingDialog());
  // Releasing a waiting window that got no answer removes the dialog without calling the cancel
  // callback.
  auto unanswered = desktop.showWaitingWindow("Waiting", [&] { ++cancels; });
  ASSERT_TRUE(waitingDialog());
  unanswered.reset();
  EXPECT_FALSE(waitingDialog());
  EXPECT_EQ(cancels, 1) << "closing it from this side is no cancel";
}

}  // namespace
}  // namespace veltrane
