#include "platform/linux/gtk_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include "runtime/log.h"

namespace veltrane::platform::linux_gtk {
namespace {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  explicit GioNetworkMonitor(std::function<void(bool)> onReport) : onReport_(std::move(onReport)) {
    monitor_ = g_network_monitor_get_default();
    changed_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioNetworkMonitor::onChanged), this);
    // The first report: the state as it is now, after the caller has returned.
    first_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GioNetworkMonitor*>(data);
          self->first_ = 0;
          self->report();
          return G_SOURCE_REMOVE;
        },
        this);
  }
  ~GioNetworkMonitor() override {
    if (first_) g_source_remove(first_);
    g_signal_handler_disconnect(monitor_, changed_);
  }

 private:
  static void onChanged(GNetworkMonitor*, gboolean, gpointer data) { static_cast<GioNetworkMonitor*>(data)->report(); }
  void report() { onReport_(g_network_monitor_get_network_available(monitor_)); }

  std::function<void(bool)> onReport_;
  GNetworkMonitor* monitor_ = nullptr;
  gulong changed_ = 0;
  guint first_ = 0;
};

struct Activation {
  std::function<void()> observer;
  bool wasActive = false;
  guint pending = 0;
};

Activation& activation() {
  static auto* state = new Activation();
  return *state;
}

bool anyWindowActive() {
  GList* windows = gtk_window_list_toplevels();
  bool active = false;
  for (GList* l = windows; l && !active; l = l->next) active = gtk_window_is_active(GTK_WINDOW(l->data));
  g_list_free(windows);
  return active;
}

}  // namespace

void GtkDesktop::windowActivityChanged() {
  auto& state = activation();
  if (state.pending) return;
  state.pending = g_timeout_add(50, [](gpointer) -> gboolean {
    auto& state = activation();
    state.pending = 0;
    bool active = anyWindowActive();
    bool became = active && !state.wasActive;
    state.wasActive = active;
    if (became && state.observer) state.observer();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void GtkDesktop::observeApplicationActivation(std::function<void()> onActivated) {
  activation().observer = std::move(onActivated);
}

GtkDesktop::GtkDesktop(std::string desktopFileName) : desktopFileName_(std::move(desktopFileName)) {}

bool GtkDesktop::openInDefaultProgram(const std::string& url) {
  GError* error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!opened) {
    log::error(std::string("Veltrane could not open a link: ") + (error ? error->message : "no program for it"));
    g_clear_error(&error);
  }
  return opened;
}

long long GtkDesktop::launcherCount(const std::optional<std::string>& label) {
  if (!label) return 0;
  if (*label == "99+") return 100;
  try {
    return std::stoll(*label);
  } catch (...) {
    return 0;
  }
}

void GtkDesktop::setBadgeLabel(const std::optional<std::string>& label) {
  // Held for the life of the process: a connection finalised right after
  // an emission may drop the signal before it is written out.
  static GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return;
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(launcherCount(label)));
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(label.has_value()));
  std::string appURI = "application://" + desktopFileName_;
  g_dbus_connection_emit_signal(bus, nullptr, "/ai/veltrane/app/launcher", "com.canonical.Unity.LauncherEntry",
                                "Update", g_variant_new("(sa{sv})", appURI.c_str(), &properties), nullptr);
}

bool GtkDesktop::applicationIsActive() const { return anyWindowActive(); }

std::unique_ptr<NetworkMonitor> GtkDesktop::monitorNetwork(std::function<void(bool)> onReport) {
  return std::make_unique<GioNetworkMonitor>(std::move(onReport));
}

}  // namespace veltrane::platform::linux_gtk
