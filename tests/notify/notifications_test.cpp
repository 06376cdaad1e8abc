/*
 * Tests for Notifications driven through the real GIO notification center over the private bus to
 * the fake daemon. In NotificationsTest, members are built in declaration order: the bus first, so
 * the daemon and the registered application both connect to it, and notifications last, built from
 * the others. Each test calls show, close, post or signedIn, turns the main loop with runUntil or
 * runFor, and then checks what the daemon recorded, the icon files on disk, the sound events and
 * what the page was told. The tests outside the fixture set up only the pieces they need.
 */
#include "notify/notifications.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "notify/push_registration.h"
#include "notify_fixture.h"
#include "runtime/files.h"
#include "runtime/http_client.h"
#include "runtime/main_loop.h"
#include "site/site_bridge.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

// A call to the notification service on the application's own connection.
// The service answers in order and the answers are handled in order, so
// when this one is back, every answer the service gave before is handled.
bool roundTripToTheService(GApplication* app) {
  // An application without a D-Bus connection, for example one not registered, gets false at once.
  GDBusConnection* bus = g_application_get_dbus_connection(app);
  if (!bus) return false;
  // On the heap because the reply can arrive after this function has returned on a timeout, when a
  // stack flag would be gone.
  auto* answered = new bool(false);
  // GDBus answers org.freedesktop.DBus.Peer.Ping on every connection itself, so the daemon needs
  // no handler for it; the call times out after 5000 ms.
  g_dbus_connection_call(
      bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications", "org.freedesktop.DBus.Peer", "Ping",
      nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        // Errors are ignored: an error reply also means the service has answered.
        if (GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr))
          g_variant_unref(reply);
        *static_cast<bool*>(data) = true;
      },
      answered);
  bool ok = testing::runUntil([&] { return *answered; }, std::chrono::seconds(10));
  if (ok) delete answered;  // else the late answer still writes it
  return ok;
}

using nlohmann::json;
using namespace std::chrono_literals;

std::string base64(const std::string& bytes) {
  gchar* text = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
  std::string out(text);
  g_free(text);
  return out;
}

// A 1x1 image in three forms: PNG and GIF, which go to the service as they
// are, and BMP, which does not and is converted.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\rIDATx\x9c"
                                     "c\xf8\xcf\xc0\xf0\x1f\0\x05\0\x01\xff\x89\x99=\x1d\0\0\0\0IEND\xae\x42\x60\x82", 70);
// Lengths are given explicitly because the bytes contain zeros, where the plain char* constructor
// would stop.
const std::string kGif = std::string("GIF89a\1\0\1\0\x80\0\0\0\0\0\xff\xff\xff!\xf9\4\1\0\0\0\0,\0\0\0\0\1\0\1\0\0\2\2D\1\0;", 43);
const std::string kBmp = std::string(
    "BM\x3a\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\1\0\0\0\1\0\0\0\1\0\x18\0\0\0\0\0\4\0\0\0\x13\x0b\0\0\x13\x0b\0\0\0\0\0\0\0\0\0\0"
    "\0\0\xff\0",
    58);

// A port that takes connections and never answers: a TLS handshake there
// waits until the client gives up.
class SilentPort {
 public:
  // The zeroed address has port 0, so the kernel picks a free port on loopback, and getsockname
  // reads back which one.
  SilentPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    // The kernel completes TCP connections into the backlog without accept, so a client connects
    // and then waits for a TLS answer that never comes.
    listen(fd_, 8);
    socklen_t length = sizeof address;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Answers as a desktop that has not decided yet, and counts the questions.
class UndecidedCenter final : public platform::NotificationCenter {
 public:
  // Post, withdraw, click and conversion go to the wrapped real center; only the permission
  // answers come from this class.
  explicit UndecidedCenter(platform::NotificationCenter& real) : real_(real) {}
  std::string answer = "default";
  std::string afterAsking = "granted";
  int asked = 0;
  void onClick(std::function<void(const std::string&, const std::string&)> h) override { real_.onClick(std::move(h)); }
  void post(const platform::DesktopNotification& n) override { real_.post(n); }
  void withdraw(const std::string& id) override { real_.withdraw(id); }
  // The answer is copied when the call is made, so a later change of answer does not affect a
  // reply already queued. The reply runs on a later turn of the main loop, never inside the call.
  void permission(std::function<void(std::string)> reply) override {
    postToMain([reply, a = answer] { reply(a); });
  }
  // Each request counts once and switches answer to afterAsking. With the defaults, the first
  // request answers "granted", and so does every permission query after it.
  void requestPermission(std::function<void(std::string)> reply) override {
    ++asked;
    answer = afterAsking;
    permission(std::move(reply));
  }
  std::optional<std::string> convertToPng(const std::string& image) override { return real_.convertToPng(image); }

 private:
  platform::NotificationCenter& real_;
};

class NoRequests final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<json>, std::optional<std::string>) override {
    throw SiteRequestError(SiteFailure::notReady);
    // Never reached; it is what makes this body a coroutine returning Task.
    co_return SiteReply{};
  }
};

class NotificationsTest : public ::testing::Test {
 protected:
  // The default notifications use the real center; tests that need UndecidedCenter rebuild it with
  // make(undecided).
  void SetUp() override {
    ASSERT_TRUE(service.running()) << "the notification service double could not take its name";
    notifications = make(center);
  }

  std::unique_ptr<Notifications> make(platform::NotificationCenter& c) {
    Notifications::Setup setup;
    setup.center = &c;
    setup.sounds = &sounds;
    setup.defaults = &defaults;
    setup.push = &push;
    setup.http = &http;
    setup.mainWindow = page.access();
    setup.existingMainWindow = page.existing();
    setup.iconFolder = home.path() / "icons";
    setup.messageSoundResource = Notifications::soundResource(Notifications::messageSoundName);
    setup.soundsFolder = home.dataHome() / "sounds";
    // Icons that take longer than half a second are given up. AClosedNotification... waits 800 ms
    // so that any slow icon has timed out by then.
    setup.iconTimeoutSeconds = 0.5;
    return std::make_unique<Notifications>(setup);
  }

  // Passes once at least count posts have arrived, so a test that must rule out extras checks the
  // exact size afterwards.
  bool waitForPosts(size_t count) {
    return testing::runUntil([&] { return service.notified.size() >= count; }, 30s);
  }

  std::vector<std::filesystem::path> iconFiles() {
    std::vector<std::filesystem::path> out;
    std::error_code ignored;
    // A missing icons folder yields an empty list through the error code instead of an exception.
    for (auto& entry : std::filesystem::directory_iterator(home.path() / "icons", ignored)) out.push_back(entry.path());
    return out;
  }

  // Built before every other member so that each connection below reaches the private bus. Members
  // are destroyed in reverse, so notifications goes before the pieces it points to.
  testing::PrivateSessionBus bus;
  testing::TempHome home;
  testing::NotificationServiceDouble service;
  testing::RegisteredApplication app;
  platform::linux_gtk::GioNotificationCenter center{app.get()};
  platform::linux_gtk::KeyFileDefaults defaults{home.path() / "defaults.ini"};
  testing::RecordingSoundPlayer sounds;
  HttpClient http;
  NoRequests requests;
  PushTokenSource tokens;
  PushRegistration push{requests, [](const std::string&, const std::optional<std::string>&) {}, tokens};
  testing::MainOnDoubles page;
  // Wraps the real center so that posts still reach the daemon.
  UndecidedCenter undecided{center};
  std::unique_ptr<Notifications> notifications;
};

TEST_F(NotificationsTest, LongIdsAreHashedAndCloseWithdrawsExactlyThatOne) {
  std::string id64(64, 'a'), id65(65, 'b');
  EXPECT_EQ(Notifications::identifier(id64), id64);
  // A 65-character id comes out as 64 hex digits, the same length as the longest id kept as it is.
  EXPECT_EQ(Notifications::identifier(id65), "74b128f30cf83de43ddf4aafc40c7b50a7443d3c73a89a7cfca17e15e43d51ab");

  notifications->show(id64, "First", "one", "", "", "");
  ASSERT_TRUE(waitForPosts(1));
  // The last two arguments are the deep link and the workspace; with a link, the post carries a
  // default action.
  notifications->show(id65, "Second", "two", "", "/x", "ws");
  ASSERT_TRUE(waitForPosts(2));
  EXPECT_EQ(service.notified[1].summary, "Second");
  EXPECT_EQ(service.notified[1].body, "two");
  EXPECT_EQ(service.notified[1].actions, (std::vector<std::string>{"default", ""})) << "a click reaches the application";

  // GLib closes a notification by the number the service answered: the
  // round trip comes back after that answer, so GLib holds it by then.
  ASSERT_TRUE(roundTripToTheService(app.get()));
  notifications->close(id65);
  ASSERT_TRUE(testing::runUntil([&] { return service.closed.size() == 1; }, 5s));
  EXPECT_EQ(service.closed[0], service.notified[1].id);
  // Gives any stray close time to arrive before checking that exactly the first notification is
  // still open.
  testing::runFor(100ms);
  ASSERT_EQ(service.showing().size(), 1u);
  EXPECT_EQ(service.showing()[0].summary, "First");

  notifications->show(id64, "First again", "", "", "", "");
  ASSERT_TRUE(waitForPosts(3));
  EXPECT_EQ(service.notified[2].replaces, service.notified[0].id) << "the same page id replaces its notification";
  // Three shows in this test, including a replacement, give three plays.
  EXPECT_EQ(std::count(sounds.events().begin(), sounds.events().end(), "play veltrane-message.wav"), 3)
      << "each notification comes with the message sound";
}

TEST_F(NotificationsTest, EmptyIdPostsNothing) {
  notifications->show("", "Nothing", "", "", "", "");
  // The second show proves the first was dropped and not merely slow: once "After" has arrived and
  // 100 ms more have passed, there is still only one post.
  notifications->show("after", "After", "", "", "", "");
  ASSERT_TRUE(waitForPosts(1));
  testing::runFor(100ms);
  ASSERT_EQ(service.notified.size(), 1u);
  EXPECT_EQ(service.notified[0].summary, "After");
}

TEST_F(NotificationsTest, IconsThatCannotBeUsedStillPostWithoutOne) {
  SilentPort silent;
  testing::standIn().on("GET", "/icon.png", [](const testing::TestRequest&) {
    return testing::TestResponse::text(200, kPng, "image/png");
  });
  struct Case {
    std::string name;
    std::string icon;
    std::string type;  // of the icon file, or empty for none
    std::string bytesStart;
  };
  // An empty type means no icon file is expected. The http address is refused without a request;
  // the https one never answers and is given up after the 0.5 s timeout.
  std::vector<Case> cases = {
      {"damaged base64", "data:image/png;base64,iVBOR w0K!!", "", ""},
      {"base64 without padding", "data:image/png;base64," + base64(kPng).substr(0, 10), "", ""},
      {"a data URL not marked base64", "data:image/png," + kPng, "", ""},
      {"an http address that serves an image", testing::standIn().url() + "/icon.png", "", ""},
      {"an https address that never answers", "https://127.0.0.1:" + std::to_string(silent.port()) + "/icon.png", "", ""},
      {"not an image", "data:image/png;base64," + base64("hello, world"), "", ""},
      {"a PNG", "data:image/png;base64," + base64(kPng), "png", kPng},
      {"a GIF, kept as it is", "data:image/gif;base64," + base64(kGif), "gif", kGif},
      {"a BMP, converted", "data:image/bmp;base64," + base64(kBmp), "png", "\x89PNG"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    // Each case has its own id, so no post replaces an earlier one.
    notifications->show("icon-" + std::to_string(i), c.name, "", c.icon, "", "");
    ASSERT_TRUE(waitForPosts(i + 1)) << c.name;
    const auto& posted = service.notified[i];
    EXPECT_EQ(posted.summary, c.name);
    if (c.type.empty()) {
      // The application's own icon (by its name) stands in.
      EXPECT_EQ(posted.imagePath, std::optional<std::string>("ai.veltrane.app")) << c.name;
      continue;
    }
    ASSERT_TRUE(posted.imagePath) << c.name;
    std::string path = *posted.imagePath;
    // The image path can come as a file URI or as a plain path; both are checked as a file name.
    if (path.starts_with("file://")) path = g_filename_from_uri(path.c_str(), nullptr, nullptr);
    EXPECT_TRUE(path.ends_with("." + c.type)) << c.name << ": " << path;
    auto bytes = readFile(path);
    ASSERT_TRUE(bytes) << c.name;
    // For the BMP only the PNG signature is checked, since the converted bytes are not fixed.
    EXPECT_TRUE(bytes->starts_with(c.bytesStart)) << c.name;
  }
  // Icons are fetched only over https.
  EXPECT_TRUE(testing::standIn().requestsTo("/icon.png").empty());
}

TEST_F(NotificationsTest, AClosedNotificationStillWaitingForItsIconIsNeverPosted) {
  SilentPort silent;
  std::string slow = "https://127.0.0.1:" + std::to_string(silent.port()) + "/icon.png";
  // Closed before its icon could arrive. The second "replaced" has no icon, so it posts at once
  // and supersedes the first.
  notifications->show("closed-early", "Closed early", "", slow, "", "");
  notifications->close("closed-early");
  notifications->show("replaced", "Older", "", slow, "", "");
  notifications->show("replaced", "Newer", "", "", "", "");
  ASSERT_TRUE(waitForPosts(1));
  // 800 ms is past the 0.5 s icon timeout, so a slow notification that were going to post would
  // have done so by now.
  testing::runFor(800ms);
  ASSERT_EQ(service.notified.size(), 1u) << "the slow ones gave up after 0.5 s and posted nothing";
  EXPECT_EQ(service.notified[0].summary, "Newer");
}

// At quit every task is cancelled and the main loop turns until they have
// ended: a notification whose icon is still being made then is not posted,
// and the icon made for it goes.
TEST_F(NotificationsTest, ANotificationStillMakingItsIconAtQuitIsNeverPosted) {
  notifications->show("at-quit", "At quit", "", "data:image/png;base64," + base64(kPng), "", "");
  EXPECT_EQ(endAllTasks(60s), 0u);
  // Notify calls reach the service in the order they were made.
  notifications->show("after", "After", "", "", "", "");
  ASSERT_TRUE(waitForPosts(1));
  EXPECT_EQ(service.notified[0].summary, "After");
  // The icon file written for the notification that was cancelled at quit is expected to be
  // removed.
  EXPECT_TRUE(testing::runUntil([&] { return iconFiles().empty(); }, 30s)) << iconFiles().size() << " icon files";
}

TEST_F(NotificationsTest, IconFilesGoWithTheirNotificationsAndNeverPileUp) {
  std::string icon = "data:image/png;base64," + base64(kPng);
  notifications->show("a", "A", "", icon, "", "");
  ASSERT_TRUE(waitForPosts(1));
  // One file for the one notification that has an icon.
  ASSERT_EQ(iconFiles().size(), 1u);
  notifications->show("a", "A again", "", icon, "", "");
  ASSERT_TRUE(waitForPosts(2));
  ASSERT_TRUE(testing::runUntil([&] { return iconFiles().size() == 1; }, 5s)) << "a replaced notification's file goes";
  notifications->close("a");
  ASSERT_TRUE(testing::runUntil([&] { return iconFiles().empty(); }, 5s)) << "a closed notification's file goes";

  // The desktop does not say when the person dismisses one: past a few
  // dozen, the oldest files go.
  for (int i = 0; i < 60; ++i) notifications->show("many-" + std::to_string(i), "Many", "", icon, "", "");
  // 62 counts the two posts of "a" before the loop and the 60 made by it.
  ASSERT_TRUE(waitForPosts(62));
  ASSERT_TRUE(testing::runUntil([&] { return iconFiles().size() <= 32; }, 5s)) << iconFiles().size();

  // What a run leaves behind is gone at the next start.
  testing::writeTextFile(home.path() / "icons" / "left-over.png", "x");
  // The left-over file goes along with any others in the folder.
  notifications->removeStaleIcons();
  ASSERT_TRUE(testing::runUntil([&] { return iconFiles().empty(); }, 5s));
}

TEST_F(NotificationsTest, ClickNavigatesWhenThePageIsReadyOrOnlyShowsTheWindow) {
  // Before the page is ready: the path waits for it.
  notifications->show("early", "Early", "", "", "/x", "ws-1");
  ASSERT_TRUE(waitForPosts(1));
  service.click(service.notified[0].id);
  // The page is not loaded yet, so the click queues an open with its path and workspace;
  // pageLoaded below turns it into one navigate message.
  ASSERT_TRUE(testing::runUntil([&] { return !page.main->pendingOpens().empty(); }, 5s));
  EXPECT_EQ(page.main->pendingOpens()[0].path, "/x");
  EXPECT_EQ(page.main->pendingOpens()[0].workspaceId, std::optional<std::string>("ws-1"));
  page.pageLoaded();
  auto delivered = page.delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0], (json{{"type", "navigate"}, {"deepLink", "/x"}, {"workspaceId", "ws-1"}}));

  // Ready: the page hears of the click.
  page.view().evaluated.clear();
  notifications->show("ready", "Ready", "", "", "/y", "");
  ASSERT_TRUE(waitForPosts(2));
  service.click(service.notified[1].id);
  ASSERT_TRUE(testing::runUntil([&] { return !page.view().evaluated.empty(); }, 5s));
  EXPECT_EQ(page.delivered()[0],
            (json{{"type", "notificationClick"}, {"id", "ready"}, {"deepLink", "/y"}, {"workspaceId", ""}}));

  // No path, or one that is not a site path: the window only.
  struct Case {
    std::string deepLink;
  };
  // An empty link, and a link that is not a site path: in both cases the click only brings the
  // window forward.
  for (const Case& c : std::vector<Case>{{""}, {"https://elsewhere.example/"}}) {
    page.view().evaluated.clear();
    int presents = page.window().presents;
    size_t posts = service.notified.size();
    // The id includes the link, so the two cases do not replace each other.
    notifications->show("plain" + c.deepLink, "Plain", "", "", c.deepLink, "");
    ASSERT_TRUE(waitForPosts(posts + 1));
    service.click(service.notified[posts].id);
    ASSERT_TRUE(testing::runUntil([&] { return page.window().presents > presents; }, 5s)) << c.deepLink;
    // A little more time so that a late evaluation or open would show up in the checks below.
    testing::runFor(50ms);
    EXPECT_TRUE(page.view().evaluated.empty()) << c.deepLink;
    EXPECT_TRUE(page.main->pendingOpens().empty()) << c.deepLink;
  }
}

TEST_F(NotificationsTest, NativeClickRunsItsActionOnce) {
  int runs = 0;
  // A native post carries its own click action instead of a link for the page.
  notifications->post({"agents-connect-offer", "Connect", "Body", [&] { ++runs; }});
  ASSERT_TRUE(waitForPosts(1));
  EXPECT_EQ(sounds.events().back(), "play veltrane-message.wav");
  service.click(service.notified[0].id);
  ASSERT_TRUE(testing::runUntil([&] { return runs == 1; }, 5s));
  EXPECT_GE(page.window().presents, 1);
  // After it has run, the action is no longer held, so a second click would run nothing.
  EXPECT_TRUE(notifications->localClicks.empty()) << "the action runs once";
}

TEST_F(NotificationsTest, PermissionIsGrantedWhileAServiceRuns) {
  std::optional<std::string> answer;
  notifications->permissionForPage([&](std::string p) { answer = p; });
  ASSERT_TRUE(testing::runUntil([&] { return answer.has_value(); }, 5s));
  EXPECT_EQ(*answer, "granted");
}

// The bus is up but nothing owns the notification name, so the center, built here without an
// application, answers denied.
TEST(NotificationsWithoutService, PermissionIsDeniedWhenNothingCanShowNotifications) {
  testing::PrivateSessionBus bus;
  platform::linux_gtk::GioNotificationCenter center;
  std::optional<std::string> answer;
  center.permission([&](std::string p) { answer = p; });
  ASSERT_TRUE(testing::runUntil([&] { return answer.has_value(); }, 5s));
  EXPECT_EQ(*answer, "denied");
}

// At quit the application's run ends before the last tasks do; a notice
// they post or withdraw then is dropped, without GIO's critical about an
// application that is no longer registered.
TEST(NotificationsAtQuit, APostOrWithdrawalAfterTheRunHasEndedLogsNoCritical) {
  testing::PrivateSessionBus bus;
  testing::NotificationServiceDouble service;
  // NON_UNIQUE, with an activate handler that does nothing, so the run ends at once and leaves the
  // application unregistered.
  GApplication* app = g_application_new("ai.veltrane.NotifyQuitTests", G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer) {}), nullptr);
  ASSERT_EQ(g_application_run(app, 0, nullptr), 0);
  ASSERT_FALSE(g_application_get_is_registered(app));
  std::vector<std::string> criticals;
  auto record = +[](const gchar* domain, GLogLevelFlags, const gchar* message, gpointer data) {
    static_cast<std::vector<std::string>*>(data)->push_back(std::string(domain) + ": " + message);
  };
  // Catches GIO criticals, including those marked fatal, into the vector instead of letting them
  // end the test.
  guint handler = g_log_set_handler("GLib-GIO", static_cast<GLogLevelFlags>(G_LOG_LEVEL_CRITICAL | G_LOG_FLAG_FATAL),
                                    record, &criticals);
  {
    // Scoped so the center is destroyed while the handler is still installed.
    platform::linux_gtk::GioNotificationCenter center{app};
    center.post({"late", "Late", "", std::nullopt, "{}"});
    center.withdraw("late");
  }
  g_log_remove_handler("GLib-GIO", handler);
  g_object_unref(app);
  // gtest evaluates the streamed message only when the check fails, so front() is never read from
  // an empty vector.
  EXPECT_TRUE(criticals.empty()) << criticals.front();
  EXPECT_TRUE(service.notified.empty());
}

TEST_F(NotificationsTest, AskedOnceAtMostWhetherThePageOrASignInAsks) {
  notifications = make(undecided);
  BridgeTargets targets;
  // A no-op deleter: the fixture's unique_ptr still owns notifications.
  targets.notifications = std::shared_ptr<NotificationsTarget>(notifications.get(), [](NotificationsTarget*) {});
  auto& bridged = page;
  bridged.use(targets, &defaults);
  bridged.pageLoaded();
  bridged.view().evaluated.clear();

  std::optional<json> reply;
  // The page's request makes UndecidedCenter ask once, which answers granted, and records in the
  // defaults that the person was asked.
  bridged.site.bridge().didReceive(bridged.view(), {true, testing::standIn().url()}, {{"cmd", "requestNotificationPermission"}},
                                   [&](std::optional<json> r, std::optional<std::string>) { reply = r; });
  ASSERT_TRUE(testing::runUntil([&] { return reply.has_value(); }, 5s));
  EXPECT_EQ(*reply, "granted");
  EXPECT_EQ(undecided.asked, 1);
  EXPECT_EQ(defaults.boolean(Notifications::askedKey), std::optional<bool>(true));

  // Undecided again, so setBadge with signedIn would ask if the asked key did not stop it.
  undecided.answer = "default";
  bridged.site.bridge().didReceive(bridged.view(), {true, testing::standIn().url()},
                                   {{"cmd", "setBadge"}, {"count", 1}, {"signedIn", true}},
                                   [](std::optional<json>, std::optional<std::string>) {});
  testing::runFor(200ms);
  EXPECT_EQ(undecided.asked, 1) << "a sign-in after the page asked asks nothing";
  EXPECT_TRUE(bridged.delivered().empty());
}

TEST_F(NotificationsTest, AnUndecidedSignInAsksOnceAndTellsThePage) {
  notifications = make(undecided);
  auto& shown = page;
  shown.pageLoaded();
  shown.view().evaluated.clear();
  notifications->signedIn(true);
  // The second sign-in, made before the first answer is back, asks nothing more.
  notifications->signedIn(true);
  ASSERT_TRUE(testing::runUntil([&] { return !shown.delivered().empty(); }, 5s));
  testing::runFor(100ms);
  EXPECT_EQ(undecided.asked, 1);
  EXPECT_EQ(shown.delivered(), (std::vector<json>{json{{"type", "permissionChanged"}}}));

  // Denied: nothing is asked and nothing delivered.
  defaults.remove(Notifications::askedKey);
  undecided.answer = "denied";
  shown.view().evaluated.clear();
  notifications->signedIn(true);
  testing::runFor(200ms);
  EXPECT_EQ(undecided.asked, 1);
  EXPECT_TRUE(shown.delivered().empty());
}

TEST_F(NotificationsTest, MessageSoundIsInstalledInTheUsersSoundsFolder) {
  auto destination = home.dataHome() / "sounds" / Notifications::messageSoundName;
  // An older file already in place has to be overwritten with the shipped sound.
  testing::writeTextFile(destination, "an older sound");
  notifications->installSound();
  auto resource = readFile(Notifications::soundResource(Notifications::messageSoundName));
  ASSERT_TRUE(resource);
  ASSERT_TRUE(testing::runUntil([&] { return readFile(destination) == resource; }, 5s));
}

}  // namespace
}  // namespace veltrane
