/*
 * A private session bus, made once per process, with a fake notification daemon and a
 * launcher-entry listener on it, each on a connection of its own. PrivateSessionBus has to come
 * first: the other two look up the session bus address when they are built and reach whatever bus
 * is current then. The daemon keeps two views of what it is sent: notified holds every Notify call
 * in order, and current_ holds what is still open, by id. It answers Notify and CloseNotification
 * from the main loop, so a test turns the loop, for example with runUntil, before it reads either
 * view. LauncherEntryListener only collects the Update signals it sees, in the order they arrive.
 */
#pragma once

// A stand-in for the desktop's notification service on the test's private
// session bus: it owns org.freedesktop.Notifications on a connection of its
// own, records Notify and CloseNotification, and emits ActionInvoked on
// request, as a notification daemon does when the person clicks.

#include <gio/gio.h>

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/main_loop_helpers.h"

namespace veltrane::testing {

// A session bus of the test process's own, so that tests running side by
// side do not meet; made before anything in the process connects to a
// session bus. It is never taken down (GLib's teardown of the shared
// connection is not reliable): the daemon ends with the process.
class PrivateSessionBus {
 public:
  // The static lambda runs only on the first construction in the process, so every later
  // PrivateSessionBus shares that one bus and its constructor does nothing more.
  PrivateSessionBus() {
    static GTestDBus* bus = [] {
      // GLib unsets DISPLAY when it brings the bus up; the tests need it.
      const char* display = g_getenv("DISPLAY");
      // Copied into a string because GLib does not promise that the pointer from g_getenv stays
      // valid once the variable changes.
      std::string kept = display ? display : "";
      GTestDBus* b = g_test_dbus_new(G_TEST_DBUS_NONE);
      // Bringing the bus up also points the process's session bus address at it, so later
      // session-bus lookups in this process reach the private daemon.
      g_test_dbus_up(b);
      // DISPLAY is restored only if it was set before; an unset DISPLAY stays unset.
      if (display) g_setenv("DISPLAY", kept.c_str(), TRUE);
      return b;
    }();
    (void)bus;
  }
};

class NotificationServiceDouble {
 public:
  // One Notify call as it was received; id is the number the double answered with.
  struct Notified {
    unsigned id = 0;
    unsigned replaces = 0;
    std::string summary;
    std::string body;
    std::vector<std::string> actions;
    std::optional<std::string> imagePath;
    std::string appName;
    std::string appIcon;
  };

  NotificationServiceDouble() {
    // Read from the environment, so this is the private bus if a PrivateSessionBus was made
    // earlier.
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // Its own connection, not the process's shared one, so the name and the object go away with
    // this double. The message-bus flag makes the connection register with the bus, which it needs
    // before it can own a name.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    // If the connection failed, nothing is registered, owned_ stays false and the destructor does
    // nothing.
    if (!bus_) return;
    static const char* xml =
        "<node><interface name='org.freedesktop.Notifications'>"
        "<method name='Notify'><arg type='s' direction='in'/><arg type='u' direction='in'/>"
        "<arg type='s' direction='in'/><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='as' direction='in'/><arg type='a{sv}' direction='in'/><arg type='i' direction='in'/>"
        "<arg type='u' direction='out'/></method>"
        "<method name='CloseNotification'><arg type='u' direction='in'/></method>"
        "<method name='GetCapabilities'><arg type='as' direction='out'/></method>"
        "<method name='GetServerInformation'><arg type='s' direction='out'/><arg type='s' direction='out'/>"
        "<arg type='s' direction='out'/><arg type='s' direction='out'/></method>"
        "<signal name='ActionInvoked'><arg type='u'/><arg type='s'/></signal>"
        "<signal name='NotificationClosed'><arg type='u'/><arg type='u'/></signal>"
        "</interface></node>";
    info_ = g_dbus_node_info_new_for_xml(xml, nullptr);
    // Only method calls are handled; the interface has no properties.
    static const GDBusInterfaceVTable vtable = {&NotificationServiceDouble::onCall, nullptr, nullptr, {}};
    // The object is exported before the name is requested, so a client that sees the name owned
    // can call it at once.
    object_ = g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications", info_->interfaces[0], &vtable,
                                                this, nullptr, nullptr);
    // Only the acquired callback is given. If another connection holds the name, owned_ stays
    // false and running() reports that.
    owner_ = g_bus_own_name_on_connection(
        bus_, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, gpointer data) { static_cast<NotificationServiceDouble*>(data)->owned_ = true; },
        nullptr, this, nullptr);
    // Turns the main loop for up to 5 s so the acquired callback can run. A timeout does not fail
    // here; SetUp checks running() afterwards.
    runUntil([&] { return owned_; }, std::chrono::seconds(5));
  }

  // The steps run in reverse of construction. The node info is released only after the object that
  // uses its interface has been unregistered.
  ~NotificationServiceDouble() {
    if (!bus_) return;
    g_bus_unown_name(owner_);
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_dbus_connection_close_sync(bus_, nullptr, nullptr);
    g_object_unref(bus_);
  }

  bool running() const { return owned_; }

  // What is on screen now: posted and neither closed nor replaced.
  std::vector<Notified> showing() const {
    std::vector<Notified> out;
    for (const auto& [id, n] : current_) out.push_back(n);
    return out;
  }

  // The signal has no destination, so it is broadcast, as a daemon sends it. The flush makes sure
  // it has left this connection before the test starts waiting for the application's reaction.
  void click(unsigned id, const std::string& action = "default") {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications", "org.freedesktop.Notifications",
                                  "ActionInvoked", g_variant_new("(us)", id, action.c_str()), nullptr);
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  // notified keeps every Notify call, replacements included. closed keeps every id passed to
  // CloseNotification, in call order, whether or not that id is open.
  std::vector<Notified> notified;
  std::vector<unsigned> closed;

 private:
  static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                     GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
    auto* self = static_cast<NotificationServiceDouble*>(data);
    if (g_str_equal(method, "Notify")) {
      const gchar *app, *icon, *summary, *body;
      guint replaces;
      GVariantIter* actions;
      GVariant* hints;
      gint timeout;
      // The &s strings point into parameters and are copied into std::string below. The actions
      // iterator and the hints are new references and are freed below.
      g_variant_get(parameters, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                    &timeout);
      Notified n;
      n.replaces = replaces;
      // A nonzero replaces is taken as the id, even if this double never gave it out; otherwise
      // ids count up from 1. Example: two posts get 1 and 2, then a post with replaces 1 gets id 1
      // and overwrites current_[1].
      n.id = replaces ? replaces : ++self->nextId_;
      n.summary = summary;
      n.body = body;
      n.appName = app;
      n.appIcon = icon;
      const gchar* action;
      while (g_variant_iter_next(actions, "&s", &action)) n.actions.push_back(action);
      g_variant_iter_free(actions);
      const gchar* imagePath = nullptr;
      // Only the image-path hint is read. Without it imagePath stays empty.
      if (g_variant_lookup(hints, "image-path", "&s", &imagePath)) n.imagePath = imagePath;
      g_variant_unref(hints);
      self->notified.push_back(n);
      self->current_[n.id] = n;
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", n.id));
    } else if (g_str_equal(method, "CloseNotification")) {
      guint id;
      g_variant_get(parameters, "(u)", &id);
      self->closed.push_back(id);
      // Erasing an id that is not open does nothing. No NotificationClosed signal is sent.
      self->current_.erase(id);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (g_str_equal(method, "GetCapabilities")) {
      const gchar* caps[] = {"actions", "body", "body-images", nullptr};
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(^as)", caps));
    } else {
      // Only GetServerInformation reaches here, given the interface above. It answers with name,
      // vendor, version and spec version.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ssss)", "double", "tests", "1", "1.2"));
    }
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
  bool owned_ = false;
  unsigned nextId_ = 0;
  std::map<unsigned, Notified> current_;
};

// Listens on a connection of its own for the launcher entry's updates (the
// count a badge sets, the urgent mark attention sets).
class LauncherEntryListener {
 public:
  // count stays -1 when the update did not carry it. urgent is empty when the update did not
  // mention it at all, as opposed to false.
  struct Update {
    std::string app;
    long long count = -1;
    bool visible = false;
    std::optional<bool> urgent;
  };
  LauncherEntryListener() {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    // A connection of its own, so the subscription and its callbacks do not depend on any other
    // connection in the process.
    bus_ = g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    g_free(address);
    // A null sender and a null path match the Update signal from any sender on any object.
    subscription_ = g_dbus_connection_signal_subscribe(
        bus_, nullptr, "com.canonical.Unity.LauncherEntry", "Update", nullptr, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters, gpointer data) {
          Update update;
          const gchar* app = nullptr;
          GVariant* properties = nullptr;
          // The signal carries the entry's app name, then a dictionary of properties.
          g_variant_get(parameters, "(&s@a{sv})", &app, &properties);
          update.app = app;
          gint64 count = -1;
          gboolean visible = FALSE;
          gboolean urgent = FALSE;
          // A key that is missing, or that has another type, leaves the default set above.
          g_variant_lookup(properties, "count", "x", &count);
          g_variant_lookup(properties, "count-visible", "b", &visible);
          if (g_variant_lookup(properties, "urgent", "b", &urgent)) update.urgent = urgent;
          update.count = count;
          update.visible = visible;
          g_variant_unref(properties);
          static_cast<LauncherEntryListener*>(data)->updates.push_back(update);
        },
        this, nullptr);
    // The match rule is in place once a round trip has been made.
    g_dbus_connection_call_sync(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                "GetId", nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  }
  // Unsubscribes before unref so no callback can reach this object after it is gone.
  ~LauncherEntryListener() {
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  LauncherEntryListener(const LauncherEntryListener&) = delete;
  LauncherEntryListener& operator=(const LauncherEntryListener&) = delete;

  // The urgent marks seen, with the entry each was for.
  std::vector<std::pair<std::string, bool>> urgentMarks() const {
    std::vector<std::pair<std::string, bool>> out;
    for (const auto& update : updates)
      if (update.urgent) out.emplace_back(update.app, *update.urgent);
    return out;
  }

  std::vector<Update> updates;

 private:
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
};

}  // namespace veltrane::testing
