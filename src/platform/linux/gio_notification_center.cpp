/*
 * Posts and withdraws desktop notifications through GApplication, using the application passed in
 * or else the process's default one. Clicks come back through one application action whose
 * parameter carries the notification's identifier and click payload, and that action is passed on
 * to the onClick handler. `onClick` or the first `post` adds the action, and the destructor
 * removes it. Permission is judged by asking the session bus whether a notification service is
 * running or can be started. The file also converts images to PNG with gdk-pixbuf.
 */
#include "platform/linux/gio_notification_center.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gio/gio.h>

#include <memory>

#include "platform/linux/app_icon.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/session_bus.h"
#include "runtime/main_loop.h"

namespace veltrane::platform::linux_gtk {
namespace {

// Registered on the application and addressed as "app." plus this name, with an "(ss)" parameter
// of identifier and click payload.
constexpr const char* kAction = "notification-click";

// Names that show notifications: the portal, GTK's own service and the
// freedesktop one.
bool showsNotifications(GVariant* names) {
  // A failed or timed-out bus call passes null here, which counts as no service.
  if (!names) return false;
  g_autoptr(GVariantIter) iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  const gchar* name = nullptr;
  bool found = false;
  while (!found && g_variant_iter_next(iter, "&s", &name))
    found = g_str_equal(name, "org.freedesktop.Notifications") || g_str_equal(name, "org.gtk.Notifications") ||
            g_str_equal(name, "org.freedesktop.portal.Desktop");
  return found;
}

// Holds a bus reference for the length of one asynchronous call, plus the callback that gets
// "granted" or an empty string.
struct PermissionQuery {
  GObjectPtr<GDBusConnection> bus;
  std::function<void(std::string)> reply;
};

// Ownership passes to the asynchronous call through `release`, and the callback takes it back into
// a unique_ptr so it is freed once. The call times out after 5000 ms.
void askBus(std::unique_ptr<PermissionQuery> query, const char* method) {
  GDBusConnection* bus = query->bus.get();
  g_dbus_connection_call(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, nullptr,
      G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      [](GObject* source, GAsyncResult* result, gpointer data) {
        std::unique_ptr<PermissionQuery> query(static_cast<PermissionQuery*>(data));
        g_autoptr(GVariant) names = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
        query->reply(showsNotifications(names) ? "granted" : "");
      },
      query.release());
}

}  // namespace

GioNotificationCenter::GioNotificationCenter(GApplication* application) : application_(application) {}

GioNotificationCenter::~GioNotificationCenter() {
  // Removes the action only if this object added it.
  if (actionAdded_ && application()) g_action_map_remove_action(G_ACTION_MAP(application()), kAction);
}

GApplication* GioNotificationCenter::application() const {
  return application_ ? application_ : g_application_get_default();
}

void GioNotificationCenter::ensureAction() {
  GApplication* app = application();
  // Without an application the flag stays false, so a later call tries again.
  if (actionAdded_ || !app) return;
  actionAdded_ = true;
  g_autoptr(GSimpleAction) action = g_simple_action_new(kAction, G_VARIANT_TYPE("(ss)"));
  g_signal_connect(action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant* parameter, gpointer data) {
                     auto* self = static_cast<GioNotificationCenter*>(data);
                     const gchar* identifier = nullptr;
                     const gchar* payload = nullptr;
                     g_variant_get(parameter, "(&s&s)", &identifier, &payload);
                     // Both strings point into `parameter` and are valid only during this call.
                     if (self->onClick_) self->onClick_(identifier, payload);
                   }),
                   this);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
}

void GioNotificationCenter::onClick(std::function<void(const std::string&, const std::string&)> handler) {
  onClick_ = std::move(handler);
  ensureAction();
}

void GioNotificationCenter::post(const DesktopNotification& notification) {
  GApplication* app = application();
  // After its run has ended (at quit) the application is no longer
  // registered and can send nothing.
  if (!app || !g_application_get_is_registered(app)) return;
  ensureAction();
  g_autoptr(GNotification) n = g_notification_new(notification.title.c_str());
  if (!notification.body.empty()) g_notification_set_body(n, notification.body.c_str());
  if (notification.iconFile) {
    g_autoptr(GFile) file = g_file_new_for_path(notification.iconFile->c_str());
    g_autoptr(GIcon) icon = g_file_icon_new(file);
    g_notification_set_icon(n, icon);
  } else {
    // Without a picture of its own a notification shows the application's icon.
    g_autoptr(GIcon) icon = g_themed_icon_new(kAppIconName);
    g_notification_set_icon(n, icon);
  }
  // Clicking the notification activates the action with (identifier, payload), and that reaches
  // `onClick_`.
  g_notification_set_default_action_and_target(n, (std::string("app.") + kAction).c_str(), "(ss)",
                                               notification.identifier.c_str(), notification.clickPayload.c_str());
  // Sending again with the same identifier replaces the earlier notification, and `withdraw` takes
  // the identifier too.
  g_application_send_notification(app, notification.identifier.c_str(), n);
}

void GioNotificationCenter::withdraw(const std::string& identifier) {
  GApplication* app = application();
  if (app && g_application_get_is_registered(app)) g_application_withdraw_notification(app, identifier.c_str());
}

void GioNotificationCenter::permission(std::function<void(std::string)> reply) {
  // Reports "denied" with no bus. Otherwise it checks ListNames, then ListActivatableNames only if
  // the first found nothing, and reports "denied" when both come back empty.
  withSessionBus([reply = std::move(reply)](GDBusConnection* bus) {
    if (!bus) {
      reply("denied");
      return;
    }
    // A service that is running, or one the bus would start on demand.
    auto second = std::make_unique<PermissionQuery>();
    second->bus = GObjectPtr<GDBusConnection>::ref(bus);
    second->reply = [reply](std::string answer) { reply(answer.empty() ? "denied" : answer); };
    auto first = std::make_unique<PermissionQuery>();
    first->bus = GObjectPtr<GDBusConnection>::ref(bus);
    // The second query sits behind a shared_ptr because a lambda that captured the unique_ptr
    // directly would be move-only, and std::function needs a copyable callable.
    first->reply = [next = std::make_shared<std::unique_ptr<PermissionQuery>>(std::move(second))](std::string answer) {
      if (!answer.empty()) {
        (*next)->reply(answer);
        return;
      }
      askBus(std::move(*next), "ListActivatableNames");
    };
    askBus(std::move(first), "ListNames");
  });
}

// Nothing is asked of the person: a request gives the same answer as the check.
void GioNotificationCenter::requestPermission(std::function<void(std::string)> reply) { permission(std::move(reply)); }

std::optional<std::string> GioNotificationCenter::convertToPng(const std::string& image) {
  g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
  bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(image.data()), image.size(), nullptr);
  // The loader is always closed, even after a failed write, and both steps must succeed.
  loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
  // The pixbuf belongs to the loader. Empty or undecodable input, or a failed save, gives no
  // value.
  GdkPixbuf* pixbuf = loaded ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr;
  std::optional<std::string> png;
  g_autofree gchar* buffer = nullptr;
  gsize size = 0;
  if (pixbuf && gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", nullptr, nullptr))
    png = std::string(buffer, size);
  return png;
}

}  // namespace veltrane::platform::linux_gtk
