/*
 * Builds a GTK top-level window around a WebKitView placed in a GtkOverlay, with more overlays
 * above the page: a transparent drag strip, a find bar and a download notice built on first use,
 * and an offline cover. Impl holds the widgets and state; GTK signals reach its static handlers
 * with the Impl as user data, and the destructor invalidates its weak factory and disconnects
 * those handlers before tearing widgets down, so late callbacks do nothing. The window's size (and
 * on X11 its position) is kept in Defaults under an autosave key through SettledSize and restored
 * by setFrameAutosaveName, fitted to the monitor's work area. The window also runs alert, confirm
 * and prompt panels and hides the menu bar in full screen.
 */
#include "platform/linux/gtk_web_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "platform/linux/gtk_desktop.h"
#include "platform/linux/settled_size.h"
#include "platform/linux/webkit_view.h"
#include "runtime/main_loop.h"
#include "runtime/weak_factory.h"

namespace veltrane::platform::linux_gtk {

namespace {
// Told by the display's type, so that no X11 header comes in here.
bool isX11() {
  // Compares the GObject type name of the default display; false when there is no display.
  GdkDisplay* display = gdk_display_get_default();
  return display && g_str_equal(G_OBJECT_TYPE_NAME(display), "GdkX11Display");
}
}  // namespace

// One window's state. GTK handlers get a raw pointer to it, so each connection made with it as
// data is undone in the destructor.
struct GtkWebWindow::Impl {
  GtkWidget* window = nullptr;
  GtkWidget* overlay = nullptr;
  // Non-null only while the offline cover is up; hideOfflineCover destroys it and resets this,
  // retryButton and onRetry.
  GtkWidget* cover = nullptr;
  GtkWidget* retryButton = nullptr;
  std::unique_ptr<WebKitView> view;
  WebWindowDelegate* delegate = nullptr;
  GtkCssProvider* css = nullptr;
  std::function<void()> onRetry;
  bool fullScreen = false;
  // Whether the window shows the application's menu bar (pop-ups do not);
  // in full screen it hides until F10 calls it up.
  bool menuBar = true;
  bool dragStripHidden = false;
  Defaults* defaults = nullptr;
  std::string autosaveKey;
  // Keeps the person's sizes, not the window manager's answer to a
  // restored size larger than the screen's work area (saved on a bigger or
  // differently scaled screen), which is cut to fit.
  std::unique_ptr<SettledSize> settledSize;
  struct {
    int width = 0, height = 0;
  } minimum;
  GtkWidget* strip = nullptr;
  DragStripShape stripShape;
  // Owned here: rebuilt on each updateStripShape, destroyed in the destructor, and read by
  // dragStripCatches.
  cairo_region_t* stripRegion = nullptr;
  GtkWidget* findBar = nullptr;
  GtkWidget* findEntry = nullptr;
  GtkWidget* notFound = nullptr;
  GtkWidget* notice = nullptr;
  GtkWidget* noticeTitle = nullptr;
  GtkWidget* noticeName = nullptr;
  // Cleared by hideDownloadNotice and in the destructor, so the notice's handlers then call
  // nothing.
  DownloadNoticeDelegate* noticeDelegate = nullptr;

  // Writes "WxH", and on X11 when not maximized "+X+Y" too. A negative number already carries its
  // '-', so only non-negative ones get '+': 1200×800 at (-5, 40) gives "1200x800-5+40", the form
  // parseSavedFrame reads back.
  void keepSize(int width, int height) {
    std::string frame = std::to_string(width) + "x" + std::to_string(height);
    // X11 lets a program place its window; Wayland keeps positions to itself.
    GdkWindow* surface = gtk_widget_get_window(window);
    bool maximized = surface && (gdk_window_get_state(surface) & GDK_WINDOW_STATE_MAXIMIZED);
    if (isX11() && !maximized) {
      int x = 0, y = 0;
      gtk_window_get_position(GTK_WINDOW(window), &x, &y);
      frame += (x < 0 ? "" : "+") + std::to_string(x) + (y < 0 ? "" : "+") + std::to_string(y);
    }
    defaults->setString(autosaveKey, frame);
  }

  // Returning TRUE stops GTK's default destruction, so a closed window is only hidden; the
  // delegate may refuse the close first.
  static gboolean onDelete(GtkWidget* widget, GdkEvent*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->delegate && !self->delegate->windowShouldClose()) return TRUE;
    if (self->delegate) self->delegate->windowWillClose();
    // Site windows are not released when closed: their owner decides.
    gtk_widget_hide(widget);
    return TRUE;
  }

  // Only full-screen changes matter. The menu bar is re-evaluated each time, and FALSE lets other
  // handlers see the event too.
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (!(event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN)) return FALSE;
    self->fullScreen = (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0;
    self->applyMenuBar(false);
    if (self->delegate) {
      if (self->fullScreen)
        self->delegate->windowDidEnterFullScreen();
      else
        self->delegate->windowDidExitFullScreen();
    }
    return FALSE;
  }

  // Only a GtkApplicationWindow has a menu bar to show. It shows when wanted and either not in
  // full screen or called up by F10, and it is set only on a change.
  void applyMenuBar(bool calledUp) {
    if (!GTK_IS_APPLICATION_WINDOW(window)) return;
    bool shows = menuBar && (!fullScreen || calledUp);
    if (bool(gtk_application_window_get_show_menubar(GTK_APPLICATION_WINDOW(window))) != shows)
      gtk_application_window_set_show_menubar(GTK_APPLICATION_WINDOW(window), shows);
  }

  // Depth-first search that stops at the first menu bar; gtk_container_forall also visits internal
  // children, not just those added with gtk_container_add.
  static void findMenuBar(GtkWidget* widget, gpointer out) {
    auto** found = static_cast<GtkWidget**>(out);
    if (*found) return;
    if (GTK_IS_MENU_BAR(widget))
      *found = widget;
    else if (GTK_IS_CONTAINER(widget))
      gtk_container_forall(GTK_CONTAINER(widget), &Impl::findMenuBar, out);
  }

  // F10 in full screen shows the hidden menu bar with its first menu open;
  // once the menus close it hides again.
  static gboolean onKeyPress(GtkWidget*, GdkEventKey* key, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // Only a plain F10 (no default modifiers), in full screen, with a menu bar wanted, on an
    // application window; otherwise FALSE lets the key go on to the page.
    if (key->keyval != GDK_KEY_F10 || (key->state & gtk_accelerator_get_default_mod_mask()) || !self->fullScreen ||
        !self->menuBar || !GTK_IS_APPLICATION_WINDOW(self->window))
      return FALSE;
    self->applyMenuBar(true);
    GtkWidget* bar = nullptr;
    gtk_container_forall(GTK_CONTAINER(self->window), &Impl::findMenuBar, &bar);
    // No menu bar found: the key is not consumed.
    if (!bar) return FALSE;
    gtk_widget_show(bar);
    // Hidden after the menus' own closing has run: hiding takes the bar away.
    g_signal_connect(bar, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       // Posted, and checked against the weak pointer, because the window may be
                       // destroyed before the main loop runs this.
                       postToMain([self, living = self->weak.weak()] {
                         if (living) self->applyMenuBar(false);
                       });
                     }),
                     self);
    // Selects the bar's first item, so its menu opens and the keyboard works there.
    gtk_menu_shell_select_first(GTK_MENU_SHELL(bar), FALSE);
    return TRUE;
  }

  // onRetry is set by showOfflineCover and cleared by hideOfflineCover.
  static void onRetryClicked(GtkButton*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->onRetry) self->onRetry();
  }

  // The strip takes the pointer only over its drag areas: its input shape
  // is their union minus the holes, clipped to the strip, in view pixels.
  void updateStripShape() {
    // Width is the overlay's, and zoom falls back to 1 when pageZoom is not positive. Each
    // rectangle is scaled, clamped to [0, width] × [0, kHeight] and rounded outwards: x 10.3,
    // width 20 at zoom 1.5 spans 15.45 to 45.45, giving x 15, width 31.
    if (!strip) return;
    int width = gtk_widget_get_allocated_width(overlay);
    if (stripRegion) cairo_region_destroy(stripRegion);
    stripRegion = cairo_region_create();
    double zoom = stripShape.pageZoom > 0 ? stripShape.pageZoom : 1.0;
    auto scaled = [&](const DragStripShape::Rect& r) {
      double x0 = std::max(0.0, r.x * zoom), y0 = std::max(0.0, r.y * zoom);
      double x1 = std::min<double>(width, (r.x + r.width) * zoom), y1 = std::min(DragStripShape::kHeight, (r.y + r.height) * zoom);
      cairo_rectangle_int_t out{static_cast<int>(std::floor(x0)), static_cast<int>(std::floor(y0)),
                                std::max(0, static_cast<int>(std::ceil(x1)) - static_cast<int>(std::floor(x0))),
                                std::max(0, static_cast<int>(std::ceil(y1)) - static_cast<int>(std::floor(y0)))};
      return out;
    };
    // Areas are all added before any hole is cut, so a hole wins over an overlapping area. An
    // unallocated overlay (width 0) leaves the region empty, and the strip takes no input.
    if (width > 0) {
      for (const auto& a : stripShape.areas) {
        auto r = scaled(a);
        if (r.width > 0 && r.height > 0) cairo_region_union_rectangle(stripRegion, &r);
      }
      for (const auto& h : stripShape.holes) {
        auto r = scaled(h);
        if (r.width > 0 && r.height > 0) cairo_region_subtract_rectangle(stripRegion, &r);
      }
    }
    // Only a realized strip has a GdkWindow; until then onStripRealize applies the region once it
    // exists.
    if (GdkWindow* surface = gtk_widget_get_window(strip)) gdk_window_input_shape_combine_region(surface, stripRegion, 0, 0);
  }

  // Re-run on each allocation because the region is clipped to the overlay's width.
  static void onStripSize(GtkWidget*, GdkRectangle*, gpointer data) { static_cast<Impl*>(data)->updateStripShape(); }
  static void onStripRealize(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->updateStripShape(); }

  // Primary button only. A double click arrives as a press followed by a 2-button press, so the
  // first press has already started a move when the double-click action runs; a triple-click press
  // is swallowed without action.
  static gboolean onStripPress(GtkWidget*, GdkEventButton* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (event->button != GDK_BUTTON_PRIMARY) return FALSE;
    if (event->type == GDK_2BUTTON_PRESS) {
      // The desktop's own choice for a double click on a title bar.
      g_autofree gchar* action = nullptr;
      g_object_get(gtk_widget_get_settings(self->window), "gtk-titlebar-double-click", &action, nullptr);
      std::string chosen = action ? action : "";
      // "minimize" iconifies, "none" does nothing, and any other value, including an unset one,
      // toggles maximized.
      if (chosen == "minimize")
        gtk_window_iconify(GTK_WINDOW(self->window));
      else if (chosen != "none")
        self->toggleMaximized();
      return TRUE;
    }
    // The window manager moves the window from the pointer's root position.
    if (event->type == GDK_BUTTON_PRESS)
      gtk_window_begin_move_drag(GTK_WINDOW(self->window), static_cast<gint>(event->button), static_cast<gint>(event->x_root),
                                 static_cast<gint>(event->y_root), event->time);
    return TRUE;
  }

  void toggleMaximized() {
    if (gtk_window_is_maximized(GTK_WINDOW(window)))
      gtk_window_unmaximize(GTK_WINDOW(window));
    else
      gtk_window_maximize(GTK_WINDOW(window));
  }

  // A visible event window gives the strip its own GdkWindow, whose input shape updateStripShape
  // can set. It spans the full width and kHeight at the top, and the shape is applied after
  // realize, once that window exists.
  GtkWidget* makeStrip() {
    GtkWidget* box = gtk_event_box_new();
    gtk_widget_set_name(box, "veltrane-drag-strip");
    gtk_event_box_set_visible_window(GTK_EVENT_BOX(box), TRUE);
    gtk_widget_set_app_paintable(box, TRUE);
    gtk_widget_set_halign(box, GTK_ALIGN_FILL);
    gtk_widget_set_valign(box, GTK_ALIGN_START);
    gtk_widget_set_size_request(box, -1, static_cast<int>(DragStripShape::kHeight));
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    // Transparent: it draws nothing over the page.
    g_signal_connect(box, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t*, gpointer) -> gboolean { return TRUE; }), nullptr);
    g_signal_connect(box, "button-press-event", G_CALLBACK(&Impl::onStripPress), this);
    g_signal_connect(box, "size-allocate", G_CALLBACK(&Impl::onStripSize), this);
    g_signal_connect_after(box, "realize", G_CALLBACK(&Impl::onStripRealize), this);
    return box;
  }

  // Find in page.
  void find(bool backwards) {
    // An empty field hides "Not found" and passes an empty search to the view, ignoring its
    // result.
    std::string text = gtk_entry_get_text(GTK_ENTRY(findEntry));
    if (text.empty()) {
      gtk_widget_hide(notFound);
      view->find("", false, [](bool) {});
      return;
    }
    auto living = weak.weak();
    // The result may come after the window is gone, hence the weak check before touching the
    // label.
    view->find(text, backwards, [this, living](bool found) {
      if (living && notFound) gtk_widget_set_visible(notFound, !found);
    });
  }

  void closeFindBar() {
    // Focus goes back to the page, and the download notice moves up into the freed space.
    if (!findBar || !gtk_widget_get_visible(findBar)) return;
    gtk_widget_hide(findBar);
    gtk_widget_grab_focus(view->widget());
    placeNotice();
  }

  // Each edit searches forwards from the top of the typed text.
  static void onFindChanged(GtkEditable*, gpointer data) { static_cast<Impl*>(data)->find(false); }
  // Return searches forwards, Shift+Return backwards (the entry binds only
  // a plain Return to "activate"); Escape closes the bar.
  static gboolean onFindKey(GtkWidget*, GdkEventKey* event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // All three Enter keys search, and Shift reverses the direction.
    if (event->keyval == GDK_KEY_Return || event->keyval == GDK_KEY_KP_Enter || event->keyval == GDK_KEY_ISO_Enter) {
      self->find((event->state & GDK_SHIFT_MASK) != 0);
      return TRUE;
    }
    if (event->keyval != GDK_KEY_Escape) return FALSE;
    self->closeFindBar();
    return TRUE;
  }

  // An icon-only button has no label, so the tooltip text is also given as its accessible name.
  static GtkWidget* iconButton(const char* icon, const char* tip) {
    GtkWidget* button = gtk_button_new_from_icon_name(icon, GTK_ICON_SIZE_BUTTON);
    gtk_button_set_relief(GTK_BUTTON(button), GTK_RELIEF_NONE);
    gtk_widget_set_tooltip_text(button, tip);
    AtkObject* accessible = gtk_widget_get_accessible(button);
    if (accessible) atk_object_set_name(accessible, tip);
    return button;
  }

  // Built on the first showFindBar. It sits top right, kHeight + 6 pixels down so the drag strip
  // does not cover it. show_all followed by hiding notFound means the label appears only after a
  // failed search.
  void makeFindBar() {
    findBar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
    gtk_widget_set_name(findBar, "veltrane-find-bar");
    gtk_style_context_add_class(gtk_widget_get_style_context(findBar), "background");
    gtk_widget_set_halign(findBar, GTK_ALIGN_END);
    gtk_widget_set_valign(findBar, GTK_ALIGN_START);
    gtk_widget_set_margin_top(findBar, static_cast<int>(DragStripShape::kHeight) + 6);
    gtk_widget_set_margin_end(findBar, 12);
    findEntry = gtk_search_entry_new();
    gtk_entry_set_placeholder_text(GTK_ENTRY(findEntry), "Find in page");
    gtk_widget_set_size_request(findEntry, 200, -1);
    notFound = gtk_label_new("Not found");
    gtk_style_context_add_class(gtk_widget_get_style_context(notFound), "dim-label");
    GtkWidget* previous = iconButton("go-up-symbolic", "Previous match");
    GtkWidget* next = iconButton("go-down-symbolic", "Next match");
    GtkWidget* done = gtk_button_new_with_label("Done");
    g_signal_connect(findEntry, "changed", G_CALLBACK(&Impl::onFindChanged), this);
    g_signal_connect(findEntry, "key-press-event", G_CALLBACK(&Impl::onFindKey), this);
    g_signal_connect(previous, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Impl*>(d)->find(true); }), this);
    g_signal_connect(next, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Impl*>(d)->find(false); }), this);
    g_signal_connect(done, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) { static_cast<Impl*>(d)->closeFindBar(); }), this);
    for (GtkWidget* part : {findEntry, notFound, previous, next, done}) gtk_box_pack_start(GTK_BOX(findBar), part, FALSE, FALSE, 0);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), findBar);
    gtk_widget_show_all(findBar);
    gtk_widget_hide(notFound);
  }

  // Selecting all of the entry lets typing replace the previous search.
  void showFindBar() {
    if (!findBar) makeFindBar();
    gtk_widget_show(findBar);
    gtk_widget_grab_focus(findEntry);
    gtk_editable_select_region(GTK_EDITABLE(findEntry), 0, -1);
    placeNotice();
  }

  // The download notice sits below the find bar when that is up.
  void placeNotice() {
    // Without the find bar the notice sits at kHeight + 6. With it, it goes below: the bar's top
    // margin plus its natural height plus 8, e.g. kHeight + 6 + 34 + 8 for a 34-pixel bar.
    if (!notice) return;
    int top = static_cast<int>(DragStripShape::kHeight) + 6;
    if (findBar && gtk_widget_get_visible(findBar)) {
      int natural = 0;
      gtk_widget_get_preferred_height(findBar, nullptr, &natural);
      top = gtk_widget_get_margin_top(findBar) + natural + 8;
    }
    gtk_widget_set_margin_top(notice, top);
  }

  // Built hidden on the first showDownloadNotice. Crossings with detail INFERIOR come from moving
  // between the notice and its own children, so they are skipped and the delegate hears only about
  // the whole notice.
  void makeNotice() {
    notice = gtk_event_box_new();
    gtk_widget_set_name(notice, "veltrane-download-notice");
    gtk_widget_set_halign(notice, GTK_ALIGN_END);
    gtk_widget_set_valign(notice, GTK_ALIGN_START);
    gtk_widget_set_margin_end(notice, 12);
    gtk_widget_add_events(notice, GDK_ENTER_NOTIFY_MASK | GDK_LEAVE_NOTIFY_MASK);
    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 10);
    gtk_style_context_add_class(gtk_widget_get_style_context(row), "background");
    g_object_set(row, "margin-top", 8, "margin-bottom", 8, "margin-start", 10, "margin-end", 8, nullptr);
    GtkWidget* icon = gtk_image_new_from_icon_name("folder-download-symbolic", GTK_ICON_SIZE_LARGE_TOOLBAR);
    GtkWidget* texts = gtk_box_new(GTK_ORIENTATION_VERTICAL, 1);
    noticeTitle = gtk_label_new(nullptr);
    gtk_widget_set_halign(noticeTitle, GTK_ALIGN_START);
    noticeName = gtk_label_new(nullptr);
    gtk_widget_set_halign(noticeName, GTK_ALIGN_START);
    gtk_label_set_ellipsize(GTK_LABEL(noticeName), PANGO_ELLIPSIZE_MIDDLE);
    gtk_label_set_max_width_chars(GTK_LABEL(noticeName), 32);
    gtk_style_context_add_class(gtk_widget_get_style_context(noticeName), "dim-label");
    gtk_box_pack_start(GTK_BOX(texts), noticeTitle, FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(texts), noticeName, FALSE, FALSE, 0);
    GtkWidget* show = gtk_button_new_with_label("Show in Files");
    GtkWidget* dismiss = iconButton("window-close-symbolic", "Close");
    g_signal_connect(show, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
      auto* self = static_cast<Impl*>(d);
      if (self->noticeDelegate) self->noticeDelegate->showInFiles();
    }), this);
    g_signal_connect(dismiss, "clicked", G_CALLBACK(+[](GtkButton*, gpointer d) {
      auto* self = static_cast<Impl*>(d);
      if (self->noticeDelegate) self->noticeDelegate->dismiss();
    }), this);
    g_signal_connect(notice, "enter-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer d) -> gboolean {
      auto* self = static_cast<Impl*>(d);
      if (e->detail != GDK_NOTIFY_INFERIOR && self->noticeDelegate) self->noticeDelegate->pointerEntered();
      return FALSE;
    }), this);
    g_signal_connect(notice, "leave-notify-event", G_CALLBACK(+[](GtkWidget*, GdkEventCrossing* e, gpointer d) -> gboolean {
      auto* self = static_cast<Impl*>(d);
      if (e->detail != GDK_NOTIFY_INFERIOR && self->noticeDelegate) self->noticeDelegate->pointerLeft();
      return FALSE;
    }), this);
    for (GtkWidget* part : {icon, texts, show, dismiss}) gtk_box_pack_start(GTK_BOX(row), part, FALSE, FALSE, 0);
    gtk_container_add(GTK_CONTAINER(notice), row);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), notice);
  }

  // Fills the whole overlay. retryButton is kept so showOfflineCover can focus it; the colours
  // come from the provider added in showOfflineCover and setTheme.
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

  // Last, so it goes first.
  WeakFactory<Impl> weak{this};
};

// The minimum size is kept in Impl because setAspect and setFrameAutosaveName set the geometry
// hints again and must repeat it. The window gets a reference of its own, dropped after
// gtk_widget_destroy in the destructor.
GtkWebWindow::GtkWebWindow(const WebViewConfiguration& configuration, Size contentSize, Size minimumSize,
                           Defaults* defaults)
    : impl_(std::make_unique<Impl>()) {
  impl_->defaults = defaults;
  impl_->minimum = {static_cast<int>(minimumSize.width), static_cast<int>(minimumSize.height)};
  impl_->view = std::make_unique<WebKitView>(configuration);
  // A window of the running application shows the application's menu bar.
  GApplication* app = g_application_get_default();
  impl_->window = app && GTK_IS_APPLICATION(app) ? gtk_application_window_new(GTK_APPLICATION(app))
                                                 : gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(impl_->window);
  gtk_window_set_default_size(GTK_WINDOW(impl_->window), static_cast<int>(contentSize.width),
                              static_cast<int>(contentSize.height));
  GdkGeometry hints{};
  hints.min_width = static_cast<int>(minimumSize.width);
  hints.min_height = static_cast<int>(minimumSize.height);
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, GDK_HINT_MIN_SIZE);

  impl_->overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(impl_->overlay), impl_->view->widget());
  gtk_container_add(GTK_CONTAINER(impl_->window), impl_->overlay);
  impl_->strip = impl_->makeStrip();
  gtk_overlay_add_overlay(GTK_OVERLAY(impl_->overlay), impl_->strip);
  gtk_widget_show_all(impl_->overlay);

  impl_->css = gtk_css_provider_new();
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->window), GTK_STYLE_PROVIDER(impl_->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_signal_connect(impl_->window, "delete-event", G_CALLBACK(&Impl::onDelete), impl_.get());
  g_signal_connect(impl_->window, "window-state-event", G_CALLBACK(&Impl::onWindowState), impl_.get());
  g_signal_connect(impl_->window, "key-press-event", G_CALLBACK(&Impl::onKeyPress), impl_.get());
  // The callbacks hold a raw Impl pointer; the destructor resets settledSize before anything else
  // is torn down. Sizes are kept only with a key and defaults, and never in full screen.
  impl_->settledSize = std::make_unique<SettledSize>(
      impl_->window, [impl = impl_.get()] { return !impl->autosaveKey.empty() && impl->defaults && !impl->fullScreen; },
      [impl = impl_.get()](int width, int height) { impl->keepSize(width, height); });
  // No user data, so this handler is not tied to this Impl; any window's activation change is
  // reported to GtkDesktop.
  g_signal_connect(impl_->window, "notify::is-active",
                   G_CALLBACK(+[](GObject*, GParamSpec*, gpointer) { GtkDesktop::windowActivityChanged(); }), nullptr);
}

GtkWebWindow::~GtkWebWindow() {
  // Order matters: posted closures are disabled first, then SettledSize and the signal handlers
  // are removed, so destroying widgets below cannot call back into Impl. The view's widget leaves
  // the overlay before its WebKitView is freed.
  impl_->weak.invalidate();
  impl_->settledSize.reset();
  if (impl_->stripRegion) cairo_region_destroy(impl_->stripRegion);
  g_signal_handlers_disconnect_by_data(impl_->strip, impl_.get());
  if (impl_->findEntry) g_signal_handlers_disconnect_by_data(impl_->findEntry, impl_.get());
  impl_->noticeDelegate = nullptr;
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
void GtkWebWindow::present() {
  // A minimized window is brought back first, then raised and focused.
  if (GdkWindow* surface = gtk_widget_get_window(impl_->window))
    if (gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED) gtk_window_deiconify(GTK_WINDOW(impl_->window));
  gtk_window_present(GTK_WINDOW(impl_->window));
}

// Shows and raises without gtk_window_present's request for focus.
void GtkWebWindow::orderFront() {
  gtk_widget_show(impl_->window);
  if (GdkWindow* surface = gtk_widget_get_window(impl_->window)) gdk_window_raise(surface);
}

void GtkWebWindow::orderOut() { gtk_widget_hide(impl_->window); }
bool GtkWebWindow::isVisible() const { return gtk_widget_get_visible(impl_->window); }
bool GtkWebWindow::isActive() const { return gtk_window_is_active(GTK_WINDOW(impl_->window)); }
bool GtkWebWindow::isFullScreen() const { return impl_->fullScreen; }

// fullScreen changes only when onWindowState reports the window manager's change, not here.
void GtkWebWindow::toggleFullScreen() {
  if (impl_->fullScreen)
    gtk_window_unfullscreen(GTK_WINDOW(impl_->window));
  else
    gtk_window_fullscreen(GTK_WINDOW(impl_->window));
}

// Sets a placement policy; moveTo sets it back to none, so a later explicit move is not
// overridden.
void GtkWebWindow::center() { gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_CENTER); }

// What is kept per name is the size, which replaces the default one, and
// on X11 the position, where it still shows on a screen (elsewhere the
// window manager places windows). The default size, when nothing is kept,
// is fitted to the screen by the same rule as a kept one: at 2× the
// window manager's fit of it is not the person's size either.
void GtkWebWindow::setFrameAutosaveName(const std::string& name) {
  // The saved frame replaces the default size. Without one, the default size is used, and a
  // default of zero or less leaves the window alone.
  gtk_window_set_role(GTK_WINDOW(impl_->window), name.c_str());
  impl_->autosaveKey = "VeltraneWindowSize " + name;
  if (!impl_->defaults) return;
  GtkWindow* window = GTK_WINDOW(impl_->window);
  auto frame = parseSavedFrame(impl_->defaults->string(impl_->autosaveKey).value_or(""));
  if (!frame) {
    frame.emplace();
    gtk_window_get_default_size(window, &frame->width, &frame->height);
    if (frame->width <= 0 || frame->height <= 0) return;
  }
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkMonitor* monitor = nullptr;
  // The monitor is the one under the saved position when that is used, else the primary, else the
  // first.
  if (frame->position && isX11() && showsOnAScreen(display, *frame)) {
    gtk_window_move(window, frame->x, frame->y);
    monitor = gdk_display_get_monitor_at_point(display, frame->x, frame->y);
  }
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  int width = frame->width, height = frame->height;
  if (monitor) {
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // Cut to the work area but not below the minimum: a saved 3000×2000 on a 1920×1050 work area
    // with minimum 800×600 gives 1920×1050, which SettledSize is told of before the resize.
    if (width > area.width || height > area.height) {
      width = std::max(impl_->minimum.width, std::min(width, area.width));
      height = std::max(impl_->minimum.height, std::min(height, area.height));
      impl_->settledSize->ask(width, height);
    }
  }
  gtk_window_resize(window, width, height);
}

std::optional<GtkWebWindow::SavedFrame> GtkWebWindow::parseSavedFrame(const std::string& text) {
  SavedFrame frame;
  int used = 0;
  // Size must be two positive ints no larger than 100000, or nothing is returned.
  if (std::sscanf(text.c_str(), "%dx%d%n", &frame.width, &frame.height, &used) != 2) return std::nullopt;
  if (frame.width <= 0 || frame.height <= 0 || frame.width > 100000 || frame.height > 100000) return std::nullopt;
  std::string rest = text.substr(static_cast<size_t>(used));
  int x = 0, y = 0, end = 0;
  // Position is optional. It must start with a sign, be exactly two ints that use up the rest,
  // each within ±100000. "1200x800-5+40" gives x -5, y 40; "1200x800junk" keeps only the size.
  if (!rest.empty() && (rest[0] == '+' || rest[0] == '-') &&
      std::sscanf(rest.c_str(), "%d%d%n", &x, &y, &end) == 2 && static_cast<size_t>(end) == rest.size() &&
      std::abs(x) <= 100000 && std::abs(y) <= 100000) {
    frame.position = true;
    frame.x = x;
    frame.y = y;
  }
  return frame;
}

bool GtkWebWindow::showsOnAScreen(GdkDisplay* display, const SavedFrame& frame) {
  // Enough of its top (where the title bar is) on one screen to take hold of it.
  for (int i = 0; i < gdk_display_get_n_monitors(display); ++i) {
    GdkRectangle screen;
    gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &screen);
    int left = std::max(frame.x, screen.x), right = std::min(frame.x + frame.width, screen.x + screen.width);
    if (right - left >= 64 && frame.y >= screen.y && frame.y + 32 <= screen.y + screen.height) return true;
  }
  return false;
}

void GtkWebWindow::setTheme(bool dark, unsigned rgb) {
  // The text goes with the background, whatever the desktop's theme says:
  // a theme that is dark by name stays dark when asked for its light style.
  char css[160];
  // The colour is masked to 24 bits and printed as #rrggbb; the selector also reaches the cover by
  // its widget name.
  std::snprintf(css, sizeof css, "window, #veltrane-offline-cover { background-color: #%06x; color: %s; }",
                rgb & 0xFFFFFF, dark ? "#eeeeec" : "#2e3436");
  gtk_css_provider_load_from_data(impl_->css, css, -1, nullptr);
  // The cover is a separate overlay, so it is given the provider as well.
  if (impl_->cover)
    gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->cover), GTK_STYLE_PROVIDER(impl_->css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // Setting it, even to the value it has, makes GTK load the whole theme
  // again (some 30 ms, before the first window can show).
  GtkSettings* settings = gtk_widget_get_settings(impl_->window);
  gboolean current = FALSE;
  g_object_get(settings, "gtk-application-prefer-dark-theme", &current, nullptr);
  // Written only on a change, because of the reload cost noted above.
  if (static_cast<bool>(current) != dark) g_object_set(settings, "gtk-application-prefer-dark-theme", dark, nullptr);
}

void GtkWebWindow::followDesktopStyle() {
  // No colour of our own: the theme's background goes with the theme's text.
  // That is the chrome's (the menu bar, the bars and covers); the page's
  // view keeps the background a browser gives a page without one of its
  // own, which the page's default text is made for.
  gtk_css_provider_load_from_data(impl_->css, "", -1, nullptr);
}

void GtkWebWindow::setShowsMenuBar(bool shows) {
  // Applied at once; in full screen a wanted bar still waits for F10.
  impl_->menuBar = shows;
  impl_->applyMenuBar(false);
}

void GtkWebWindow::showOfflineCover(std::function<void()> onRetry) {
  // The callback is replaced even when the cover is already up; the cover itself is built only
  // once.
  impl_->onRetry = std::move(onRetry);
  if (impl_->cover) return;
  impl_->cover = impl_->makeCover();
  gtk_style_context_add_provider(gtk_widget_get_style_context(impl_->cover), GTK_STYLE_PROVIDER(impl_->css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_overlay_add_overlay(GTK_OVERLAY(impl_->overlay), impl_->cover);
  // The strip stays above the cover, so the window can still be moved.
  gtk_overlay_reorder_overlay(GTK_OVERLAY(impl_->overlay), impl_->strip, -1);
  gtk_widget_show_all(impl_->cover);
  // Return presses "Try again": the button takes the focus from the page
  // beneath, which the cover makes unusable anyway.
  if (impl_->retryButton) gtk_widget_grab_focus(impl_->retryButton);
}

void GtkWebWindow::hideOfflineCover() {
  if (!impl_->cover) return;
  // Destroying the cover removes it from the overlay; the retry callback is dropped with it.
  gtk_widget_destroy(impl_->cover);
  impl_->cover = nullptr;
  impl_->retryButton = nullptr;
  impl_->onRetry = nullptr;
}

bool GtkWebWindow::offlineCoverShown() const { return impl_->cover != nullptr; }

void GtkWebWindow::setDragStripHidden(bool hidden) {
  impl_->dragStripHidden = hidden;
  // Hiding the strip also makes dragStripCatches answer false.
  gtk_widget_set_visible(impl_->strip, !hidden);
}

void GtkWebWindow::setDragStrip(const DragStripShape& shape) {
  impl_->stripShape = shape;
  impl_->updateStripShape();
}

// Coordinates are floored to the view pixels of stripRegion. False when the strip is hidden or no
// shape was ever set.
bool GtkWebWindow::dragStripCatches(double x, double y) const {
  if (impl_->dragStripHidden || !gtk_widget_get_visible(impl_->strip) || !impl_->stripRegion) return false;
  return cairo_region_contains_point(impl_->stripRegion, static_cast<int>(std::floor(x)), static_cast<int>(std::floor(y)));
}

GtkWidget* GtkWebWindow::gtkWindow() const { return impl_->window; }

// Goes through delete-event, so the delegate may refuse; close below skips that question, tells
// the delegate and hides the window.
void GtkWebWindow::performClose() { gtk_window_close(GTK_WINDOW(impl_->window)); }

void GtkWebWindow::close() {
  if (impl_->delegate) impl_->delegate->windowWillClose();
  gtk_widget_hide(impl_->window);
}

void GtkWebWindow::miniaturize() { gtk_window_iconify(GTK_WINDOW(impl_->window)); }
void GtkWebWindow::toggleMaximized() { impl_->toggleMaximized(); }

Size GtkWebWindow::size() const {
  int width = 0, height = 0;
  gtk_window_get_size(GTK_WINDOW(impl_->window), &width, &height);
  return {static_cast<double>(width), static_cast<double>(height)};
}

void GtkWebWindow::resize(Size size) {
  // Each side is clamped to at least 1 pixel.
  gtk_window_resize(GTK_WINDOW(impl_->window), std::max(1, static_cast<int>(size.width)), std::max(1, static_cast<int>(size.height)));
}

void GtkWebWindow::moveTo(double x, double y) {
  // Clears any centring policy first, so this position holds.
  gtk_window_set_position(GTK_WINDOW(impl_->window), GTK_WIN_POS_NONE);
  gtk_window_move(GTK_WINDOW(impl_->window), static_cast<int>(x), static_cast<int>(y));
}

namespace {
ScreenArea areaOf(const GdkRectangle& r) {
  return {static_cast<double>(r.x), static_cast<double>(r.y), static_cast<double>(r.width), static_cast<double>(r.height)};
}
}  // namespace

// Full geometry of monitor 0, panels included.
std::optional<ScreenArea> GtkWebWindow::firstScreen() const {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  GdkMonitor* monitor = display ? gdk_display_get_monitor(display, 0) : nullptr;
  if (!monitor) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_geometry(monitor, &r);
  return areaOf(r);
}

std::optional<ScreenArea> GtkWebWindow::visibleScreenArea() const {
  GdkDisplay* display = gtk_widget_get_display(impl_->window);
  // The work area of the monitor holding the window; before it is realized, the primary; otherwise
  // monitor 0.
  GdkWindow* surface = gtk_widget_get_window(impl_->window);
  GdkMonitor* monitor = !display ? nullptr
                        : surface ? gdk_display_get_monitor_at_window(display, surface)
                                  : gdk_display_get_primary_monitor(display);
  if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle r;
  gdk_monitor_get_workarea(monitor, &r);
  return areaOf(r);
}

// The window manager keeps (width - base) : (height - base) at the aspect,
// which is the page's shape plus the title bar's fixed height.
void GtkWebWindow::setAspect(std::optional<double> ratio, double extraHeight) {
  // With the ratio 16/9 and extraHeight 37, a window 1280 wide keeps 720 pixels of page and is 757
  // high. A missing, zero, negative or non-finite ratio leaves only the minimum size, dropping any
  // earlier aspect.
  GdkGeometry hints{};
  hints.min_width = impl_->minimum.width;
  hints.min_height = impl_->minimum.height;
  auto mask = GDK_HINT_MIN_SIZE;
  if (ratio && *ratio > 0 && std::isfinite(*ratio)) {
    hints.base_width = 0;
    hints.base_height = static_cast<int>(std::lround(extraHeight));
    hints.min_aspect = hints.max_aspect = *ratio;
    mask = static_cast<GdkWindowHints>(mask | GDK_HINT_ASPECT | GDK_HINT_BASE_SIZE);
  }
  gtk_window_set_geometry_hints(GTK_WINDOW(impl_->window), nullptr, &hints, mask);
}

void GtkWebWindow::showFindBar() { impl_->showFindBar(); }
bool GtkWebWindow::findBarShown() const { return impl_->findBar && gtk_widget_get_visible(impl_->findBar); }

void GtkWebWindow::findAgain(bool backwards) {
  // Opens the find bar if needed, then searches again with whatever the field holds.
  if (!findBarShown()) impl_->showFindBar();
  impl_->find(backwards);
}

GtkWidget* GtkWebWindow::findField() const { return impl_->findEntry; }
bool GtkWebWindow::findNotFoundShown() const { return impl_->notFound && gtk_widget_get_visible(impl_->notFound); }

void GtkWebWindow::showDownloadNotice(const DownloadNoticeContent& content, DownloadNoticeDelegate* delegate) {
  // The delegate is replaced on each call. The title is escaped before it goes into markup, so its
  // characters show as text; the notice is placed before it is shown.
  if (!impl_->notice) impl_->makeNotice();
  impl_->noticeDelegate = delegate;
  g_autofree char* markup = g_markup_printf_escaped("<b>%s</b>", content.title.c_str());
  gtk_label_set_markup(GTK_LABEL(impl_->noticeTitle), markup);
  gtk_label_set_text(GTK_LABEL(impl_->noticeName), content.name.c_str());
  gtk_widget_set_tooltip_text(impl_->noticeName, content.tooltip.c_str());
  impl_->placeNotice();
  gtk_widget_show_all(impl_->notice);
  // Screen readers find what was saved under the notice's name.
  if (AtkObject* accessible = gtk_widget_get_accessible(impl_->notice))
    atk_object_set_name(accessible, (content.title + ": " + content.name).c_str());
}

void GtkWebWindow::hideDownloadNotice() {
  // Hides the notice but keeps it for the next showDownloadNotice.
  if (impl_->notice) gtk_widget_hide(impl_->notice);
  impl_->noticeDelegate = nullptr;
}

bool GtkWebWindow::downloadNoticeShown() const { return impl_->notice && gtk_widget_get_visible(impl_->notice); }
GtkWidget* GtkWebWindow::downloadNotice() const { return impl_->notice; }

void GtkWebWindow::runPanel(PanelKind kind, const std::string& message, const std::string& defaultText,
                            std::function<void(bool ok, std::string text)> done) {
  // An alert has OK only; confirm and prompt have OK and Cancel. Only a prompt gets an entry,
  // whose Enter activates the default OK.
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
  // Owned by the signal connection and freed by its destroy notify when the dialog goes.
  auto* waiting = new Waiting{std::move(done), entry};
  g_signal_connect_data(
      dialog, "response",
      G_CALLBACK(+[](GtkDialog* dialog, gint response, gpointer data) {
        auto* waiting = static_cast<Waiting*>(data);
        // The callback is moved out before the dialog is destroyed, so the destroy notify finds it
        // empty and does not answer a second time. The text is read first because the entry dies
        // with the dialog; any response other than OK counts as false.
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
  // Runs once per process. Every later call returns the first result, a failed start included.
  static const bool ready = [] {
    // The application registers on the session bus before its first window;
    // connecting to the bus (on GIO's own thread) goes on while the toolkit
    // starts, and the registration takes the connection made.
    g_bus_get(G_BUS_TYPE_SESSION, nullptr, [](GObject*, GAsyncResult* result, gpointer) {
      // Kept for the process, as the application keeps it too.
      static GDBusConnection* bus = g_bus_get_finish(result, nullptr);
      (void)bus;
    }, nullptr);
    return static_cast<bool>(gtk_init_check(nullptr, nullptr));
  }();
  return ready;
}

std::unique_ptr<WebWindow> GtkWebWindowFactory::makeWindow(const WebViewConfiguration& configuration,
                                                           Size contentSize, Size minimumSize) {
  // Each window shares the factory's Defaults for keeping sizes.
  return std::make_unique<GtkWebWindow>(configuration, contentSize, minimumSize, defaults_);
}

void GtkWebWindowFactory::setDownloadDelegate(DownloadDelegate* delegate) { WebKitView::setDownloadDelegate(delegate); }
void GtkWebWindowFactory::setSpellChecking(bool on) { WebKitView::setSpellChecking(on); }
bool GtkWebWindowFactory::spellChecking() const { return WebKitView::spellChecking(); }

}  // namespace veltrane::platform::linux_gtk
