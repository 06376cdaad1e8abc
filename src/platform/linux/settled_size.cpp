/*
 * Reports a window's size through `keep` once configure events have been quiet for half a second,
 * while `watching` allows it. A size requested through `ask` is not reported back as the user's.
 * The first settled size after the request counts as the window manager's answer, and it is
 * dropped if it fits within the request. Later repeats of that granted size are dropped too. Any
 * other size ends the request and is kept.
 */
#include "platform/linux/settled_size.h"

#include <gtk/gtk.h>

#include "runtime/main_loop.h"

namespace veltrane::platform::linux_gtk {

namespace {
constexpr guint kQuietMilliseconds = 500;
}

SettledSize::SettledSize(GtkWidget* window, std::function<bool()> watching, std::function<void(int, int)> keep)
    : window_(GTK_WIDGET(g_object_ref(window))), watching_(std::move(watching)), keep_(std::move(keep)) {
  VELTRANE_ASSERT_MAIN_THREAD();
  g_signal_connect(window_, "configure-event", G_CALLBACK(&SettledSize::onConfigure), this);
  g_signal_connect(window_, "map-event", G_CALLBACK(&SettledSize::onMap), this);
}

SettledSize::~SettledSize() {
  if (source_) g_source_remove(source_);
  // Disconnecting by this object's pointer stops the signals from reaching it after destruction.
  g_signal_handlers_disconnect_by_data(window_, this);
  g_object_unref(window_);
}

void SettledSize::ask(int width, int height) {
  VELTRANE_ASSERT_MAIN_THREAD();
  asked_ = {};
  asked_.pending = true;
  asked_.width = width;
  asked_.height = height;
}

int SettledSize::onMap(GtkWidget*, void*, void* data) {
  auto* self = static_cast<SettledSize*>(data);
  // A map with no configure event still starts the settle, so the answer to an earlier ask gets
  // recorded.
  if (self->asked_.pending && !self->asked_.answered) self->changed();
  return FALSE;
}

int SettledSize::onConfigure(GtkWidget*, void*, void* data) {
  static_cast<SettledSize*>(data)->changed();
  return FALSE;
}

void SettledSize::changed() {
  if (!watching_()) return;
  // Each new event restarts the quiet period, so a drag yields one report.
  if (source_) g_source_remove(source_);
  source_ = g_timeout_add(
      kQuietMilliseconds,
      +[](gpointer data) -> gboolean {
        auto* self = static_cast<SettledSize*>(data);
        self->source_ = 0;
        self->settled();
        return G_SOURCE_REMOVE;
      },
      this);
}

void SettledSize::settleNow() {
  if (!source_) return;
  g_source_remove(source_);
  source_ = 0;
  settled();
}

void SettledSize::settled() {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(window_), &width, &height);
  if (isAnswer(width, height)) return;
  asked_.pending = false;
  keep_(width, height);
}

// With ask(800, 600) and a first answer of 800x560, that settle is dropped and so is a later
// 800x560. A later 900x600 ends the request and is kept.
bool SettledSize::isAnswer(int width, int height) {
  if (!asked_.pending) return false;
  if (!asked_.answered) {
    asked_.answered = true;
    asked_.grantedWidth = width;
    asked_.grantedHeight = height;
    return width <= asked_.width && height <= asked_.height;
  }
  return width == asked_.grantedWidth && height == asked_.grantedHeight;
}

}  // namespace veltrane::platform::linux_gtk
