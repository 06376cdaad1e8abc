#include "platform/linux/gtk_web_window.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/webkit_view.h"

namespace veltrane::platform::linux_gtk {

struct GtkWebWindow::Impl {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  GtkWidget* cover = nullptr;
  GtkWidget* retryButton = nullptr;
  std::unique_ptr<WebKitView> view;
  WebWindowDelegate* delegate = nullptr;
  GtkCssProvider* css = nullptr;
  std::function<void()> onRetry;
  bool fullScreen = false;
  bool dragStripHidden = false;
  Defaults* defaults = nullptr;
  std::string autosaveKey;
  guint saveSource = 0;

  // The size is written once the person has stopped resizing.
  static gboolean onConfigure(GtkWidget*, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->autosaveKey.empty() || !self->defaults || self->fullScreen) return FALSE;
    if (self->saveSource) g_source_remove(self->saveSource);
    self->saveSource = g_timeout_add(500, [](gpointer data) -> gboolean {
      auto* self = static_cast<Impl*>(data);
      self->saveSource = 0;
      int width = 0, height = 0;
      gtk_window_get_size(GTK_WINDOW(self->window), &width, &height);
      self->defaults->setString(self->autosaveKey, std::to_string(width) + "x" + std::to_string(height));
      return G_SOURCE_REMOVE;
    }, self);
    return FALSE;
  }

  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->delegate && !self->delegate->windowShouldClose()) return TRUE;
    if (self->delegate) self->delegate->windowWillClose();
    // Site windows are not released when closed: their owner decides.
    gtk_widget_hide(widget);
    return TRUE;
  }

  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!(event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
    self->fullScreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    if (self->delegate) {
      if (self->fullScreen)
        self->delegate->windowDidEnterFullScreen();
      else
        self->delegate->windowDidExitFullScreen();
    }
    return FALSE;
  }

  static void onRetryClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->onRetry) self->onRetry();
  }

  GtkWidget* makeCover() {
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_name(box, "veltrane-offline-cover");
    gtk_widget_set_halign(box, GTK_ALIGN_FILL);
    gtk_widget_set_valign(box, GTK_ALIGN_FILL);
    GtkWidget* inner = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(inner, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(inner, GTK_ALIGN_CENTER);
    gtk_widget_set_vexpand(inner, TRUE);
    GtkWidget* title = gtk_label_new(nullptr);
    gtk_label_set_markup(GTK_LABEL(title), "<b><big>Can't reach Veltrane</big></b>");
    GtkWidget* text = gtk_label_new("Check your internet connection. Veltrane will try again on its own.");
    gtk_label_set_line_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    GtkWidget* button = gtk_button_new_with_label("Try again");
    gtk_widget_set_halign(button, GTK_ALIGN_CENTER);
    gtk_widget_set_can_focus(button, TRUE);
    retryButton = button;
    g_signal_connect(button, "clicked", G_CALLBACK(&Impl::onRetryClicked), this);
    gtk_box_pack_start(GTK_BOX(inner), title, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), text, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(inner), button, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), inner, TRUE, TRUE, 0);
    gtk_style_context_add_class(gtk_widget_get_style_context(box), "background");
    return box;
  }
};

GtkWebWindow::GtkWebWindow(const WebViewConfiguration& configuration, Size contentSize, Size minimumSize,
                           Defaults* defaults)
    : impl_(std::make_unique<Impl>()) {
  impl_->defaults = defaults;
  impl_->view = std::make_unique<WebKitView>(configuration);
  impl_->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(impl_->window);
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), static_cast<int>(contentSize.width),
                              static_cast<int>(contentSize.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(minimumSize.width);
  hints.min_height = static_cast<int>(minimumSize.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (GApplication* app = g_application_get_default(); app && GTK_IS_APPLICATION(app))
    gtk_window_set_application(GTK_WINDOW(impl_->window), GTK_APPLICATION(app));

  impl_->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(impl_->overlay), impl_->view->widget());
  gtk_container_add(GTK_CONTAINER(impl_->window), impl_->overlay);
  gtk_widget_show_all(impl_->overlay);

  impl_->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->window), GTK_STYLE_PROVIDER(impl_->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(&Impl::onDelete), impl_.get());
  g_signal_connect(impl_->window, "window-state-event", G_CALLBACK(&Impl::onWindowState), impl_.get());
  g_signal_connect(impl_->window, "configure-event", G_CALLBACK(&Impl::onConfigure), impl_.get());
  g_signal_connect(impl_->window, "notify::is-active",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { GtkDesktop::windowActivityChanged(); }), nullptr);
}

GtkWebWindow::~GtkWebWindow() {
  if (impl_->saveSource) g_source_remove(impl_->saveSource);
  g_signal_handlers_disconnect_by_data(impl_->window, impl_.get());
  if (impl_->cover) g_signal_handlers_disconnect_by_data(impl_->cover, impl_.get());
  if (impl_->view->widget()) gtk_container_remove(GTK_CONTAINER(impl_->overlay), impl_->view->widget());
  impl_->view.reset();
  gtk_widget_destroy(impl_->window);
  g_object_unref(impl_->window);
  g_object_unref(impl_->css);
}

WebView& GtkWebWindow::webView() { return *impl_->view; }
void GtkWebWindow::setDelegate(WebWindowDelegate* delegate) { impl_->delegate = delegate; }
void GtkWebWindow::setTitle(const std::string& title) { gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str()); }
void GtkWebWindow::present() { gtk_window_present(GTK_WINDOW(impl_->window)); }

void GtkWebWindow::orderFront() {
  gtk_widget_show(impl_->window);
  if (GdkWindow* surface = gtk_widget_get_window(impl_->window)) gdk_window_raise(surface);
}

void GtkWebWindow::orderOut() { gtk_widget_hide(impl_->window); }
bool GtkWebWindow::isVisible() const { return gtk_widget_get_visible(impl_->window); }
bool GtkWebWindow::isActive() const { return gtk_window_is_active(GTK_WINDOW(impl_->window)); }
bool GtkWebWindow::isFullScreen() const { return impl_->fullScreen; }

void GtkWebWindow::toggleFullScreen() {
  if (impl_->fullScreen)
    gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
  else
    gtk_window_fullscreen(GTK_WINDOW(impl_->window));
}

void GtkWebWindow::center() { gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER); }

// The window manager places windows on this desktop; what is kept per name
// is the size, which replaces the default one.
void GtkWebWindow::setFrameAutosaveName(const std::string& name) {
  gtk_window_set_role(GTK_WINDOW(impl_->window), name.c_str());
  impl_->autosaveKey = "VeltraneWindowSize " + name;
  if (!impl_->defaults) return;
  auto saved = impl_->defaults->string(impl_->autosaveKey);
  int width = 0, height = 0;
  if (saved && std::sscanf(saved->c_str(), "%dx%d", &width, &height) == 2 && width > 0 && height > 0 &&
      width <= 100000 && height <= 100000)
    gtk_window_resize(GTK_WINDOW(impl_->window), width, height);
}

void GtkWebWindow::setTheme(bool dark, unsigned rgb) {
  char css[128];
  std::snprintf(css, sizeof css, "window, #veltrane-offline-cover { background-color: #%06x; }", rgb & 0xFFFFFF);
  gtk_css_provider_load_from_data(impl_->css, css, -1, nullptr);
  if (impl_->cover)
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->cover), GTK_STYLE_PROVIDER(impl_->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_set(gtk_widget_get_settings(impl_->window), "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkWebWindow::showOfflineCover(std::function<void()> onRetry) {
  impl_->onRetry = std::move(onRetry);
  if (impl_->cover) return;
  impl_->cover = impl_->makeCover();
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->cover), GTK_STYLE_PROVIDER(impl_->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(impl_->overlay), impl_->cover);
  gtk_widget_show_all(impl_->cover);
  // Return presses "Try again": the button takes the focus from the page
  // beneath, which the cover makes unusable anyway.
  if (impl_->retryButton) gtk_widget_grab_focus(impl_->retryButton);
}

void GtkWebWindow::hideOfflineCover() {
  if (!impl_->cover) return;
  gtk_widget_destroy(impl_->cover);
  impl_->cover = nullptr;
  impl_->retryButton = nullptr;
  impl_->onRetry = nullptr;
}

bool GtkWebWindow::offlineCoverShown() const { return impl_->cover != nullptr; }

// The drag strip's widget comes with the window chrome; this keeps its state.
void GtkWebWindow::setDragStripHidden(bool hidden) { impl_->dragStripHidden = hidden; }

void GtkWebWindow::runPanel(PanelKind kind, const std::string& message, const std::string& defaultText,
                            std::function<void(bool ok, std::string text)> done) {
  GtkButtonsType buttons = kind == PanelKind::alert ? GTK_BUTTONS_OK : GTK_BUTTONS_OK_CANCEL;
  GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(impl_->window), static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), GTK_MESSAGE_OTHER, buttons,
                                             "%s", message.c_str());
  GtkWidget* entry = nullptr;
  if (kind == PanelKind::prompt) {
    entry = gtk_entry_new();
    gtk_widget_set_size_request(entry, 260, 24);
    gtk_entry_set_text(GTK_ENTRY(entry), defaultText.c_str());
    gtk_entry_set_activates_default(GTK_ENTRY(entry), TRUE);
    gtk_container_add(GTK_CONTAINER(gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog))), entry);
    gtk_widget_show(entry);
    gtk_widget_grab_focus(entry);
  }
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
  struct Waiting {
    std::function<void(bool, std::string)> done;
    GtkWidget* entry;
  };
  auto* waiting = new Waiting{std::move(done), entry};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        if (!waiting->done) return;
        std::string text = waiting->entry ? gtk_entry_get_text(GTK_ENTRY(waiting->entry)) : "";
        auto done = std::move(waiting->done);
        waiting->done = nullptr;
        gtk_widget_destroy(GTK_WIDGET(dialog));
        if (done) done(response == GTK_RESPONSE_OK, std::move(text));
      }),
      waiting,
      [](gpointer data, GClosure*) {
        // A panel that goes away unanswered (its window went first) answers as cancelled.
        auto* waiting = static_cast<Waiting*>(data);
        if (waiting->done) waiting->done(false, std::string());
        delete waiting;
      },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

bool initializeToolkit() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

std::unique_ptr<WebWindow> GtkWebWindowFactory::makeWindow(const WebViewConfiguration& configuration,
                                                           Size contentSize, Size minimumSize) {
  return std::make_unique<GtkWebWindow>(configuration, contentSize, minimumSize, defaults_);
}

}  // namespace veltrane::platform::linux_gtk
