/*
 * Tests WorkerCalls, which rings for a worker call reported by the main window's page, against the
 * real GTK call panel wrapped to count its calls, recording doubles for sound and attention, the
 * main window on doubles, and a Notifications instance posting to the notification service double
 * on the private bus. Page messages reach the ringer through the site bridge via send, as a page
 * would send them. Results are read from the panel, the sound and attention logs, messages
 * delivered back to the page, and the ringer's log lines captured by callLog. make swaps in a
 * ringer with other times, releasing the old one first.
 */
#include "notify/worker_calls.h"

#include <gtk/gtk.h>

#include "notify/notifications.h"
#include "notify/push_registration.h"
#include "notify_fixture.h"
#include "platform/linux/gtk_call_panel.h"
#include "site/site_bridge.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// The call ringer's log lines ("calls"), captured for the process.
std::vector<std::string>& callLog() {
  // GLib lets the writer be set only once per process, so it is installed by a static initialiser
  // on the first call and the lines outlive every test; SetUp clears them.
  static std::vector<std::string> lines;
  static bool installed = [] {
    g_log_set_writer_func(
        [](GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
          std::string message, category;
          for (gsize i = 0; i < count; ++i) {
            std::string key = fields[i].key;
            if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
            if (key == "VELTRANE_CATEGORY") category = static_cast<const char*>(fields[i].value);
          }
          // Only messages with the calls category are kept, warning-level ones prefixed with
          // error:, and every message is reported handled, so none reaches the default writer.
          if (category == "calls") callLog().push_back(std::string(level & G_LOG_LEVEL_WARNING ? "error: " : "") + message);
          return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
    return true;
  }();
  (void)installed;
  return lines;
}

// Request numbers count up from 1 over the double's life, each logged as request n; observer keeps
// the ringer's front handler so a test can report the application coming to the front or leaving
// it.
class RecordingAttention final : public platform::Attention {
 public:
  bool active = false;
  bool still = false;
  long next = 0;
  std::vector<std::string> events;
  std::function<void(bool)> observer;
  bool applicationIsActive() const override { return active; }
  bool reduceMotion() const override { return still; }
  long request() override {
    events.push_back("request " + std::to_string(++next));
    return next;
  }
  void cancel(long request) override { events.push_back("cancel " + std::to_string(request)); }
  void observeFront(std::function<void(bool)> o) override { observer = std::move(o); }
};

// The real panel, with its calls counted.
class CountingPanel final : public platform::CallPanel {
 public:
  platform::linux_gtk::GtkCallPanel real{platform::linux_gtk::GtkCallPanel::Timing{0.02, 0.02, 0.02}};
  // shown and markSilenced pass straight through uncounted; last keeps the most recent card shown.
  int shows = 0, dismissals = 0, shakes = 0, stops = 0;
  std::optional<platform::CallCard> last;
  void onChoice(std::function<void(const std::string&)> h) override { real.onChoice(std::move(h)); }
  void show(const platform::CallCard& card, bool silenced) override {
    ++shows;
    last = card;
    real.show(card, silenced);
  }
  void dismiss() override {
    ++dismissals;
    real.dismiss();
  }
  bool shown() const override { return real.shown(); }
  void markSilenced() override { real.markSilenced(); }
  void shake() override {
    ++shakes;
    real.shake();
  }
  void stopShake() override {
    ++stops;
    real.stopShake();
  }
};

// Presses a panel button the way assistive technology does, through its
// accessible action.
bool pressThroughAccessibility(platform::linux_gtk::GtkCallPanel& panel, const std::string& id) {
  // A std::function lets the lambda call itself for a depth-first search by accessible id; each
  // child reference is dropped once its subtree is searched, so the node found is used straight
  // away.
  std::function<AtkObject*(AtkObject*)> find = [&](AtkObject* node) -> AtkObject* {
    const char* own = atk_object_get_accessible_id(node);
    if (own && id == own) return node;
    for (int i = 0; i < atk_object_get_n_accessible_children(node); ++i) {
      AtkObject* child = atk_object_ref_accessible_child(node, i);
      AtkObject* found = find(child);
      g_object_unref(child);
      if (found) return found;
    }
    return nullptr;
  };
  AtkObject* button = find(gtk_widget_get_accessible(GTK_WIDGET(panel.window())));
  // False when no node has the id, it has no action, or the action does not run; the silence case
  // expects false once its button is disabled.
  return button && ATK_IS_ACTION(button) && atk_action_do_action(ATK_ACTION(button), 0);
}

// Keys in extra replace the defaults, so passing reason Still failing swaps the reason while
// keeping id, status and worker name.
json ringing(const std::string& id, json extra = json::object()) {
  json call = {{"status", "ringing"}, {"id", id}, {"workerName", "Ada"}, {"reason", "Build failed"}};
  for (auto& [k, v] : extra.items()) call[k] = v;
  return {{"cmd", "workerCall"}, {"ringing", true}, {"call", call}};
}

class WorkerCallsTest : public ::testing::Test {
 protected:
  // Notifications is made before the first ringer because make hands it notifications.get(); the
  // log is cleared because callLog is shared by the whole process.
  void SetUp() override {
    ASSERT_TRUE(toolkit.ready);
    ASSERT_TRUE(service.running());
    callLog().clear();
    Notifications::Setup setup;
    setup.center = &center;
    setup.sounds = &sounds;
    setup.iconFolder = home.path() / "icons";
    setup.messageSoundResource = Notifications::soundResource(Notifications::messageSoundName);
    setup.mainWindow = page.access();
    setup.existingMainWindow = page.existing();
    notifications = std::make_unique<Notifications>(setup);
    calls = make({});
  }

  void TearDown() override {
    // The bridge's targets outlive the test; the ringer must not.
    page.use({}, nullptr);
    calls.reset();
  }

  // A ringer with these times in place of the one there is: one at a time,
  // as the panel and the attention take one handler each.
  std::shared_ptr<WorkerCalls> make(WorkerCalls::Setup setup) {
    // The old ringer leaves the bridge and is released before the new one is made; the new one
    // then becomes the bridge's worker-call target and the page is reported loaded.
    page.use({}, nullptr);
    calls.reset();
    setup.panel = &panel;
    setup.sounds = &sounds;
    setup.attention = &attention;
    setup.notifications = notifications.get();
    setup.mainWindow = page.access();
    setup.existingMainWindow = page.existing();
    setup.ringSound = Notifications::soundResource("veltrane-ring.wav");
    auto made = std::make_shared<WorkerCalls>(setup);
    BridgeTargets targets;
    targets.workerCalls = made;
    page.use(targets, nullptr);
    page.pageLoaded();
    return made;
  }

  void send(const json& body) {
    // Delivered as from the main window's view at the site's URL; the reply is ignored.
    page.site.bridge().didReceive(page.view(), {true, testing::standIn().url()}, body,
                                  [](std::optional<json>, std::optional<std::string>) {});
  }

  size_t logged(const std::string& line) { return std::count(callLog().begin(), callLog().end(), line); }

  // Members are built in declaration order and torn down in reverse: the bus before the service
  // and the application, the application before the notification center, the toolkit before the
  // panel, which makes a real GTK window.
  testing::PrivateSessionBus bus;
  testing::TempHome home;
  testing::NotificationServiceDouble service;
  testing::RegisteredApplication app;
  platform::linux_gtk::GioNotificationCenter center{app.get()};
  testing::RecordingSoundPlayer sounds;
  RecordingAttention attention;
  struct Toolkit {
    bool ready = platform::linux_gtk::initializeToolkit();
  } toolkit;
  CountingPanel panel;
  testing::MainOnDoubles page;
  std::unique_ptr<Notifications> notifications;
  std::shared_ptr<WorkerCalls> calls;
};

// Cases keep the name Veltrane and no colour unless they say otherwise; a name empty after
// trimming falls back to Veltrane, and a colour needs # and six hex digits after trimming, so "
// #A1b2C3 " gives 0xA1B2C3 while five digits, no # or a g give none and the call still rings.
TEST(WorkerCallParse, ReadsTheCallAsThePageReportsIt) {
  struct Case {
    std::string name;
    json call;
    bool rings;
    std::string workerName = "Veltrane";
    std::optional<unsigned> color = std::nullopt;
  };
  std::vector<Case> cases = {
      {"not ringing", {{"status", "ended"}, {"id", "c"}}, false},
      {"an empty id", {{"status", "ringing"}, {"id", ""}}, false},
      {"an id that is not text", {{"status", "ringing"}, {"id", 5}}, false},
      {"not an object", json::array({"ringing"}), false},
      {"an id of one space rings", {{"status", "ringing"}, {"id", " "}}, true},
      {"a name of spaces", {{"status", "ringing"}, {"id", "c"}, {"workerName", "  \n "}}, true},
      {"a trimmed name", {{"status", "ringing"}, {"id", "c"}, {"workerName", " Ada "}}, true, "Ada"},
      {"a colour", {{"status", "ringing"}, {"id", "c"}, {"workerColor", " #A1b2C3 "}}, true, "Veltrane", 0xA1B2C3},
      {"five digits", {{"status", "ringing"}, {"id", "c"}, {"workerColor", "#12345"}}, true},
      {"no hash", {{"status", "ringing"}, {"id", "c"}, {"workerColor", "1234567"}}, true},
      {"not hexadecimal", {{"status", "ringing"}, {"id", "c"}, {"workerColor", "#12345g"}}, true},
  };
  for (const auto& c : cases) {
    auto call = WorkerCall::parse(c.call);
    ASSERT_EQ(call.has_value(), c.rings) << c.name;
    if (!call) continue;
    EXPECT_EQ(call->workerName, c.workerName) << c.name;
    EXPECT_EQ(call->workerColor, c.color) << c.name;
  }
  EXPECT_EQ(WorkerCall::parse({{"status", "ringing"}, {"id", " "}})->id, " ") << "the id is not trimmed";

  auto whole = WorkerCall::parseDate("2030-01-02T03:04:05Z");
  auto fraction = WorkerCall::parseDate("2030-01-02T03:04:05.250Z");
  ASSERT_TRUE(whole && fraction);
  // Fractional seconds are kept: .250 puts the second time 250 ms after the first; text that is
  // not such a time gives nothing.
  EXPECT_EQ(*fraction - *whole, std::chrono::milliseconds(250));
  EXPECT_FALSE(WorkerCall::parseDate("tomorrow"));
  EXPECT_FALSE(WorkerCall::parseDate(""));
}

TEST_F(WorkerCallsTest, GiveUpClock) {
  auto now = std::chrono::system_clock::now();
  struct Case {
    std::string name;
    std::optional<Date> ringUntil;
    std::chrono::milliseconds after;
  };
  std::vector<Case> cases = {
      {"no ring time", std::nullopt, 60s},
      {"in the past", now - 30s, 10s},
      {"just past", now - 10s, 10s},
      {"20 s ahead", now + 20s, 35s},
      {"10 minutes ahead", now + 600s, 60s},
  };
  // The expected values fit the time left plus a grace, held between 10 s and 60 s: 20 s ahead
  // gives 20 + 15 = 35 s, 10 s past gives 5 s raised to 10 s, 600 s ahead is cut to 60 s, and no
  // ring time gives 60 s.
  for (const auto& c : cases) EXPECT_EQ(calls->giveUpDelay(c.ringUntil, now), c.after) << c.name;
}

TEST_F(WorkerCallsTest, RingingShowsThePanelWithoutTakingTheFocus) {
  // Another window with the focus. Without a window manager the focus is
  // set once the window is on screen.
  GtkWidget* other = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(other);
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(other); }, 5s));
  ASSERT_TRUE(testing::runUntil(
      [&] {
        if (!gtk_window_is_active(GTK_WINDOW(other))) gtk_window_present(GTK_WINDOW(other));
        return gtk_window_is_active(GTK_WINDOW(other));
      },
      5s));
  // A push notification for the same call id is posted and left to show first; the sound log is
  // then cleared so only the ringer's events are compared.
  notifications->post({"call-push", "Ada is calling", "", nullptr, Notifications::callCategory, "call-1"});
  ASSERT_TRUE(testing::runUntil([&] { return service.notified.size() == 1; }, 5s));
  testing::runFor(150ms);
  sounds.events().clear();

  send(ringing("call-1", {{"ringUntil", "2030-01-01T00:00:00Z"}}));
  EXPECT_TRUE(panel.real.shown());
  EXPECT_EQ(panel.last->workerName, "Ada");
  testing::runFor(300ms);
  // Other tests' windows share the display and may take the focus from
  // `other` meanwhile; what matters is that the panel never has it.
  EXPECT_FALSE(gtk_window_is_active(GTK_WINDOW(panel.real.window()))) << "the panel took the focus";
  EXPECT_EQ(calls->ringingCallId(), std::optional<std::string>("call-1"));
  EXPECT_EQ(sounds.events(), (std::vector<std::string>{"open looping veltrane-ring.wav", "play veltrane-ring.wav"}));
  EXPECT_EQ(panel.shakes, 1);
  EXPECT_EQ(attention.events, (std::vector<std::string>{"request 1"}));
  EXPECT_EQ(callLog(), (std::vector<std::string>{"Call call-1 is ringing here: panel shown",
                                                 "Call call-1: ring sound started",
                                                 "Call call-1: urgency hint requested (request 1)"}));
  ASSERT_TRUE(testing::runUntil([&] { return service.closed.size() == 1; }, 5s)) << "its push notification goes";
  EXPECT_EQ(service.closed[0], service.notified[0].id);

  // The same call again: the card is updated, nothing starts over.
  send(ringing("call-1", {{"reason", "Still failing"}}));
  EXPECT_EQ(panel.shows, 2);
  EXPECT_EQ(panel.last->reason, "Still failing");
  // Still only the open and play from the first report.
  EXPECT_EQ(sounds.events().size(), 2u);
  EXPECT_EQ(panel.shakes, 1);
  EXPECT_EQ(attention.events.size(), 1u);
  EXPECT_EQ(logged("Call call-1 is ringing here: panel shown"), 1u);

  // Silenced by the page: the sound stops, the rest goes on.
  send(json{{"cmd", "workerCall"}, {"ringing", true}, {"silenced", true}, {"call", ringing("call-1")["call"]}});
  EXPECT_EQ(sounds.events().back(), "stop veltrane-ring.wav");
  // The silence button reads Silenced and is disabled while the panel stays up.
  EXPECT_EQ(panel.real.buttonTitle("silence"), "Silenced");
  EXPECT_FALSE(panel.real.buttonEnabled("silence"));
  EXPECT_TRUE(panel.real.shown());
  EXPECT_EQ(callLog().back(), "Call call-1: ring sound stopped, silenced");

  // The page says the call ended.
  send(json{{"cmd", "workerCall"}, {"ringing", false}, {"call", {{"status", "ended"}, {"id", "call-1"}}}});
  EXPECT_FALSE(calls->ringingCallId());
  EXPECT_FALSE(panel.real.shown());
  // Ending cancels the attention request made at ringing; the panel leaving the screen is awaited
  // apart from shown turning false.
  EXPECT_EQ(attention.events.back(), "cancel 1");
  EXPECT_EQ(callLog().back(), "Call call-1 stopped ringing here: the page says it is not ringing (ended). Panel closed");
  ASSERT_TRUE(testing::runUntil([&] { return panel.real.orderedOut(); }, 2s));
  gtk_widget_destroy(other);
}

TEST_F(WorkerCallsTest, WhatStopsTheRingingAndWhyItIsLogged) {
  struct Case {
    std::string name;
    json body;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"no call", {{"cmd", "workerCall"}, {"ringing", true}}, "the page says it is not ringing (no call)"},
      {"a status other than ringing", {{"cmd", "workerCall"}, {"ringing", true}, {"call", {{"status", "missed"}, {"id", "x"}}}},
       "the page says it is not ringing (missed)"},
      {"ringing not true", {{"cmd", "workerCall"}, {"ringing", "yes"}, {"call", ringing("x")["call"]}},
       "the page says it is not ringing (ringing)"},
      {"an empty id", {{"cmd", "workerCall"}, {"ringing", true}, {"call", {{"status", "ringing"}, {"id", ""}}}},
       "the page says it is not ringing (ringing)"},
  };
  int n = 0;
  // Each case starts a fresh call so the stop line names it; the reason shows the reported status
  // or no call, so ringing not true and an empty id both show ringing.
  for (const auto& c : cases) {
    std::string id = "call-" + std::to_string(++n);
    send(ringing(id));
    ASSERT_EQ(calls->ringingCallId(), std::optional<std::string>(id)) << c.name;
    send(c.body);
    EXPECT_FALSE(calls->ringingCallId()) << c.name;
    EXPECT_EQ(callLog().back(), "Call " + id + " stopped ringing here: " + c.reason + ". Panel closed") << c.name;
  }
  // A second ringing id replaces the first: the first's sound stop is logged with that reason and
  // the panel shows the new call.
  send(ringing("call-other"));
  send(ringing("call-next"));
  EXPECT_EQ(calls->ringingCallId(), std::optional<std::string>("call-next"));
  EXPECT_EQ(logged("Call call-other: ring sound stopped, another call took its place"), 1u);
  EXPECT_EQ(logged("Call call-next is ringing here: panel shown"), 1u);
  EXPECT_TRUE(panel.real.shown()) << "the panel shows the new call";
}

TEST_F(WorkerCallsTest, ThePanelsChoicesGoBackToThePage) {
  struct Case {
    std::string action;
    std::string reason;
    bool keepsRinging;
  };
  std::vector<Case> cases = {
      {"silence", "", true},
      {"decline", "declined in the panel", false},
      {"answer", "answered in the panel", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "call-" + std::to_string(++n);
    // Each action is pressed on a fresh call with the page's evaluated scripts cleared, so
    // delivered holds only that action's message.
    page.view().evaluated.clear();
    int presents = page.window().presents;
    send(ringing(id));
    ASSERT_TRUE(pressThroughAccessibility(panel.real, "call." + c.action)) << c.action;
    ASSERT_TRUE(testing::runUntil([&] { return !page.delivered().empty(); }, 5s)) << c.action;
    EXPECT_EQ(page.delivered().back(), (json{{"type", "workerCallAction"}, {"action", c.action}, {"callId", id}}));
    EXPECT_EQ(logged("Call " + id + ": " + c.action + " chosen in the panel"), 1u);
    EXPECT_EQ(calls->ringingCallId().has_value(), c.keepsRinging) << c.action;
    // Silence keeps the call ringing with the button disabled; the page ends the call before the
    // next case.
    if (c.keepsRinging) {
      EXPECT_EQ(callLog().back(), "Call " + id + ": ring sound stopped, silenced in the panel");
      EXPECT_FALSE(panel.real.buttonEnabled("silence"));
      EXPECT_FALSE(pressThroughAccessibility(panel.real, "call.silence")) << "Silenced takes no more presses";
      send(json{{"cmd", "workerCall"}, {"ringing", false}});
      continue;
    }
    EXPECT_EQ(callLog().back(), "Call " + id + " stopped ringing here: " + c.reason + ". Panel closed");
    // presents is read before the call rings, so only a present made by the choice counts.
    EXPECT_EQ(page.window().presents > presents, c.action == "answer") << "only answer brings the main window";
    // Handled here: later reports of that call are ignored.
    send(ringing(id));
    // A handled call reported ringing again is ignored, and ringsOrHandled stays true for it.
    EXPECT_FALSE(calls->ringingCallId()) << c.action;
    EXPECT_TRUE(calls->ringsOrHandled(id));
  }
}

TEST_F(WorkerCallsTest, GivesUpWhenTheRingTimeIsOver) {
  WorkerCalls::Setup setup;
  // Small give-up bounds and no grace, so a call without a ring time gives up well within the 5 s
  // wait and logs why.
  setup.giveUpMinimum = 50ms;
  setup.giveUpMaximum = 100ms;
  setup.giveUpGrace = 0ms;
  calls = make(setup);
  send(ringing("late"));
  ASSERT_TRUE(testing::runUntil([&] { return !calls->ringingCallId(); }, 5s));
  EXPECT_EQ(callLog().back(),
            "Call late stopped ringing here: its ring time is over and the page said nothing more. Panel closed");
}

TEST_F(WorkerCallsTest, AttentionFollowsTheFrontAndStillnessStopsTheShake) {
  WorkerCalls::Setup setup;
  setup.shakeInterval = 30ms;
  calls = make(setup);
  attention.active = true;
  send(ringing("c"));
  // With the application in front no urgency hint is requested, yet the panel keeps shaking every
  // 30 ms.
  EXPECT_EQ(callLog().back(), "Call c: Veltrane is in front, so no urgency hint");
  EXPECT_TRUE(attention.events.empty());
  ASSERT_TRUE(testing::runUntil([&] { return panel.shakes >= 3; }, 5s)) << "the shake repeats";

  attention.active = false;
  // Leaving the front requests attention; coming back and leaving again requests anew, with no
  // cancel logged between.
  attention.observer(false);
  EXPECT_EQ(attention.events, (std::vector<std::string>{"request 1"}));
  attention.observer(true);
  attention.observer(false);
  EXPECT_EQ(attention.events, (std::vector<std::string>{"request 1", "request 2"}))
      << "coming back ends the request without a cancel";

  // Reduce motion stops any further shake during the next 150 ms.
  attention.still = true;
  int shakes = panel.shakes;
  testing::runFor(150ms);
  EXPECT_EQ(panel.shakes, shakes) << "no shaking with reduce motion";
}

TEST_F(WorkerCallsTest, AMissingRingSoundRingsWithoutSound) {
  // open returns null, so the call rings with the panel shown and a warning-level line, which
  // callLog prefixes with error:.
  sounds.missing = true;
  send(ringing("quiet"));
  EXPECT_EQ(calls->ringingCallId(), std::optional<std::string>("quiet"));
  EXPECT_EQ(logged("error: Call quiet: the ring sound is missing from the app"), 1u);
  EXPECT_TRUE(panel.real.shown());
}

TEST_F(WorkerCallsTest, OnlyTheMainWindowsPageRingsAndFacesArePngOnly) {
  // A message from a view other than the main window's is ignored.
  testing::FakeWebView popUp;
  page.site.bridge().didReceive(popUp, {true, testing::standIn().url()}, ringing("from-pop-up"),
                                [](std::optional<json>, std::optional<std::string>) {});
  EXPECT_FALSE(calls->ringingCallId());

  // faceImage keeps only a PNG data URL whose decoded bytes begin with the PNG signature and
  // returns those bytes; other types, other contents and a non-string give nothing.
  std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "rest";
  gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
  std::string face = std::string("data:image/png;base64,") + encoded;
  g_free(encoded);
  EXPECT_EQ(calls->faceImage(face), std::optional<std::string>(png));
  EXPECT_EQ(calls->faceImage("data:image/jpeg;base64,/9j/"), std::nullopt);
  EXPECT_EQ(calls->faceImage("data:image/png;base64,aGVsbG8="), std::nullopt) << "not a PNG inside";
  EXPECT_EQ(calls->faceImage(42), std::nullopt);
}

TEST_F(WorkerCallsTest, APushForARingingCallLosesItsNotification) {
  WorkerCalls::Setup setup;
  // A 20 ms delay before a push is acted on.
  setup.remoteNotificationDelay = 20ms;
  setup.removeAgainAfter = 10s;
  calls = make(setup);
  send(ringing("pushed"));
  notifications->post({"late-push", "Ada is calling", "", nullptr, Notifications::callCategory, "pushed"});
  notifications->post({"other-push", "Bob is calling", "", nullptr, Notifications::callCategory, "other"});
  ASSERT_TRUE(testing::runUntil([&] { return service.notified.size() == 2; }, 5s));
  testing::runFor(150ms);
  // Only the push for the ringing call id is closed; the one for other keeps showing.
  calls->remoteNotification({{"veltraneCallId", "pushed"}});
  calls->remoteNotification({{"veltraneCallId", "other"}});
  ASSERT_TRUE(testing::runUntil([&] { return service.closed.size() == 1; }, 5s));
  testing::runFor(100ms);
  ASSERT_EQ(service.showing().size(), 1u);
  EXPECT_EQ(service.showing()[0].summary, "Bob is calling");
}

}  // namespace
}  // namespace veltrane
