#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "agents/ui/connect_view.h"
#include "agents/ui/status_item_controller.h"
#include "platform/linux/ayatana_status_indicator.h"
#include "ui_fixture.h"

namespace veltrane::testing {
namespace {

// A stand-in for the desktop's StatusNotifierWatcher on the test's session
// bus: it takes the items' registrations, so the item is read over D-Bus as
// a panel would read it.
class WatcherDouble {
 public:
  WatcherDouble() {
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus_) return;
    static const char* xml =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* me = static_cast<WatcherDouble*>(data);
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            g_variant_get(parameters, "(&s)", &service);
            me->sender = sender;
            me->service = service;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer) -> GVariant* {
          std::string p = property;
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer data) {
                                            static_cast<WatcherDouble*>(data)->owned = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~WatcherDouble() {
    if (owner_) g_bus_unown_name(owner_);
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (info_) g_dbus_node_info_unref(info_);
    if (bus_) g_object_unref(bus_);
  }

  // Calls a method of the registered item's process and waits for the reply.
  GVariant* call(const std::string& path, const std::string& interface, const std::string& method,
                 GVariant* parameters) {
    GVariant* reply = nullptr;
    bool done = false;
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    g_dbus_connection_call(
        bus_, itemBus().c_str(), path.c_str(), interface.c_str(), method.c_str(), parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          *w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          *w->done = true;
        },
        &wait);
    runUntil([&] { return done; });
    return reply;
  }
  std::string itemBus() const { return service.starts_with("/") ? sender : service; }
  std::string itemPath() const { return service.starts_with("/") ? service : "/StatusNotifierItem"; }

  std::string menuPath() {
    GVariant* reply = call(itemPath(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (!reply) return {};
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    std::string path = g_variant_get_string(value, nullptr);
    g_variant_unref(value);
    g_variant_unref(reply);
    return path;
  }

  struct Entry {
    int id = 0;
    std::string label;
    bool separator = false;
    bool enabled = true;
    bool checkmark = false;
    bool checked = false;
  };
  // The top level of the menu's com.canonical.dbusmenu layout.
  std::vector<Entry> layout(const std::string& path) {
    std::vector<Entry> entries;
    GVariant* reply = call(path, "com.canonical.dbusmenu", "GetLayout", g_variant_new("(ii@as)", 0, 1, g_variant_new_strv(nullptr, 0)));
    if (!reply) return entries;
    guint32 revision = 0;
    GVariant* root = nullptr;
    g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      Entry e;
      GVariant* props = nullptr;
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      gboolean b = TRUE;
      gint32 n = 0;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.checkmark = std::string(s) == "checkmark";
      if (g_variant_lookup(props, "toggle-state", "i", &n)) e.checked = n == 1;
      bool visible = true;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      if (visible) entries.push_back(e);
      g_variant_unref(props);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(reply);
    return entries;
  }

  void click(const std::string& path, int id) {
    GVariant* reply = call(path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

  bool owned = false;
  std::string sender;
  std::string service;

 private:
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

// Tests running side by side would share one session bus and so one
// watcher name: each test process gets a bus of its own, before anything in
// it connects to one.
GDBusConnection* privateSessionBus() {
  static GTestDBus* bus = [] {
    // Bringing the bus up forgets the display; the item needs it.
    const char* display = std::getenv("DISPLAY");
    std::string kept = display ? display : "";
    auto* b = g_test_dbus_new(G_TEST_DBUS_NONE);
    g_test_dbus_up(b);
    if (!kept.empty()) setenv("DISPLAY", kept.c_str(), 1);
    return b;
  }();
  return bus ? g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr) : nullptr;
}

class StatusItemTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (auto* bus = privateSessionBus()) g_object_unref(bus);
  }
  void SetUp() override {
    if (!hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
    ASSERT_TRUE(runUntil([&] { return watcher.owned; })) << "the test session has no D-Bus";
    model = AgentsModel::make({});
    actions = std::make_unique<RecordingActions>(model);
    StatusItemController::Services services;
    services.openSettings = [this] { ++settingsOpened; };
    controller = std::make_unique<StatusItemController>(model, *actions, std::move(services), [] {
      return std::make_unique<platform::linux_gtk::AyatanaStatusIndicator>("veltrane-test", "ai.veltrane.app",
                                                                            "Veltrane");
    });
  }
  void TearDown() override {
    controller.reset();
    AgentsState::queue().drain();
  }
  // Installs the item and waits until it registered with the watcher.
  std::string install() {
    controller->install();
    EXPECT_TRUE(runUntil([&] { return !watcher.service.empty(); }));
    auto path = watcher.menuPath();
    EXPECT_FALSE(path.empty());
    // The menu is exported in steps after the item registers.
    EXPECT_TRUE(runUntil([&] {
      auto shown = labels(path);
      return !shown.empty() && shown.back() == "Quit Veltrane";
    }));
    return path;
  }
  std::vector<std::string> labels(const std::string& path) {
    std::vector<std::string> out;
    for (const auto& e : watcher.layout(path)) out.push_back(e.separator ? "---" : e.label);
    return out;
  }

  WatcherDouble watcher;
  TempHome home;
  std::shared_ptr<AgentsModel> model;
  std::unique_ptr<RecordingActions> actions;
  std::unique_ptr<StatusItemController> controller;
  int settingsOpened = 0;
};

TEST_F(StatusItemTest, WithoutAConnectionTheMenuHoldsTheFixedEntriesOverDBus) {
  auto path = install();
  EXPECT_EQ(labels(path), (std::vector<std::string>{"Open Veltrane", "---", "Claude and Codex settings\u2026",
                                                    "Pause wake-ups", "---", "Quit Veltrane"}));
  controller->install();
  EXPECT_TRUE(controller->installed());
  for (const auto& e : watcher.layout(path))
    if (e.label == "Claude and Codex settings\u2026") watcher.click(path, e.id);
  ASSERT_TRUE(runUntil([&] { return settingsOpened == 1; }));
}

TEST_F(StatusItemTest, StatusLinesFollowTheModelAndPausedWinsOverEachRow) {
  model->state.connections[AgentKind::claude] = connection("Claude");
  model->state.connections[AgentKind::codex] = connection("Night Codex");
  model->rows[AgentKind::claude].status = AgentsModel::ListenStatus::listening;
  model->rows[AgentKind::codex].status = AgentsModel::ListenStatus::needsReconnect;
  WakeSession older, newer;
  older.id = "a";
  older.kind = AgentKind::claude;
  older.startedAt = Date{} + std::chrono::hours(24 * 365 * 40);
  newer = older;
  newer.id = "b";
  newer.startedAt = older.startedAt + std::chrono::minutes(7);
  model->state.sessions = {newer, older};
  auto path = install();
  auto shown = labels(path);
  ASSERT_GE(shown.size(), 4u);
  EXPECT_EQ(shown[2], "Claude: Listening, last session " + ConnectView::shortTime(newer.startedAt));
  EXPECT_EQ(shown[3], "Night Codex: Needs reconnecting");
  auto entries = watcher.layout(path);
  EXPECT_FALSE(entries[2].enabled);

  model->state.paused = true;
  model->updateState();
  ASSERT_TRUE(runUntil([&] {
    auto now = labels(path);
    return now.size() > 3 && now[3] == "Night Codex: Paused";
  }));
  shown = labels(path);
  EXPECT_EQ(shown[2], "Claude: Paused, last session " + ConnectView::shortTime(newer.startedAt));
}

TEST_F(StatusItemTest, PauseWakeUpsClickedTwiceOverDBusWritesAgentsJsonEachTime) {
  model->state.connections[AgentKind::claude] = connection("Claude");
  model->state.connections[AgentKind::claude].ready = true;
  auto path = install();
  auto pauseEntry = [&] {
    for (const auto& e : watcher.layout(path))
      if (e.label == "Pause wake-ups") return e;
    return WatcherDouble::Entry{};
  };
  ASSERT_TRUE(pauseEntry().checkmark);
  EXPECT_FALSE(pauseEntry().checked);

  watcher.click(path, pauseEntry().id);
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(AgentsState::fileURL()) && savedState().paused; }));
  EXPECT_FALSE(savedState().connections.at(AgentKind::claude).ready) << "pausing clears ready";
  ASSERT_TRUE(runUntil([&] { return pauseEntry().checked; }));

  watcher.click(path, pauseEntry().id);
  ASSERT_TRUE(runUntil([&] { return !savedState().paused; }));
  ASSERT_TRUE(runUntil([&] { return !pauseEntry().checked; }));
}

}  // namespace
}  // namespace veltrane::testing
