#include "platform/linux/gtk_application.h"

#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_main_menu.h"

// Last: the X11 headers define words (None, Bool) that the ones above use as names.
#include <gdk/gdkx.h>

namespace veltrane::platform::linux_gtk {

struct GtkPlatformApplication::Impl {
  Options options;
  GtkApplication* app = nullptr;
  ApplicationDelegate* delegate = nullptr;
  bool launched = false;
  guint sigterm = 0;
  guint sigint = 0;
  std::unique_ptr<GtkMainMenu> menu;

  static void onStartup(GApplication* app, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Keeps the application running with no window, as the delegate decides.
    if (!self->delegate->shouldTerminateAfterLastWindowClosed()) g_application_hold(app);
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    for (const auto& folder : self->options.iconFolders) gtk_icon_theme_append_search_path(theme, folder.c_str());
    self->delegate->willFinishLaunching();
  }

  void finishLaunchingOnce() {
    if (launched) return;
    launched = true;
    delegate->didFinishLaunching();
  }

  static void onActivate(GApplication*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!self->launched) {
      self->finishLaunchingOnce();
      return;
    }
    // The launcher's start-up notification goes with the window it brings
    // up: the window manager takes its time as the person's, and the
    // launch feedback ends on it. A window not made yet takes it up from
    // the display when it first shows.
    GdkDisplay* display = gdk_display_get_default();
    if (GtkWindow* main = GtkDesktop::mainWindow(); main && display && GDK_IS_X11_DISPLAY(display))
      if (const char* id = gdk_x11_display_get_startup_notification_id(display); id && *id)
        gtk_window_set_startup_id(main, id);
    self->delegate->shouldHandleReopen(self->visibleWindows());
  }

  static void onOpen(GApplication*, GFile** files, gint count, const gchar*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->finishLaunchingOnce();
    std::vector<std::string> urls;
    for (gint i = 0; i < count; ++i) {
      g_autofree char* uri = g_file_get_uri(files[i]);
      if (uri) urls.emplace_back(uri);
    }
    self->delegate->openURLs(urls);
  }

  static void onShutdown(GApplication*, gpointer data) { static_cast<Impl*>(data)->delegate->willTerminate(); }

  static gboolean onSignal(gpointer data) {
    g_application_quit(G_APPLICATION(static_cast<Impl*>(data)->app));
    return G_SOURCE_CONTINUE;
  }

  bool visibleWindows() const {
    for (GList* l = gtk_application_get_windows(app); l; l = l->next)
      if (gtk_widget_get_visible(GTK_WIDGET(l->data))) return true;
    return false;
  }
};

GtkPlatformApplication::GtkPlatformApplication(Options options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  // GLib takes the name once per process (and warns at a second time).
  static const bool named = (g_set_application_name(impl_->options.displayName.c_str()), true);
  (void)named;
  GApplicationFlags flags = G_APPLICATION_HANDLES_OPEN;
  if (!impl_->options.unique) flags = static_cast<GApplicationFlags>(flags | G_APPLICATION_NON_UNIQUE);
  impl_->app = gtk_application_new(impl_->options.applicationId.c_str(), flags);
}

void GtkPlatformApplication::installMainMenu(const std::vector<Menu>& menus, MenuHandler& handler) {
  impl_->menu = std::make_unique<GtkMainMenu>(impl_->app, menus, handler);
}

void GtkPlatformApplication::giveWindowsTheIcon() {
  const char* name = impl_->options.iconName.c_str();
  gtk_window_set_default_icon_name(name);
  // A window realised without a default icon does not take up the new
  // default: those already made get it themselves.
  g_autoptr(GList) windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next)
    if (!gtk_window_get_icon_name(GTK_WINDOW(l->data)) && !gtk_window_get_icon(GTK_WINDOW(l->data)))
      gtk_window_set_icon_name(GTK_WINDOW(l->data), name);
}

void GtkPlatformApplication::showAbout(const std::string& name, const std::string& version) {
  GtkMainMenu::showAbout(name, version);
}

GtkPlatformApplication::~GtkPlatformApplication() {
  impl_->menu.reset();
  if (impl_->sigterm) g_source_remove(impl_->sigterm);
  if (impl_->sigint) g_source_remove(impl_->sigint);
  g_object_unref(impl_->app);
}

int GtkPlatformApplication::run(ApplicationDelegate& delegate) {
  impl_->delegate = &delegate;
  g_signal_connect(impl_->app, "startup", G_CALLBACK(&Impl::onStartup), impl_.get());
  g_signal_connect(impl_->app, "activate", G_CALLBACK(&Impl::onActivate), impl_.get());
  g_signal_connect(impl_->app, "open", G_CALLBACK(&Impl::onOpen), impl_.get());
  g_signal_connect(impl_->app, "shutdown", G_CALLBACK(&Impl::onShutdown), impl_.get());
  // SIGTERM and SIGINT end the run through "shutdown", so the agents side
  // saves its state the same way as a quit from the menu.
  impl_->sigterm = g_unix_signal_add(SIGTERM, &Impl::onSignal, impl_.get());
  impl_->sigint = g_unix_signal_add(SIGINT, &Impl::onSignal, impl_.get());

  std::vector<char*> argv;
  for (auto& a : impl_->options.arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  return g_application_run(G_APPLICATION(impl_->app), static_cast<int>(argv.size() - 1), argv.data());
}

void GtkPlatformApplication::terminate() { g_application_quit(G_APPLICATION(impl_->app)); }

bool GtkPlatformApplication::hasVisibleWindows() const { return impl_->visibleWindows(); }

}  // namespace veltrane::platform::linux_gtk
