/*
 * Stands in for the desktop's StatusNotifierWatcher on the session bus. The constructor exports
 * the watcher interface at "/StatusNotifierWatcher" and asks for its well-known name, and the
 * method handler records who registered an item and with what argument. The remaining methods read
 * that item back over D-Bus as a panel would. They all go through call, which sends an
 * asynchronous call and turns the main loop until the reply arrives. itemBus and itemPath work out
 * where to send those calls from the recorded registration, so reading the item only makes sense
 * once registered() is true.
 */
#pragma once

#include <gio/gio.h>

#include <map>
#include <string>
#include <vector>

#include "support/main_loop_helpers.h"

namespace veltrane::testing {

// A stand-in for the desktop's StatusNotifierWatcher on the test's session
// bus: it takes the items' registrations, so the item is read over D-Bus as
// a panel would read it.
class WatcherDouble {
 public:
  WatcherDouble() {
    // Without a session bus the constructor stops here with every handle null or zero; the
    // destructor checks each one before releasing it, so such a double does nothing.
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
    // The handlers are captureless lambdas turned into plain function pointers by the unary plus,
    // as the C vtable requires; `data` is the `this` passed at registration, and there is no
    // property setter.
    static const GDBusInterfaceVTable vtable = {
        +[](GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
          auto* me = static_cast<WatcherDouble*>(data);
          // Only item registrations are recorded, and each overwrites the last, so the latest
          // registrant wins; RegisterStatusNotifierHost gets the same empty reply without being
          // recorded.
          if (std::string(method) == "RegisterStatusNotifierItem") {
            const gchar* service = nullptr;
            // "&s" borrows the string from `parameters`; it is copied into `service` before the
            // invocation is answered and the parameters go away.
            g_variant_get(parameters, "(&s)", &service);
            me->sender = sender;
            me->service = service;
          }
          g_dbus_method_invocation_return_value(invocation, nullptr);
        },
        +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
            gpointer) -> GVariant* {
          std::string p = property;
          // Reports a host as registered and protocol version 0; any other property,
          // RegisteredStatusNotifierItems included, is an empty list whatever has registered.
          if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
          if (p == "ProtocolVersion") return g_variant_new_int32(0);
          return g_variant_new_strv(nullptr, 0);
        },
        nullptr,
        {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
    // Owns the name on the same connection the object was exported on; only the acquired callback
    // is given, so `owned` turns true once and never back.
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          +[](GDBusConnection*, const gchar*, gpointer data) {
                                            static_cast<WatcherDouble*>(data)->owned = true;
                                          },
                                          nullptr, this, nullptr);
  }
  ~WatcherDouble() {
    // Releases in reverse order of construction; a zero or null handle means that step never
    // happened.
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
    // `reply` and `done` live in this frame, and the callback reaches them through `wait`; this
    // works because runUntil keeps the frame alive until the callback has run.
    struct Wait {
      GVariant** reply;
      bool* done;
    } wait{&reply, &done};
    // Times out after 5000 ms; the finish call's error is discarded, so a failed or timed-out call
    // leaves `reply` null and every caller must check for that.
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
  bool registered() const { return !service.empty(); }
  // The registration argument is either a bus name or an object path. A path such as "/org/x/Item"
  // means the item lives at that path under the sender's unique name. Anything else, such as
  // ":1.42", is the bus to call, with the path "/StatusNotifierItem".
  std::string itemBus() const { return service.starts_with("/") ? sender : service; }
  std::string itemPath() const { return service.starts_with("/") ? service : "/StatusNotifierItem"; }

  // The item's string properties, as a panel reads them.
  std::map<std::string, std::string> itemStrings() {
    // Keeps only string-typed properties, so pixmaps, booleans and structures are dropped; a
    // failed call gives an empty map.
    std::map<std::string, std::string> strings;
    GVariant* reply = call(itemPath(), "org.freedesktop.DBus.Properties", "GetAll",
                           g_variant_new("(s)", "org.kde.StatusNotifierItem"));
    if (!reply) return strings;
    GVariantIter* all = nullptr;
    g_variant_get(reply, "(a{sv})", &all);
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    // With "{&sv}" the key is borrowed from the reply, but each value is a new reference and is
    // released every round.
    while (g_variant_iter_next(all, "{&sv}", &key, &value)) {
      if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) strings[key] = g_variant_get_string(value, nullptr);
      g_variant_unref(value);
    }
    g_variant_iter_free(all);
    g_variant_unref(reply);
    return strings;
  }

  std::string menuPath() {
    // Get answers the property boxed in a variant; Menu is an object path, which
    // g_variant_get_string also reads. A failed call gives an empty path.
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

  // One menu item reduced to what tests check; fields missing from the item's properties keep
  // these defaults: enabled, not a separator, unchecked.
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
    // Asks for parent 0 (the root), recursion depth 1 (only its direct children) and an empty
    // property list (all properties). The reply is (revision, (id, properties, children)), and
    // each child is a variant boxing its own (ia{sv}av).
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
      // Passing nullptr for the third field skips the grandchildren.
      g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
      const gchar* s = nullptr;
      // `s`, `b` and `n` are reused across the lookups, and each lookup writes only when the key
      // exists. A missing key therefore leaves the Entry default in place.
      gboolean b = TRUE;
      gint32 n = 0;
      if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
      if (g_variant_lookup(props, "type", "&s", &s)) e.separator = std::string(s) == "separator";
      if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
      if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.checkmark = std::string(s) == "checkmark";
      // Only toggle-state 1 counts as checked; 0 and any other value read as unchecked.
      if (g_variant_lookup(props, "toggle-state", "i", &n)) e.checked = n == 1;
      bool visible = true;
      if (g_variant_lookup(props, "visible", "b", &b)) visible = b;
      // Hidden items are left out, so positions in the returned vector do not line up with ids.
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
    // Sends a "clicked" event with an int32 0 payload and timestamp 0; the reply is dropped, so a
    // failed click is not reported.
    GVariant* reply = call(path, "com.canonical.dbusmenu", "Event",
                           g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
    if (reply) g_variant_unref(reply);
  }

  // Written only by the D-Bus callbacks while the main loop runs: `sender` is the last
  // registrant's unique bus name, and `service` is the argument it registered.
  bool owned = false;
  std::string sender;
  std::string service;

 private:
  // `bus_` holds a reference to the session bus; `object_` and `owner_` are GDBus registration ids
  // where 0 means none.
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

}  // namespace veltrane::testing
