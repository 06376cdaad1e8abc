#include "platform/linux/main_window_shown.h"

#include <gtk/gtk.h>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_desktop.h"
#include "runtime/main_loop.h"

namespace veltrane::platform::linux_gtk {
namespace {

// One wait: whichever of the map and the limit comes first ends it, and the
// other is taken back.
struct Waiting {
  std::function<void()> next;
  GObjectPtr<GtkWidget> window;
  gulong mapped = 0;
  guint limit = 0;

  // After the map's first frame (an idle runs after redrawing), or at the limit.
  static gboolean go(gpointer data) {
    auto* self = static_cast<Waiting*>(data);
    if (self->mapped) g_signal_handler_disconnect(self->window.get(), self->mapped);
    if (self->limit) g_source_remove(self->limit);
    auto next = std::move(self->next);
    delete self;
    next();
    return G_SOURCE_REMOVE;
  }

  static gboolean onMapped(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Waiting*>(data);
    g_signal_handler_disconnect(self->window.get(), self->mapped);
    self->mapped = 0;
    g_source_remove(self->limit);
    self->limit = 0;
    g_idle_add(&Waiting::go, self);
    return FALSE;
  }

  static gboolean onLimit(gpointer data) {
    static_cast<Waiting*>(data)->limit = 0;
    return go(data);
  }
};

}  // namespace

void afterMainWindowMapped(std::function<void()> next, std::chrono::seconds limit) {
  VELTRANE_ASSERT_MAIN_THREAD();
  GtkWindow* main = GtkDesktop::mainWindow();
  if (!main || !gtk_widget_get_visible(GTK_WIDGET(main))) {
    next();
    return;
  }
  auto* waiting = new Waiting{std::move(next), GObjectPtr<GtkWidget>::ref(GTK_WIDGET(main))};
  waiting->mapped = g_signal_connect(main, "map-event", G_CALLBACK(&Waiting::onMapped), waiting);
  waiting->limit = g_timeout_add_seconds(static_cast<guint>(limit.count()), &Waiting::onLimit, waiting);
}

}  // namespace veltrane::platform::linux_gtk
