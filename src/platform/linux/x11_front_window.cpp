// Which program is in front, and handing the front back to it, on X11.
// Kept apart: the X11 headers define words (None, Status, Bool) that the
// rest of the platform code uses as names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

#include "platform/linux/gtk_desktop.h"

namespace veltrane::platform::linux_gtk {
namespace {

Display* x11Display() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return nullptr;
  return GDK_DISPLAY_XDISPLAY(display);
}

// The root window's WINDOW-typed property `name`: its windows, at most `limit`.
std::vector<Window> rootWindows(Display* x, const char* name, long limit) {
  std::vector<Window> windows;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  int status = XGetWindowProperty(x, DefaultRootWindow(x), XInternAtom(x, name, False), 0, limit, False, XA_WINDOW,
                                  &type, &format, &count, &after, &data);
  gdk_x11_display_error_trap_pop_ignored(display);
  if (status == Success && data && type == XA_WINDOW && format == 32) {
    auto* values = reinterpret_cast<unsigned long*>(data);
    windows.assign(values, values + count);
  }
  if (data) XFree(data);
  return windows;
}

bool isOurs(Window window) {
  bool ours = false;
  g_autoptr(GList) toplevels = gtk_window_list_toplevels();
  for (GList* l = toplevels; l && !ours; l = l->next) {
    GdkWindow* surface = gtk_widget_get_window(GTK_WIDGET(l->data));
    ours = surface && GDK_IS_X11_WINDOW(surface) && gdk_x11_window_get_xid(surface) == window;
  }
  return ours;
}

void activate(Display* x, Window window) {
  // Only a window the window manager still lists: the number may be stale.
  bool listed = false;
  for (Window w : rootWindows(x, "_NET_CLIENT_LIST", 65536)) listed = listed || w == window;
  if (!listed) return;
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = window;
  event.xclient.message_type = XInternAtom(x, "_NET_ACTIVE_WINDOW", False);
  event.xclient.format = 32;
  // 2: the request comes on the person's behalf (as a pager's would), since
  // it gives back a front that the relaunch took away.
  event.xclient.data.l[0] = 2;
  event.xclient.data.l[1] = CurrentTime;
  GdkDisplay* display = gdk_display_get_default();
  gdk_x11_display_error_trap_push(display);
  XSendEvent(x, DefaultRootWindow(x), False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  XFlush(x);
  gdk_x11_display_error_trap_pop_ignored(display);
}

}  // namespace

std::optional<unsigned long> GtkDesktop::x11WindowOf(const std::string& token) {
  if (!token.starts_with("x11:0x") || token.size() > 6 + 16 || token.size() == 6) return std::nullopt;
  char* end = nullptr;
  unsigned long window = std::strtoul(token.c_str() + 6, &end, 16);
  if (!end || *end || window == 0) return std::nullopt;
  return window;
}

std::optional<std::string> GtkDesktop::frontWindowOfAnotherProgram() {
  Display* x = x11Display();
  if (!x) return std::nullopt;
  auto active = rootWindows(x, "_NET_ACTIVE_WINDOW", 1);
  if (active.empty() || active.front() == 0 || isOurs(active.front())) return std::nullopt;
  char token[32];
  std::snprintf(token, sizeof token, "x11:0x%lx", active.front());
  return std::string(token);
}

void GtkDesktop::giveFrontTo(const std::string& token) {
  auto window = x11WindowOf(token);
  Display* x = x11Display();
  if (!window || !x) return;
  GtkWindow* main = mainWindow();
  if (!main || gtk_widget_get_mapped(GTK_WIDGET(main)) || !gtk_widget_get_visible(GTK_WIDGET(main))) {
    activate(x, *window);
    return;
  }
  auto* target = new Window(*window);
  g_signal_connect_data(
      main, "map-event", G_CALLBACK(+[](GtkWidget* widget, GdkEvent*, gpointer data) -> gboolean {
        Window window = *static_cast<Window*>(data);
        // Once: this frees `data`.
        g_signal_handlers_disconnect_by_data(widget, data);
        if (Display* x = x11Display()) activate(x, window);
        return FALSE;
      }),
      target, [](gpointer data, GClosure*) { delete static_cast<Window*>(data); }, GConnectFlags(0));
}

}  // namespace veltrane::platform::linux_gtk
