/*
 * Drives StatusItemController end to end over a private D-Bus session bus. SetUp builds a model, a
 * RecordingActions and a controller whose indicator factory makes an AyatanaStatusIndicator, while
 * WatcherDouble plays the watcher side: it reads the exported menu layout and clicks entries.
 * install() returns only once the item has registered and its whole menu has been exported, so
 * each test reads labels after that point. The tests then change the model's store and poll with
 * runUntil, because the exported menu and the saved agents state catch up asynchronously. One test
 * swaps in a counting indicator to check that a burst of changes leads to a single setMenu.
 */
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/ui/connect_view.h"
#include "agents/ui/status_item_controller.h"
#include "platform/linux/ayatana_status_indicator.h"
#include "support/status_notifier_watcher_double.h"
#include "ui_fixture.h"

namespace veltrane::testing {
namespace {

// Tests running side by side would share one session bus and so one
// watcher name: each test process gets a bus of its own, before anything in
// it connects to one.
GDBusConnection* privateSessionBus() {
  // A function-local static, so the bus is brought up on the first call only, whichever suite
  // makes it. Later calls reuse the same bus.
  static GTestDBus* bus = [] {
    // Bringing the bus up forgets the display; the item needs it.
    const char* display = std::getenv("DISPLAY");
    // Copied into a std::string because the pointer getenv returns may not survive the environment
    // changes that g_test_dbus_up makes.
    std::string kept = display ? display : "";
    auto* b = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(b);
    // Restored only when it was set and non-empty. An unset DISPLAY stays as bringing the bus up
    // left it.
    if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
    return b;
  }();
  // g_bus_get_sync hands back a reference the caller owns. With the test bus up, the session bus
  // it connects to is that private one.
  return bus ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
}

class StatusItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Called only so the private bus is up before any test of the suite connects. The connection
    // it returns is not kept.
    if (auto* bus = privateSessionBus()) g_object_unref(bus);
  }
  void SetUp() override {
    if (!hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
    // The watcher double takes its bus name asynchronously. Until it owns it, the item has nothing
    // to register with.
    ASSERT_TRUE(runUntil([&] { return watcher.owned; })) << "the test session has no D-Bus";
    model = AgentsModel::make({});
    actions = std::make_unique<RecordingActions>(*model);
    StatusItemController::Services services;
    services.openSettings = [this] { ++settingsOpened; };
    // The indicator comes from a factory, so a test can build its own controller around a
    // different StatusIndicator, as the burst test does.
    controller = std::make_unique<StatusItemController>(*model, *actions, std::move(services), [] {
      return std::make_unique<platform::linux_gtk::AyatanaStatusIndicator>("veltrane-test", "ai.veltrane.app",
                                                                            "Veltrane");
    });
  }
  void TearDown() override {
    // The controller goes first, and any save it queued while going is then drained. This happens
    // in TearDown, so every save lands before members such as TempHome are destroyed.
    controller.reset();
    AgentsState::queue().drain();
  }
  // Installs the item and waits until it registered with the watcher.
  std::string install() {
    controller->install();
    // watcher.service turns non-empty once the item has registered. The menu path is read only
    // after that.
    EXPECT_TRUE(runUntil([&] { return !watcher.service.empty(); }));
    auto path = watcher.menuPath();
    EXPECT_FALSE(path.empty());
    // The menu is exported in steps after the item registers.
    EXPECT_TRUE(runUntil([&] {
      auto shown = labels(path);
      // Quit is the last entry in each expected layout here, so seeing it last means the export is
      // complete rather than a partial one.
      return !shown.empty() && shown.back() == "Quit Veltrane";
    }));
    return path;
  }
  std::vector<std::string> labels(const std::string& path) {
    std::vector<std::string> out;
    // Separators have no label, so they become "---". This keeps positions comparable with the
    // expected lists.
    for (const auto& e : watcher.layout(path)) out.push_back(e.separator ? "---" : e.label);
    return out;
  }

  // Declared first, so it is built, and begins taking its name, before SetUp runs.
  WatcherDouble watcher;
  TempHome home;
  std::shared_ptr<AgentsModel> model;
  std::unique_ptr<RecordingActions> actions;
  std::unique_ptr<StatusItemController> controller;
  // Bumped by the openSettings service, so a click on the settings entry is visible without any
  // window opening.
  int settingsOpened = 0;
};

TEST_F(StatusItemTest, WithoutAConnectionTheMenuHoldsTheFixedEntriesOverDBus) {
  auto path = install();
  EXPECT_EQ(labels(path), (std::vector<std::string>{"Open Veltrane", "---", "Claude and Codex settings\u2026",
                                                    "Pause wake-ups", "---", "Quit Veltrane"}));
  // A second install on an installed controller must leave it installed.
  controller->install();
  EXPECT_TRUE(controller->installed());
  // Entry ids come from the exported layout, so the settings entry is found by its label and
  // clicked by its id.
  for (const auto& e : watcher.layout(path))
    if (e.label == "Claude and Codex settings\u2026") watcher.click(path, e.id);
  ASSERT_TRUE(runUntil([&] { return settingsOpened == 1; }));
}

TEST_F(StatusItemTest, StatusLinesFollowTheModelAndPausedWinsOverEachRow) {
  model->store().state.connections[AgentKind::claude] = connection("Claude");
  model->store().state.connections[AgentKind::codex] = connection("Night Codex");
  model->store().rows[AgentKind::claude].status = AgentsModel::ListenStatus::listening;
  model->store().rows[AgentKind::codex].status = AgentsModel::ListenStatus::needsReconnect;
  WakeSession older, newer;
  older.id = "a";
  older.kind = AgentKind::claude;
  older.startedAt = Date{} + std::chrono::hours(24 * 365 * 40);
  newer = older;
  newer.id = "b";
  newer.startedAt = older.startedAt + std::chrono::minutes(7);
  // Listed newest first. The Claude row is expected to show newer's start time.
  model->store().state.sessions = {newer, older};
  auto path = install();
  auto shown = labels(path);
  ASSERT_GE(shown.size(), 4u);
  // Index 2 is the first status line: it follows "Open Veltrane" and a separator.
  EXPECT_EQ(shown[2], "Claude: Listening, last session " + ConnectView::shortTime(newer.startedAt));
  EXPECT_EQ(shown[3], "Night Codex: Needs reconnecting");
  auto entries = watcher.layout(path);
  // Status lines are exported disabled, so they cannot be clicked.
  EXPECT_FALSE(entries[2].enabled);

  model->store().state.paused = true;
  // updateState notifies listeners. The menu follows asynchronously, hence the poll below.
  model->store().updateState();
  ASSERT_TRUE(runUntil([&] {
    auto now = labels(path);
    // Waits on the second row and then checks the first, so both rows are known to have been
    // re-exported with Paused.
    return now.size() > 3 && now[3] == "Night Codex: Paused";
  }));
  shown = labels(path);
  EXPECT_EQ(shown[2], "Claude: Paused, last session " + ConnectView::shortTime(newer.startedAt));
}

// The menu goes out over D-Bus whole, which takes a while: a change (a
// session's start among them) does not wait for it, and a burst of changes
// is sent once.
TEST_F(StatusItemTest, ABurstOfChangesIsSentOnceAfterTheChanges) {
  // Counts setMenu calls instead of exporting anything, so send timing can be checked without
  // D-Bus.
  struct Counting : platform::StatusIndicator {
    int* sent;
    explicit Counting(int* n) : sent(n) {}
    void setMenu(std::vector<platform::StatusMenuEntry>) override { ++*sent; }
  };
  int sent = 0;
  StatusItemController counted(*model, *actions, {}, [&] { return std::make_unique<Counting>(&sent); });
  counted.install();
  // install sends the first menu at once, without waiting.
  ASSERT_EQ(sent, 1);
  for (int i = 0; i < 20; ++i) {
    // Twenty alternating updates; the last one (i = 19) leaves paused false.
    model->store().state.paused = i % 2 == 0;
    model->store().updateState();
  }
  // Right after the burst, before the loop runs, nothing new may have been sent yet.
  EXPECT_EQ(sent, 1) << "sent while the change was still being made";
  ASSERT_TRUE(runUntil([&] { return sent == 2; }));
  // Another 300 ms shows that no trailing send follows the single coalesced one.
  runFor(std::chrono::milliseconds(300));
  EXPECT_EQ(sent, 2);
}

TEST_F(StatusItemTest, PauseWakeUpsClickedTwiceOverDBusWritesAgentsJsonEachTime) {
  model->store().state.connections[AgentKind::claude] = connection("Claude");
  model->store().state.connections[AgentKind::claude].ready = true;
  auto path = install();
  auto pauseEntry = [&] {
    for (const auto& e : watcher.layout(path))
      if (e.label == "Pause wake-ups") return e;
    return WatcherDouble::Entry{};
  };
  // The pause entry is a checkmark item, unchecked while not paused.
  ASSERT_TRUE(pauseEntry().checkmark);
  EXPECT_FALSE(pauseEntry().checked);

  watcher.click(path, pauseEntry().id);
  // agents.json may not exist before the first save, and savedState drains the queue before
  // loading it.
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(AgentsState::fileURL()) && savedState().paused; }));
  EXPECT_FALSE(savedState().connections.at(AgentKind::claude).ready) << "pausing clears ready";
  // The checkmark follows the saved state asynchronously, so it is polled separately.
  ASSERT_TRUE(runUntil([&] { return pauseEntry().checked; }));

  watcher.click(path, pauseEntry().id);
  ASSERT_TRUE(runUntil([&] { return !savedState().paused; }));
  // A second click unpauses; both the file and the checkmark must follow.
  ASSERT_TRUE(runUntil([&] { return !pauseEntry().checked; }));
}

}  // namespace
}  // namespace veltrane::testing
