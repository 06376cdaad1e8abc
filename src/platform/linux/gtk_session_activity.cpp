/*
 * Reports how long the session has been idle and whether a pointer button is held down.
 * idleSeconds gets the session bus through withSessionBus and asks each entry of kMonitors in turn
 * over D-Bus without blocking. The first usable reply ends the chain; with no bus, or when every
 * monitor fails, the answer is the time since the last input to this process's own windows, posted
 * to the main loop. One Asking record carries the request along the chain: askNext releases it
 * into each call, and answered takes it back. watchOwnInput installs a GDK event handler that
 * stamps that input time and then hands each event on to GTK.
 */
#include "platform/linux/gtk_session_activity.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <chrono>
#include <memory>

#include "platform/linux/session_bus.h"
#include "runtime/main_loop.h"

namespace veltrane::platform::linux_gtk {
namespace {

using Clock = std::chrono::steady_clock;

// A function-local static, so noteInput, watchOwnInput and secondsSinceOwnInput share one stamp,
// first set when this is first called.
Clock::time_point& lastOwnInput() {
  static Clock::time_point at = Clock::now();
  return at;
}

// Sees every event GDK hands to GTK, notes the person's input, passes it on.
void noteInput(GdkEvent* event, gpointer) {
  switch (event->type) {
    case GDK_KEY_PRESS:
    case GDK_BUTTON_PRESS:
    case GDK_MOTION_NOTIFY:
    case GDK_SCROLL:
    case GDK_TOUCH_BEGIN:
      lastOwnInput() = Clock::now();
      break;
    default:
      break;
  }
  // Replacing GDK's handler takes over all dispatch, so every event must still reach GTK here or
  // no window would respond.
  gtk_main_do_event(event);
}

struct Monitor {
  const char* name;
  const char* path;
  const char* interface;
  const char* method;
};
// Asked in this order; askNext moves to the next entry after an error or a reply of an unknown
// type.
constexpr Monitor kMonitors[] = {
    {"org.gnome.Mutter.IdleMonitor", "/org/gnome/Mutter/IdleMonitor/Core", "org.gnome.Mutter.IdleMonitor",
     "GetIdletime"},
    {"org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver", "org.freedesktop.ScreenSaver",
     "GetSessionIdleTime"},
};

struct Asking {
  std::function<void(double)> done;
  GDBusConnection* bus = nullptr;  // held until the last monitor has answered
  // Index into kMonitors of the next monitor to ask.
  size_t next = 0;

  Asking() = default;
  Asking(const Asking&) = delete;
  Asking& operator=(const Asking&) = delete;
  ~Asking() {
    if (bus) g_object_unref(bus);
  }
};

void askNext(std::unique_ptr<Asking> asking);

void answered(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the ownership askNext released into the call; when this returns, the record is
  // freed and its bus reference dropped.
  std::unique_ptr<Asking> asking(static_cast<Asking*>(data));
  g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply) {
    double seconds = -1;
    // "(t)" is read as milliseconds and "(u)" as seconds: 90000 ms gives 90.0. Any other type
    // leaves -1 and moves on to the next monitor, as an error (null reply) does.
    if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(t)"))) {
      guint64 ms = 0;
      g_variant_get(reply, "(t)", &ms);
      seconds = static_cast<double>(ms) / 1000.0;
    } else if (g_variant_is_of_type(reply, G_VARIANT_TYPE("(u)"))) {
      guint32 s = 0;
      g_variant_get(reply, "(u)", &s);
      seconds = s;
    }
    if (seconds >= 0) {
      // Called straight from the reply callback; only the fallback in askNext goes through
      // postToMain.
      asking->done(seconds);
      return;
    }
  }
  askNext(std::move(asking));
}

void askNext(std::unique_ptr<Asking> asking) {
  // Reached with no bus at all, or once both monitors have been tried.
  if (!asking->bus || asking->next >= std::size(kMonitors)) {
    double own = GtkSessionActivity::secondsSinceOwnInput();
    // Moved out before asking is destroyed at the return below, so the posted closure owns the
    // callback.
    auto done = std::move(asking->done);
    postToMain([done, own] { done(own); });
    return;
  }
  const Monitor& m = kMonitors[asking->next++];
  // Read before the release below: arguments are evaluated in no set order.
  GDBusConnection* bus = asking->bus;
  // NO_AUTO_START leaves a monitor that is not already running unstarted; each call waits at most
  // 1000 ms, and the record's ownership passes to answered as user data.
  g_dbus_connection_call(bus, m.name, m.path, m.interface, m.method, nullptr, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START,
                         1000, nullptr, &answered, asking.release());
}

}  // namespace

GtkSessionActivity::GtkSessionActivity() = default;

void GtkSessionActivity::watchOwnInput() {
  // Process-wide rather than per instance: a second call, from any instance, changes nothing.
  static bool hooked = false;
  if (hooked) return;
  hooked = true;
  // Idle time counts from the hooking, not from the first use of the stamp.
  lastOwnInput() = Clock::now();
  gdk_event_handler_set(&noteInput, nullptr, nullptr);
}

GtkSessionActivity::~GtkSessionActivity() = default;

double GtkSessionActivity::secondsSinceOwnInput() {
  return std::chrono::duration<double>(Clock::now() - lastOwnInput()).count();
}

void GtkSessionActivity::idleSeconds(std::function<void(double)> done) {
  // The bus is asked for without waiting: this runs on the main loop.
  withSessionBus([done = std::move(done)](GDBusConnection* bus) {
    auto asking = std::make_unique<Asking>();
    asking->done = done;
    // A reference of its own, so the connection outlives this callback; ~Asking drops it.
    if (bus) asking->bus = G_DBUS_CONNECTION(g_object_ref(bus));
    askNext(std::move(asking));
  });
}

// Reads the pointer's modifier state against the root window: any of buttons 1 to 5 down gives
// true; no display or no pointer gives false.
bool GtkSessionActivity::mouseButtonPressed() const {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return false;
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return false;
  GdkWindow* root = gdk_screen_get_root_window(gdk_screen_get_default());
  GdkModifierType mask{};
  gdk_window_get_device_position(root, pointer, nullptr, nullptr, &mask);
  return (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK | GDK_BUTTON4_MASK | GDK_BUTTON5_MASK)) != 0;
}

}  // namespace veltrane::platform::linux_gtk
