/*
 * Implements the GTK and GIO side of the desktop interface: it opens links and files in default
 * programs, reports network reachability, and sends launcher badge and urgency updates as
 * LauncherEntry signals on the session bus. It also reveals files through the FileManager1
 * interface and shows alerts and modal waiting dialogs parented to the active or main window.
 * Application activation is judged from a single process-wide state that windowActivityChanged
 * updates after a 50 ms settle and that observeApplicationActivation fills with its observer.
 */
#include "platform/linux/gtk_desktop.h"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "platform/linux/session_bus.h"
#include "runtime/log.h"

namespace veltrane::platform::linux_gtk {
namespace {

// Calls onReport once from an idle callback with the current state, then again on each
// "network-changed" signal. The destructor removes a still-pending idle source and disconnects the
// signal, so neither can reach a destroyed monitor.
class GioNetworkMonitor final : public NetworkMonitor {
 public:
  explicit GioNetworkMonitor(std::function<void(bool)> onReport) : onReport_(std::move(onReport)) {
    monitor_ = g_network_monitor_get_default();
    changed_ = g_signal_connect(monitor_, "network-changed", G_CALLBACK(&GioNetworkMonitor::onChanged), this);
    // The first report: the state as it is now, after the caller has returned.
    first_ = g_idle_add(
        [](gpointer data) -> gboolean {
          auto* self = static_cast<GioNetworkMonitor*>(data);
          // Cleared before reporting, so a destructor run afterwards, even one triggered from
          // inside report, does not remove the source that is already finishing.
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

// wasActive starts false, so the first settled check that finds an active window counts as an
// activation.
struct Activation {
  std::function<void()> observer;
  bool wasActive = false;
  guint pending = 0;
};

Activation& activation() {
  // Allocated and never freed, so the state has no destructor that could run before a late timeout
  // that still reads it.
  static auto* state = new Activation();
  return *state;
}

bool anyWindowActive() {
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  bool active = false;
  // Stops at the first active toplevel.
  for (GList* l = windows; l && !active; l = l->next) active = gtk_window_is_active(GTK_WINDOW(l->data));
  return active;
}

}  // namespace

void GtkDesktop::windowActivityChanged() {
  auto& state = activation();
  // While a check is pending, later changes fold into it. For example, with wasActive true, focus
  // leaving window A and reaching window B within 50 ms yields one check that sees active still
  // true, so the observer is not called.
  if (state.pending) return;
  state.pending = g_timeout_add(50, [](gpointer) -> gboolean {
    auto& state = activation();
    state.pending = 0;
    bool active = anyWindowActive();
    bool became = active && !state.wasActive;
    state.wasActive = active;
    // The observer runs only on a change from inactive to active.
    if (became && state.observer) state.observer();
    return G_SOURCE_REMOVE;
  }, nullptr);
}

void GtkDesktop::observeApplicationActivation(std::function<void()> onActivated) {
  activation().observer = std::move(onActivated);
}

GtkDesktop::GtkDesktop(std::string desktopFileName) : desktopFileName_(std::move(desktopFileName)) {}

bool GtkDesktop::openInDefaultProgram(const std::string& url) {
  g_autoptr(GError) error = nullptr;
  bool opened = g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error);
  if (!opened)
    log::error(std::string("Veltrane could not open a link: ") + (error ? error->message : "no program for it"));
  return opened;
}

long long GtkDesktop::launcherCount(const std::optional<std::string>& label) {
  if (!label) return 0;
  // Traced: "99+" gives 100, "7" gives 7, "abc" throws invalid_argument and gives 0, and a
  // twenty-digit label throws out_of_range and gives 0. std::stoll also accepts leading digits, so
  // "12x" gives 12.
  if (*label == "99+") return 100;
  // Whatever the page sends that is no count shows none.
  try {
    return std::stoll(*label);
  } catch (const std::invalid_argument&) {
    return 0;
  } catch (const std::out_of_range&) {
    return 0;
  }
}

namespace {

// One LauncherEntry "Update" of the application's entry, which docks and
// panels take up.
void updateLauncherEntry(const std::string& desktopFileName, GVariantBuilder* properties) {
  // Passing the builder to g_variant_new ends it into the tuple. The floating result is sunk, and
  // copies of the lambda share that one reference, which is released when the last copy goes.
  std::shared_ptr<GVariant> update(
      g_variant_ref_sink(g_variant_new("(sa{sv})", ("application://" + desktopFileName).c_str(), properties)),
      &g_variant_unref);
  withSessionBus([update](GDBusConnection* bus) {
    // With no bus, the update is dropped and not retried.
    if (!bus) return;
    // Held for the life of the process: a connection finalised right after
    // an emission may drop the signal before it is written out.
    [[maybe_unused]] static GDBusConnection* const held = G_DBUS_CONNECTION(g_object_ref(bus));
    // A null destination broadcasts the signal to every listener on the bus.
    g_dbus_connection_emit_signal(bus, nullptr, "/ai/veltrane/app/launcher", "com.canonical.Unity.LauncherEntry",
                                  "Update", update.get(), nullptr);
  });
}

}  // namespace

void GtkDesktop::setBadgeLabel(const std::optional<std::string>& label) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "count", g_variant_new_int64(launcherCount(label)));
  // An absent label hides the badge; the count of 0 sent with it is then not shown.
  g_variant_builder_add(&properties, "{sv}", "count-visible", g_variant_new_boolean(label.has_value()));
  updateLauncherEntry(desktopFileName_, &properties);
}

void GtkDesktop::setLauncherUrgent(bool urgent, const std::string& desktopFileName) {
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  // Sent on its own, under the desktop file name given here rather than an instance's.
  g_variant_builder_add(&properties, "{sv}", "urgent", g_variant_new_boolean(urgent));
  updateLauncherEntry(desktopFileName, &properties);
}

bool GtkDesktop::applicationIsActive() const { return anyWindowActive(); }

void keepToMove(GtkWidget* window) {
  gtk_window_set_type_hint(GTK_WINDOW(window), GDK_WINDOW_TYPE_HINT_DIALOG);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  // The GdkWindow exists only once the widget is realised, so its allowed functions are set then,
  // leaving move and close only.
  g_signal_connect(window, "realize", G_CALLBACK(+[](GtkWidget* widget, gpointer) {
                     gdk_window_set_functions(gtk_widget_get_window(widget),
                                              static_cast<GdkWMFunction>(GDK_FUNC_MOVE | GDK_FUNC_CLOSE));
                   }),
                   nullptr);
}

GtkWindow* GtkDesktop::mainWindow() {
  GtkWindow* found = nullptr;
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* l = windows; l && !found; l = l->next) {
    const char* role = gtk_window_get_role(GTK_WINDOW(l->data));
    // The first toplevel with this role wins; with none, the result is null.
    if (role && std::string_view(role) == "VeltraneMainWindow") found = GTK_WINDOW(l->data);
  }
  return found;
}

std::unique_ptr<NetworkMonitor> GtkDesktop::monitorNetwork(std::function<void(bool)> onReport) {
  return std::make_unique<GioNetworkMonitor>(std::move(onReport));
}

namespace {

std::string uriOf(const std::string& path) {
  g_autoptr(GFile) file = g_file_new_for_path(path.c_str());
  g_autofree char* uri = g_file_get_uri(file);
  // Gives an empty string when GIO returns no URI.
  return uri ? uri : "";
}

}  // namespace

// The file manager's own interface selects the files; where no file manager
// answers it, their folder opens.
void GtkDesktop::showInFileManager(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  for (const auto& path : paths) g_variant_builder_add(&uris, "s", uriOf(path).c_str());
  // ShowItems takes the URI list and a startup id, sent here as an empty string.
  std::shared_ptr<GVariant> arguments(g_variant_ref_sink(g_variant_new("(ass)", &uris, "")), &g_variant_unref);
  // The fallback folder comes from the first path only.
  g_autofree char* dir = g_path_get_dirname(paths.front().c_str());
  std::string folder = uriOf(dir);
  withSessionBus([arguments, folder](GDBusConnection* bus) {
    if (!bus) {
      g_app_info_launch_default_for_uri_async(folder.c_str(), nullptr, nullptr, nullptr, nullptr);
      return;
    }
    g_dbus_connection_call(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", "ShowItems",
        arguments.get(), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          // The folder copy is heap-allocated as user data and owned here, so it is freed on every
          // completion, whether or not the call succeeded.
          std::unique_ptr<std::string> folder(static_cast<std::string*>(data));
          g_autoptr(GError) error = nullptr;
          g_autoptr(GVariant) reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          // Any failure, including no file manager owning the name or the 5000 ms timeout, opens
          // the folder instead.
          if (!reply) g_app_info_launch_default_for_uri_async(folder->c_str(), nullptr, nullptr, nullptr, nullptr);
        },
        new std::string(folder));
  });
}

void GtkDesktop::addToRecentFiles(const std::string& path) {
  gtk_recent_manager_add_item(gtk_recent_manager_get_default(), uriOf(path).c_str());
}

void GtkDesktop::showAlert(const std::string& message, const std::string& detail) {
  // The same alert asked for again while it is open (a second "Check for
  // Updates…", say) comes to the front instead of a second one stacking up.
  std::string said = message + '\n' + detail;
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    auto* open = static_cast<const std::string*>(g_object_get_data(G_OBJECT(l->data), "veltrane-alert"));
    // Only a visible dialog with the same key matches; a destroyed one no longer appears among the
    // toplevels.
    if (open && *open == said && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
      gtk_window_present(GTK_WINDOW(l->data));
      return;
    }
  }
  GtkWindow* parent = nullptr;
  for (GList* l = windows; l && !parent; l = l->next)
    if (gtk_window_is_active(GTK_WINDOW(l->data))) parent = GTK_WINDOW(l->data);
  // The active window is preferred, then the main window; if neither exists, the dialog has no
  // parent.
  if (!parent) parent = mainWindow();
  GtkWidget* dialog = gtk_message_dialog_new(parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK,
                                             "%s", message.c_str());
  if (!detail.empty()) gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", detail.c_str());
  // The stored key is deleted along with the dialog.
  g_object_set_data_full(G_OBJECT(dialog), "veltrane-alert", new std::string(said),
                         [](gpointer text) { delete static_cast<std::string*>(text); });
  // Every response, including the close button, destroys the dialog.
  g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
  gtk_widget_show(dialog);
}

namespace {

// Shows a modal message dialog with Cancel over the main window for as long as this object lives.
// onCancel runs at most once. The destructor disconnects this object's handlers before destroying
// the dialog, so no response reaches it while the dialog is torn down.
class GtkWaitingWindow final : public WaitingWindow {
 public:
  GtkWaitingWindow(const std::string& message, std::function<void()> onCancel) : onCancel_(std::move(onCancel)) {
    // It belongs to the main window: over it, and a dialog that the window
    // manager neither minimises nor maximises.
    GtkWindow* parent = GtkDesktop::mainWindow();
    dialog_ = gtk_message_dialog_new(parent, GTK_DIALOG_MODAL, GTK_MESSAGE_OTHER, GTK_BUTTONS_CANCEL, "%s",
                                     message.c_str());
    // This object holds its own reference, so gtk_widget_destroy followed by g_object_unref in the
    // destructor releases the dialog in a fixed order.
    g_object_ref_sink(dialog_);
    gtk_window_set_title(GTK_WINDOW(dialog_), "Veltrane");
    keepToMove(dialog_);
    // Centred on the main window when one exists, otherwise on the screen.
    gtk_window_set_position(GTK_WINDOW(dialog_), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
    g_signal_connect(dialog_, "response", G_CALLBACK(&GtkWaitingWindow::onResponse), this);
    gtk_widget_show(dialog_);
  }
  ~GtkWaitingWindow() override {
    g_signal_handlers_disconnect_by_data(dialog_, this);
    gtk_widget_destroy(dialog_);
    g_object_unref(dialog_);
  }

 private:
  // Cancel and the window's close button both answer here.
  static void onResponse(GtkDialog*, gint, gpointer data) {
    auto* self = static_cast<GtkWaitingWindow*>(data);
    // The handler is cleared before it is called, so a later response does nothing. The handler
    // may also destroy this object, because the member is not touched after the call.
    if (auto cancel = std::exchange(self->onCancel_, nullptr)) cancel();
  }

  GtkWidget* dialog_ = nullptr;
  std::function<void()> onCancel_;
};

}  // namespace

std::unique_ptr<WaitingWindow> GtkDesktop::showWaitingWindow(const std::string& message,
                                                             std::function<void()> onCancel) {
  return std::make_unique<GtkWaitingWindow>(message, std::move(onCancel));
}

}  // namespace veltrane::platform::linux_gtk
