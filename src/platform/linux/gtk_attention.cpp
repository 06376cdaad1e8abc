/*
 * Tracks whether any of the application's windows is active, marks its windows urgent while an
 * attention request stands, and reads GTK's animation setting for reduce motion. Focus changes
 * reach focusChanged through emission hooks on every widget's focus-in and focus-out events.
 * watchFocus installs these hooks the first time applicationIsActive, request or observeFront
 * runs. Each change waits 50 ms and then calls settle, which acts only when the active state
 * really differs from wasActive_. Coming to the front ends the current request and tells the
 * observer.
 */
#include "platform/linux/gtk_attention.h"

#include <gtk/gtk.h>

#include <string_view>

#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/gtk_desktop.h"

namespace veltrane::platform::linux_gtk {
namespace {

bool anyWindowActive() {
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  bool active = false;
  // Stops at the first active window.
  for (GList* l = windows; l && !active; l = l->next) active = gtk_window_is_active(GTK_WINDOW(l->data));
  return active;
}

// An emission hook sees the event for every widget; values[0] is the emitting instance, so only
// windows count. Returning TRUE keeps the hook installed.
gboolean onFocus(GSignalInvocationHint*, guint, const GValue* values, gpointer data) {
  if (GTK_IS_WINDOW(g_value_get_object(&values[0]))) static_cast<GtkAttention*>(data)->focusChanged();
  return TRUE;
}

}  // namespace

GtkAttention::GtkAttention() {}

GtkAttention::~GtkAttention() {
  if (hook_) {
    g_signal_remove_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), hook_);
    g_signal_remove_emission_hook(g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET), outHook_);
  }
  // A waiting timer would otherwise call settle on a destroyed object.
  if (pending_) g_source_remove(pending_);
  if (current_) setUrgent(false);
}

void GtkAttention::watchFocus() const {
  // Runs only once; with no display yet it does nothing, and a later call tries again.
  if (hook_ || !gdk_display_get_default()) return;
  // Every window's focus changes, without connecting to each window.
  hook_ = g_signal_add_emission_hook(g_signal_lookup("focus-in-event", GTK_TYPE_WIDGET), 0, &onFocus, const_cast<GtkAttention*>(this), nullptr);
  outHook_ = g_signal_add_emission_hook(g_signal_lookup("focus-out-event", GTK_TYPE_WIDGET), 0, &onFocus, const_cast<GtkAttention*>(this), nullptr);
  // Seeds the state that settle compares against.
  wasActive_ = anyWindowActive();
}

bool GtkAttention::applicationIsActive() const {
  watchFocus();
  return anyWindowActive();
}

bool GtkAttention::reduceMotion() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (!settings) return false;
  gboolean animations = TRUE;
  g_object_get(settings, "gtk-enable-animations", &animations, nullptr);
  return !animations;
}

void GtkAttention::setUrgent(bool urgent) {
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWindow* window = GTK_WINDOW(l->data);
    // The application's own windows, not its pop-overs, menus or the call panel.
    const char* role = gtk_window_get_role(window);
    if (gtk_window_get_window_type(window) == GTK_WINDOW_TOPLEVEL &&
        gtk_window_get_type_hint(window) == GDK_WINDOW_TYPE_HINT_NORMAL &&
        !(role && std::string_view(role) == GtkCallPanel::kRole))
      gtk_window_set_urgency_hint(window, urgent);
  }
  // A hidden window's hint shows nowhere: the launcher entry carries it too.
  GtkDesktop::setLauncherUrgent(urgent);
}

long GtkAttention::request() {
  watchFocus();
  // Ids count up from 1. A new request replaces the current one: after request() gives 1 and then
  // 2, cancel(1) does nothing and cancel(2) clears the hint.
  current_ = ++nextRequest_;
  setUrgent(true);
  return *current_;
}

void GtkAttention::cancel(long request) {
  if (current_ != request) return;
  current_.reset();
  setUrgent(false);
}

void GtkAttention::observeFront(std::function<void(bool)> observer) {
  observer_ = std::move(observer);
  if (observer_) watchFocus();
}

void GtkAttention::focusChanged() {
  // Collapses bursts: a focus-out followed by a focus-in within 50 ms gives a single settle.
  if (pending_) return;
  pending_ = g_timeout_add(50, [](gpointer data) -> gboolean {
    auto* self = static_cast<GtkAttention*>(data);
    self->pending_ = 0;
    self->settle();
    return G_SOURCE_REMOVE;
  }, this);
}

void GtkAttention::settle() {
  bool active = anyWindowActive();
  // The observer hears only real changes, never a repeat of the same state.
  if (active == wasActive_) return;
  wasActive_ = active;
  if (active && current_) {
    // Coming to the front ends the request.
    current_.reset();
    setUrgent(false);
  }
  if (observer_) observer_(active);
}

}  // namespace veltrane::platform::linux_gtk
