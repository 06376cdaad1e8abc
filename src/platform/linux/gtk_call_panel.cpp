/*
 * Shows an incoming call as an undecorated, keep-above card window in the top right of the work
 * area, with an avatar, a name, a reason of up to two lines and three self-drawn buttons in a
 * GtkFixed. GtkCallPanel forwards to Impl. ready() builds the window on first use, so dismiss,
 * stopShake and the state queries do nothing or answer from defaults before any show. show lays
 * the card out from a CallCard and slides it in, and dismiss fades it out. One 16 ms timer steps
 * the slide, the fade and the answer icon's shake, and removes itself once nothing moves. Without
 * a compositor, the window is clipped to the card's rounded outline through X11.
 */
#include "platform/linux/gtk_call_panel.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/x11_window_shape.h"

namespace veltrane::platform::linux_gtk {
namespace {

constexpr double kPi = 3.14159265358979323846;
// A fixed line pitch, shared by the height reserved for the reason and its drawing, so both agree:
// one line takes 19.2, two take 38.4.
constexpr double kReasonLineHeight = 19.2;
constexpr int kButtonHeight = 36;
// Used for both the drawn card and the X11 shape mask, so the outline matches what is painted.
constexpr double kCornerRadius = 22;

struct Colour {
  double r, g, b, a = 1.0;
};
Colour rgb(int r, int g, int b, double a = 1.0) { return {r / 255.0, g / 255.0, b / 255.0, a}; }
void setColour(cairo_t* cr, Colour c) { cairo_set_source_rgba(cr, c.r, c.g, c.b, c.a); }

// The size is absolute, in pixels, so it does not depend on the font resolution setting.
PangoFontDescription* font(double pixels, PangoWeight weight) {
  PangoFontDescription* description = pango_font_description_from_string("Sans");
  pango_font_description_set_absolute_size(description, pixels * PANGO_SCALE);
  pango_font_description_set_weight(description, weight);
  return description;
}

// The card's fonts, made once each.
PangoFontDescription* nameFont() {
  // Each description is made on first call and kept for the whole process.
  static PangoFontDescription* f = font(16, PANGO_WEIGHT_HEAVY);
  return f;
}
PangoFontDescription* smallFont() {
  static PangoFontDescription* f = font(12, PANGO_WEIGHT_NORMAL);
  return f;
}
PangoFontDescription* reasonFont() {
  static PangoFontDescription* f = font(13.5, PANGO_WEIGHT_NORMAL);
  return f;
}
PangoFontDescription* titleFont() {
  static PangoFontDescription* f = font(13.5, PANGO_WEIGHT_BOLD);
  return f;
}
PangoFontDescription* initialFont() {
  static PangoFontDescription* f = font(24, PANGO_WEIGHT_BOLD);
  return f;
}

// A Pango context for measuring when nothing is on screen yet.
PangoContext* measuringContext() {
  // Lets sizes be measured before any widget is realised; the context is made once and kept.
  static PangoContext* context = [] {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* c = pango_font_map_create_context(map);
    pango_cairo_context_set_resolution(c, 96);
    return c;
  }();
  return context;
}

// The caller owns the returned layout; callers hold it in g_autoptr.
PangoLayout* textLayout(const std::string& text, PangoFontDescription* description) {
  PangoLayout* layout = pango_layout_new(measuringContext());
  pango_layout_set_font_description(layout, description);
  pango_layout_set_text(layout, text.c_str(), -1);
  return layout;
}

// The reason, word-wrapped into at most two lines of the given width, the
// last one cut with an ellipsis.
PangoLayout* reasonLayout(const std::string& reason, int width) {
  PangoLayout* layout = textLayout(reason, reasonFont());
  pango_layout_set_width(layout, width * PANGO_SCALE);
  pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
  pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
  // A negative height means at most two lines in Pango; the last one is ellipsized.
  pango_layout_set_height(layout, -2);
  return layout;
}

// The text starts at x 80, right of the 54-pixel avatar at x 14, and keeps a 14-pixel right
// margin.
int reasonWidth() { return GtkCallPanel::kWidth - 80 - 14; }

double reasonHeight(const std::string& reason) {
  if (reason.empty()) return 0;
  g_autoptr(PangoLayout) layout = reasonLayout(reason, reasonWidth());
  // The line count is capped at two: one line gives 19.2, two or more give 38.4.
  return std::min(pango_layout_get_line_count(layout), 2) * kReasonLineHeight;
}

void roundedRect(cairo_t* cr, double x, double y, double w, double h, double radius) {
  // The radius is clamped to half the smaller side, so a radius of half the height makes a pill.
  radius = std::min({radius, w / 2, h / 2});
  cairo_new_sub_path(cr);
  // Corners run clockwise from the top right; cairo joins the arcs with straight edges.
  cairo_arc(cr, x + w - radius, y + radius, radius, -kPi / 2, 0);
  cairo_arc(cr, x + w - radius, y + h - radius, radius, 0, kPi / 2);
  cairo_arc(cr, x + radius, y + h - radius, radius, kPi / 2, kPi);
  cairo_arc(cr, x + radius, y + radius, radius, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
}

using FontMetrics = std::unique_ptr<PangoFontMetrics, decltype(&pango_font_metrics_unref)>;
// The unique_ptr releases the metrics once the caller has read them.
FontMetrics metricsOf(PangoFontDescription* description) {
  return {pango_context_get_metrics(measuringContext(), description, nullptr), &pango_font_metrics_unref};
}
double ascent(PangoFontDescription* description) {
  return pango_font_metrics_get_ascent(metricsOf(description).get()) / double(PANGO_SCALE);
}
double descent(PangoFontDescription* description) {
  return pango_font_metrics_get_descent(metricsOf(description).get()) / double(PANGO_SCALE);
}

struct ButtonStyle {
  const char* action;
  const char* title;
  Colour fill;
  Colour ink;
  const char* icon;
  int iconSize;
};

// The order matters: Impl reaches silence as index 0 (Escape, markSilenced) and answer as index 2
// (the shake).
const std::array<ButtonStyle, 3>& buttonStyles() {
  static const std::array<ButtonStyle, 3> styles = {{
      {"silence", "Silence", rgb(31, 29, 30, 0.08), rgb(17, 24, 39), "notifications-disabled-symbolic", 13},
      {"decline", "Decline", rgb(255, 59, 48), rgb(255, 255, 255), "call-stop-symbolic", 13},
      {"answer", "Answer", rgb(52, 199, 89), rgb(255, 255, 255), "call-start-symbolic", 13},
  }};
  return styles;
}

// The handset's shake: degrees at the key times.
constexpr std::array<double, 12> kShakeAngles = {0, 17, -17, 17, -17, 13, -13, 8, -8, 3, -3, 0};
// Key times are fractions of the shake's length; the swing narrows towards 0.
constexpr std::array<double, 12> kShakeTimes = {0, 0.08, 0.16, 0.24, 0.32, 0.4, 0.48, 0.56, 0.64, 0.72, 0.8, 1};

// Quadratic ease in and out: 0.25 gives 0.125, and 0.75 gives 0.875.
double easeInOut(double t) { return t < 0.5 ? 2 * t * t : 1 - std::pow(-2 * t + 2, 2) / 2; }

// Finds the key span that holds progress and eases between its two angles, returning radians. At
// 0.12 the span is 0.08–0.16, the local t is 0.5 and eases to 0.5, and the angle is 17 + (−34 ×
// 0.5) = 0.
double shakeAngle(double progress) {
  for (size_t i = 1; i < kShakeTimes.size(); ++i) {
    if (progress <= kShakeTimes[i]) {
      double span = kShakeTimes[i] - kShakeTimes[i - 1];
      double t = easeInOut((progress - kShakeTimes[i - 1]) / span);
      return (kShakeAngles[i - 1] + (kShakeAngles[i] - kShakeAngles[i - 1]) * t) * kPi / 180;
    }
  }
  return 0;
}

// The slide-in's timing: a cubic Bézier through (0.2, 0.9) and (0.25, 1.0).
double slideCurve(double x) {
  auto bezier = [](double p1, double p2, double t) {
    double u = 1 - t;
    return 3 * u * u * t * p1 + 3 * u * t * t * p2 + t * t * t;
  };
  // Bisection finds the curve parameter t whose x equals the input: 30 halvings narrow it to about
  // 1e-9. The y of that t is the eased value, with end points 0 and 1; an input of 1 gives 1.
  double lo = 0, hi = 1, t = x;
  for (int i = 0; i < 30; ++i) {
    t = (lo + hi) / 2;
    if (bezier(0.2, 0.25, t) < x) lo = t; else hi = t;
  }
  return bezier(0.9, 1.0, t);
}

}  // namespace

struct GtkCallPanel::Impl {
  struct Button {
    const ButtonStyle* style;
    GtkWidget* widget = nullptr;
    // An owned pixbuf; it stays empty when the theme has no such icon.
    GObjectPtr<GdkPixbuf> icon;
    std::string title;
    // The button's place in card coordinates, used for layout and returned by buttonFrame.
    Rect frame;
  };

  Timing timing;
  GtkWidget* window = nullptr;
  GtkWidget* fixed = nullptr;
  GtkWidget* card = nullptr;
  std::array<Button, 3> buttons;
  std::function<void(const std::string&)> onChoice;

  CallCard call;
  bool hasCall = false;
  GObjectPtr<GdkPixbuf> face;
  // Matches the card with no reason: 81 + 36 + 14 = 131.
  int height = 131;
  // True from show until dismiss. It is already false while the fade runs.
  bool shown = false;
  // Counts every show. dismiss copies it to fadeGeneration, so the fade's end can tell whether a
  // show came in after it.
  unsigned long showing = 0;
  // The card's final frame; the slide ends there.
  Rect target;

  // Animations, stepped by a frame timer.
  enum class Motion { none, slide, fade } motion = Motion::none;
  gint64 motionStart = 0;
  unsigned long fadeGeneration = 0;
  gint64 shakeStart = 0;
  bool shakeRunning = false;
  // The timer's source id, 0 when no timer runs; startTicker adds a timer only when this is 0.
  guint ticker = 0;
  gulong monitorsChanged = 0;
  gulong compositedChanged = 0;

  bool built = false;

  // The window is made on first use, once GTK is up.
  Impl& ready() {
    // built is set before build runs, so build runs once.
    if (!built) {
      built = true;
      build();
    }
    return *this;
  }

  // An unknown action falls back to the silence button.
  Button& button(const std::string& action) {
    for (auto& b : buttons)
      if (action == b.style->action) return b;
    return buttons[0];
  }

  void build() {
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    // Impl holds its own reference; the destructor destroys the window and then drops that
    // reference.
    g_object_ref_sink(window);
    GtkWindow* w = GTK_WINDOW(window);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    // It never takes the focus when it appears, but it is a window the
    // person can switch to (Alt+Tab, the window list) and work with the
    // keyboard: Tab between the buttons, Space to press one, Escape to
    // silence.
    gtk_window_set_focus_on_map(w, FALSE);
    // Above other windows and on every workspace.
    gtk_window_set_keep_above(w, TRUE);
    gtk_window_stick(w);
    gtk_window_set_title(w, "Veltrane call");
    // The role lets GtkAttention leave this window out when it sets urgency hints.
    gtk_window_set_role(w, kRole);
    g_signal_connect(window, "key-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventKey* key, gpointer data) -> gboolean {
                       auto* self = static_cast<Impl*>(data);
                       // Escape with a modifier is passed on. Plain Escape is always consumed, but
                       // it picks silence only while that button is enabled.
                       if (key->keyval != GDK_KEY_Escape || (key->state & gtk_accelerator_get_default_mod_mask()))
                         return FALSE;
                       if (gtk_widget_get_sensitive(self->buttons[0].widget) && self->onChoice)
                         self->onChoice(self->buttons[0].style->action);
                       return TRUE;
                     }),
                     this);
    // Switched to, it starts on its first button, so Space works at once.
    g_signal_connect(window, "focus-in-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                       // Moves focus to the first focusable child when nothing in the window has
                       // focus yet.
                       if (!gtk_window_get_focus(GTK_WINDOW(w))) gtk_widget_child_focus(w, GTK_DIR_TAB_FORWARD);
                       return FALSE;
                     }),
                     nullptr);
    // The window paints its own background. With an RGBA visual, the cleared corners show what is
    // behind the window.
    gtk_widget_set_app_paintable(window, TRUE);
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(window)))
      gtk_widget_set_visual(window, visual);
    // Closing it from outside only hides it; it is made once and reused.
    g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    // Without a compositor the transparent corners would show black: the
    // window itself takes the card's rounded shape then.
    g_signal_connect(window, "size-allocate", G_CALLBACK(+[](GtkWidget*, GdkRectangle*, gpointer data) {
                       static_cast<Impl*>(data)->updateShape();
                     }),
                     this);
    // The handler ids are kept so the destructor can disconnect from the screen.
    compositedChanged = g_signal_connect(gtk_widget_get_screen(window), "composited-changed",
                     G_CALLBACK(+[](GdkScreen*, gpointer data) {
                       auto* self = static_cast<Impl*>(data);
                       self->updateShape();
                       gtk_widget_queue_draw(self->window);
                     }),
                     this);

    // The GtkFixed places children at absolute positions. The card goes in first, so the buttons
    // sit over it.
    fixed = gtk_fixed_new();
    gtk_container_add(GTK_CONTAINER(window), fixed);
    card = gtk_drawing_area_new();
    gtk_widget_set_size_request(card, kWidth, height);
    gtk_fixed_put(GTK_FIXED(fixed), card, 0, 0);
    g_signal_connect(card, "draw", G_CALLBACK(+[](GtkWidget*, cairo_t* cr, gpointer data) -> gboolean {
                       static_cast<Impl*>(data)->drawCard(cr);
                       return FALSE;
                     }),
                     this);
    // The accessible name, the caller and the reason, is set in update.
    AtkObject* cardAccessible = gtk_widget_get_accessible(card);
    atk_object_set_role(cardAccessible, ATK_ROLE_PANEL);

    for (size_t i = 0; i < buttons.size(); ++i) {
      Button& b = buttons[i];
      // Styles are taken by index, so buttons[i] matches buttonStyles()[i].
      b.style = &buttonStyles()[i];
      b.title = b.style->title;
      b.widget = gtk_button_new_with_label(b.title.c_str());
      gtk_widget_set_app_paintable(b.widget, TRUE);
      // The widget keeps a pointer to its Button. The array lives in the heap-held Impl, so the
      // pointer stays put.
      g_object_set_data(G_OBJECT(b.widget), "veltrane-button", &b);
      g_signal_connect(b.widget, "draw", G_CALLBACK(+[](GtkWidget* widget, cairo_t* cr, gpointer data) -> gboolean {
                         auto* self = static_cast<Impl*>(data);
                         self->drawButton(*static_cast<Button*>(g_object_get_data(G_OBJECT(widget), "veltrane-button")),
                                          widget, cr);
                         // Returning TRUE stops the emission, so GTK's own button drawing does not
                         // paint over drawButton.
                         return TRUE;
                       }),
                       this);
      g_signal_connect(b.widget, "clicked", G_CALLBACK(+[](GtkButton* widget, gpointer data) {
                         auto* self = static_cast<Impl*>(data);
                         auto* button = static_cast<Button*>(g_object_get_data(G_OBJECT(widget), "veltrane-button"));
                         if (self->onChoice) self->onChoice(button->style->action);
                       }),
                       this);
      AtkObject* accessible = gtk_widget_get_accessible(b.widget);
      atk_object_set_name(accessible, b.title.c_str());
      // Gives ids such as "call.silence".
      atk_object_set_accessible_id(accessible, (std::string("call.") + b.style->action).c_str());
      // Adopts the new reference from loadIcon; with no icon the button shows only its title.
      b.icon = GObjectPtr<GdkPixbuf>::adopt(loadIcon(*b.style));
      gtk_fixed_put(GTK_FIXED(fixed), b.widget, 0, 0);
    }
    // Only the children are shown here; show maps the window.
    gtk_widget_show_all(fixed);

    monitorsChanged = g_signal_connect(gtk_widget_get_screen(window), "monitors-changed",
                                       G_CALLBACK(+[](GdkScreen*, gpointer data) {
                                         static_cast<Impl*>(data)->screensChanged();
                                       }),
                                       this);
  }

  // The symbolic icon is recoloured in the button's ink at a forced 13 pixels.
  static GdkPixbuf* loadIcon(const ButtonStyle& style) {
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    g_autoptr(GtkIconInfo) info =
        gtk_icon_theme_lookup_icon(theme, style.icon, style.iconSize, GTK_ICON_LOOKUP_FORCE_SIZE);
    if (!info) return nullptr;
    GdkRGBA ink = {style.ink.r, style.ink.g, style.ink.b, style.ink.a};
    return gtk_icon_info_load_symbolic(info, &ink, nullptr, nullptr, nullptr, nullptr, nullptr);
  }

  ~Impl() {
    // The timer is removed first, so no tick runs on a freed Impl.
    if (ticker) g_source_remove(ticker);
    if (!built) return;
    if (monitorsChanged) g_signal_handler_disconnect(gtk_widget_get_screen(window), monitorsChanged);
    if (compositedChanged) g_signal_handler_disconnect(gtk_widget_get_screen(window), compositedChanged);
    gtk_widget_destroy(window);
    g_object_unref(window);
  }

  // Layout.
  static int silenceWidth(const Button& b) {
    g_autoptr(PangoLayout) layout = textLayout(b.title, titleFont());
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    // With a 13-pixel icon and a 60-pixel title: 13 + 14 + 6 + 60 + 14 = 107. Without an icon: 20
    // + 60 + 14 = 94.
    int iconPart = b.icon ? gdk_pixbuf_get_width(b.icon.get()) + 14 + 6 : 20;
    return static_cast<int>(std::ceil(iconPart + tw + 14));
  }

  void layoutButtons(int top) {
    int silence = silenceWidth(buttons[0]);
    // Decline and answer share what is left after the 14-pixel margins, the silence width and two
    // 8-pixel gaps, floored. Answer sits flush against the right margin.
    int other = static_cast<int>(std::floor((kWidth - 28 - silence - 16) * 0.5));
    buttons[0].frame = {14, top, silence, kButtonHeight};
    buttons[1].frame = {14 + silence + 8, top, other, kButtonHeight};
    buttons[2].frame = {kWidth - 14 - other, top, other, kButtonHeight};
    for (auto& b : buttons) {
      gtk_widget_set_size_request(b.widget, b.frame.width, b.frame.height);
      gtk_fixed_move(GTK_FIXED(fixed), b.widget, b.frame.x, b.frame.y);
    }
  }

  void setTitle(Button& b, const std::string& title) {
    // Skips the relabel and redraw when the title is unchanged.
    if (b.title == title) return;
    b.title = title;
    gtk_button_set_label(GTK_BUTTON(b.widget), title.c_str());
    atk_object_set_name(gtk_widget_get_accessible(b.widget), title.c_str());
    gtk_widget_queue_draw(b.widget);
  }

  // Refreshes everything from the card and returns the card height it needs.
  int update(const CallCard& next, bool silenced) {
    call = next;
    hasCall = true;
    face = {};
    if (call.facePng) {
      g_autoptr(GdkPixbufLoader) loader = gdk_pixbuf_loader_new();
      bool loaded = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(call.facePng->data()),
                                            call.facePng->size(), nullptr);
      // Closes the loader even after a failed write; the face is used only if both steps succeed.
      loaded = gdk_pixbuf_loader_close(loader, nullptr) && loaded;
      if (loaded && gdk_pixbuf_loader_get_pixbuf(loader))
        face = GObjectPtr<GdkPixbuf>::adopt(
            gdk_pixbuf_scale_simple(gdk_pixbuf_loader_get_pixbuf(loader), 54, 54, GDK_INTERP_HYPER));
    }
    // When the face is missing or does not decode, drawAvatar draws the coloured initial instead.
    setTitle(buttons[0], silenced ? "Silenced" : "Silence");
    // A silenced call disables the silence button, which also turns Escape into a no-op.
    gtk_widget_set_sensitive(buttons[0].widget, !silenced);
    std::string label = call.workerName + (call.reason.empty() ? " is calling" : " is calling: " + call.reason);
    atk_object_set_name(gtk_widget_get_accessible(card), label.c_str());
    int top = buttonsTop(call.reason);
    layoutButtons(top);
    // With no reason: 81 + 36 + 14 = 131.
    int needed = static_cast<int>(std::ceil(top + kButtonHeight + 14.0));
    gtk_widget_set_size_request(card, kWidth, needed);
    gtk_widget_queue_draw(card);
    return needed;
  }

  static Rect workArea() {
    GdkDisplay* display = gdk_display_get_default();
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
    // When there is no display or monitor, a fixed 1440×875 area at the origin stands in.
    if (!monitor) return {0, 0, 1440, 875};
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    return {area.x, area.y, area.width, area.height};
  }

  void place(Rect frame) {
    // Both are requests to the window manager.
    gtk_window_resize(GTK_WINDOW(window), frame.width, frame.height);
    gtk_window_move(GTK_WINDOW(window), frame.x, frame.y);
  }

  void show(const CallCard& next, bool silenced) {
    height = update(next, silenced);
    target = placement(workArea(), height);
    // Counted even when the panel is already up, so a fade in progress can tell it was shown
    // again.
    ++showing;
    // A panel already up just moves to the new place, with no new slide.
    if (shown) {
      place(target);
      return;
    }
    shown = true;
    gboolean animations = TRUE;
    // The same setting that GtkAttention::reduceMotion reads.
    g_object_get(gtk_settings_get_default(), "gtk-enable-animations", &animations, nullptr);
    if (!animations) {
      motion = Motion::none;
      place(target);
      gtk_widget_set_opacity(window, 1);
      gtk_widget_show(window);
      return;
    }
    // Starts 1.15 times its width to the right and fully transparent, so the whole card begins
    // past its final place.
    int offset = static_cast<int>(std::lround(1.15 * target.width));
    place({target.x + offset, target.y, target.width, target.height});
    gtk_widget_set_opacity(window, 0);
    gtk_widget_show(window);
    motion = Motion::slide;
    motionStart = g_get_monotonic_time();
    startTicker();
  }

  void dismiss() {
    // The window stays mapped while it fades; tick hides it at the end.
    if (!shown) return;
    shown = false;
    stopShake();
    // Records which show this fade ends.
    fadeGeneration = showing;
    motion = Motion::fade;
    motionStart = g_get_monotonic_time();
    startTicker();
  }

  void screensChanged() {
    if (!shown) return;
    target = placement(workArea(), height);
    // During a slide, the next tick already heads for the new target.
    if (motion != Motion::slide) place(target);
  }

  void shake() {
    // The shake rotates the answer icon, so it does not start without one.
    if (!buttons[2].icon) return;
    shakeRunning = true;
    shakeStart = g_get_monotonic_time();
    startTicker();
  }

  void stopShake() {
    shakeRunning = false;
    gtk_widget_queue_draw(buttons[2].widget);
  }

  void startTicker() {
    // One timer at about 60 frames a second serves the slide, the fade and the shake.
    if (!ticker) ticker = g_timeout_add(16, &Impl::tick, this);
  }

  static gboolean tick(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    gint64 now = g_get_monotonic_time();
    if (self->motion == Motion::slide) {
      double progress = std::min(1.0, (now - self->motionStart) / (self->timing.slideSeconds * 1e6));
      double eased = slideCurve(progress);
      // The offset shrinks from 1.15 times the width to 0 as eased goes from 0 to 1.
      int offset = static_cast<int>(std::lround(1.15 * self->target.width * (1 - eased)));
      self->place({self->target.x + offset, self->target.y, self->target.width, self->target.height});
      gtk_widget_set_opacity(self->window, std::min(1.0, eased));
      if (progress >= 1) self->motion = Motion::none;
    } else if (self->motion == Motion::fade) {
      double progress = std::min(1.0, (now - self->motionStart) / (self->timing.fadeSeconds * 1e6));
      // Opacity falls linearly from 1 to 0 over fadeSeconds.
      gtk_widget_set_opacity(self->window, 1 - progress);
      if (progress >= 1) {
        self->motion = Motion::none;
        // A show during the fade keeps the panel.
        if (self->showing == self->fadeGeneration && !self->shown)
          gtk_widget_hide(self->window);
        else
          self->revealAtTarget();
      }
    }
    if (self->shakeRunning) {
      // After the shake ends, one last redraw draws the icon upright.
      if (now - self->shakeStart >= self->timing.shakeSeconds * 1e6) self->shakeRunning = false;
      gtk_widget_queue_draw(self->buttons[2].widget);
    }
    if (self->motion != Motion::none || self->shakeRunning) return G_SOURCE_CONTINUE;
    // Cleared so that startTicker can add a new timer later.
    self->ticker = 0;
    return G_SOURCE_REMOVE;
  }

  void revealAtTarget() {
    place(target);
    gtk_widget_set_opacity(window, 1);
  }

  bool composited() const { return gdk_screen_is_composited(gtk_widget_get_screen(window)); }

  // With a compositor, a null region removes any outline. Without one, a 1-bit mask of the rounded
  // card becomes the window's X11 shape. Nothing happens before the window is realised or while it
  // is only 1 pixel wide or tall.
  void updateShape() {
    if (composited()) {
      setX11WindowOutline(gtk_widget_get_window(window), nullptr);
      return;
    }
    int width = gtk_widget_get_allocated_width(window), windowHeight = gtk_widget_get_allocated_height(window);
    if (!gtk_widget_get_realized(window) || width <= 1 || windowHeight <= 1) return;
    std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> mask(
        cairo_image_surface_create(CAIRO_FORMAT_A1, width, windowHeight), &cairo_surface_destroy);
    {
      std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(mask.get()), &cairo_destroy);
      roundedRect(cr.get(), 0, 0, width, windowHeight, kCornerRadius);
      cairo_fill(cr.get());
    }
    std::unique_ptr<cairo_region_t, decltype(&cairo_region_destroy)> region(
        gdk_cairo_region_create_from_surface(mask.get()), &cairo_region_destroy);
    setX11WindowOutline(gtk_widget_get_window(window), region.get());
  }

  // Drawing.
  void drawCard(cairo_t* cr) {
    int width = gtk_widget_get_allocated_width(card);
    int cardHeight = gtk_widget_get_allocated_height(card);
    cairo_save(cr);
    // SOURCE writes transparent pixels outright, clearing the corners outside the rounded card.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
    // The 0.25 inset keeps the 0.5-wide edge stroke inside the window.
    roundedRect(cr, 0.25, 0.25, width - 0.5, cardHeight - 0.5, kCornerRadius);
    // Translucent only where a compositor blends it with what is behind.
    setColour(cr, rgb(248, 248, 251, composited() ? 0.88 : 1));
    cairo_fill_preserve(cr);
    cairo_set_source_rgba(cr, 0, 0, 0, 0.14);
    cairo_set_line_width(cr, 0.5);
    cairo_stroke(cr);
    // Before the first call, only the empty card is drawn.
    if (!hasCall) return;

    drawAvatar(cr);

    g_autoptr(PangoLayout) small = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(small, smallFont());
    pango_layout_set_text(small, "Veltrane call", -1);
    PangoRectangle logical;
    pango_layout_get_extents(small, nullptr, &logical);
    int w = static_cast<int>(std::ceil(logical.width / double(PANGO_SCALE)));
    setColour(cr, rgb(91, 99, 112));
    // Right-aligned 14 pixels from the edge, with the layout's baseline at y 31.
    cairo_move_to(cr, width - 14 - w, 31 - pango_layout_get_baseline(small) / double(PANGO_SCALE));
    pango_cairo_show_layout(cr, small);

    g_autoptr(PangoLayout) name = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(name, nameFont());
    pango_layout_set_text(name, call.workerName.c_str(), -1);
    // The name leaves room for the caption plus an 8-pixel gap; the width never goes below 0.
    pango_layout_set_width(name, std::max(0, width - 80 - 14 - w - 8) * PANGO_SCALE);
    pango_layout_set_ellipsize(name, PANGO_ELLIPSIZE_END);
    pango_layout_set_single_paragraph_mode(name, TRUE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    // The name shares the caption's baseline at y 31.
    cairo_move_to(cr, 80, 31 - pango_layout_get_baseline(name) / double(PANGO_SCALE));
    pango_cairo_show_layout(cr, name);

    if (call.reason.empty()) return;
    g_autoptr(PangoLayout) reason = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(reason, reasonFont());
    pango_layout_set_text(reason, call.reason.c_str(), -1);
    pango_layout_set_width(reason, (width - 80 - 14) * PANGO_SCALE);
    pango_layout_set_wrap(reason, PANGO_WRAP_WORD_CHAR);
    pango_layout_set_ellipsize(reason, PANGO_ELLIPSIZE_END);
    pango_layout_set_height(reason, -2);
    setColour(cr, rgb(31, 41, 55));
    double a = ascent(reasonFont()), d = descent(reasonFont());
    // Each line is centred in its 19.2 box. With an ascent plus descent of 16, top is 37.4 and the
    // first baseline is 37.4 + 1.6 + ascent = 39 + ascent, so glyph tops start at y 39.
    double top = 39 - (kReasonLineHeight - (a + d)) / 2;
    g_autoptr(PangoLayoutIter) iter = pango_layout_get_iter(reason);
    int line = 0;
    do {
      double baseline = top + line * kReasonLineHeight + (kReasonLineHeight - (a + d)) / 2 + a;
      cairo_move_to(cr, 80, baseline);
      pango_cairo_show_layout_line(cr, pango_layout_iter_get_line_readonly(iter));
      ++line;
    } while (line < 2 && pango_layout_iter_next_line(iter));
  }

  void drawAvatar(cairo_t* cr) {
    const double x = 14, y = 14, size = 54;
    // The decoded face was already scaled to 54×54 in update.
    if (face) {
      cairo_save(cr);
      gdk_cairo_set_source_pixbuf(cr, face.get(), x, y);
      cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_BEST);
      cairo_rectangle(cr, x, y, size, size);
      cairo_fill(cr);
      cairo_restore(cr);
      return;
    }
    roundedRect(cr, x, y, size, size, size / 4);
    // The colour is unpacked as 0xRRGGBB, with a fixed default when the call gives none.
    unsigned colour = call.workerColor.value_or(0x6366F1);
    cairo_set_source_rgb(cr, ((colour >> 16) & 0xFF) / 255.0, ((colour >> 8) & 0xFF) / 255.0, (colour & 0xFF) / 255.0);
    cairo_fill(cr);
    std::string initial;
    // An empty or invalid UTF-8 name leaves the initial empty, so only the coloured square shows.
    if (!call.workerName.empty() && g_utf8_validate(call.workerName.c_str(), -1, nullptr)) {
      g_autofree gchar* first = g_utf8_substring(call.workerName.c_str(), 0, 1);
      g_autofree gchar* upper = g_utf8_strup(first, -1);
      initial = upper;
    }
    g_autoptr(PangoLayout) layout = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(layout, initialFont());
    pango_layout_set_text(layout, initial.c_str(), -1);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(layout, &tw, &th);
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, x + size / 2 - tw / 2.0, y + size / 2 - th / 2.0);
    pango_cairo_show_layout(cr, layout);
  }

  void drawButton(const Button& b, GtkWidget* widget, cairo_t* cr) {
    int width = gtk_widget_get_allocated_width(widget);
    int height = gtk_widget_get_allocated_height(widget);
    // A pill: the radius is half the height.
    roundedRect(cr, 0, 0, width, height, height / 2.0);
    setColour(cr, b.style->fill);
    cairo_fill_preserve(cr);
    bool pressed = (gtk_widget_get_state_flags(widget) & GTK_STATE_FLAG_ACTIVE) != 0;
    // Pressing lays 12% black over the fill.
    if (pressed) {
      cairo_set_source_rgba(cr, 0, 0, 0, 0.12);
      cairo_fill_preserve(cr);
    }
    // Drops the path so the text does not extend it.
    cairo_new_path(cr);
    g_autoptr(PangoLayout) title = pango_cairo_create_layout(cr);
    pango_layout_set_font_description(title, titleFont());
    pango_layout_set_text(title, b.title.c_str(), -1);
    int tw = 0, th = 0;
    pango_layout_get_pixel_size(title, &tw, &th);
    int iw = b.icon ? gdk_pixbuf_get_width(b.icon.get()) : 0, ih = b.icon ? gdk_pixbuf_get_height(b.icon.get()) : 0;
    // The icon, the 6-pixel gap and the title are centred as one group: width 107, icon 13 and
    // title 60 give x0 = round(28 / 2) = 14.
    double x0 = std::round((width - iw - 6 - tw) * 0.5);
    if (b.icon) {
      double ix = x0, iy = std::round((height - ih) * 0.5);
      cairo_save(cr);
      // Only the answer icon rotates, about its own centre.
      if (&b == &buttons[2] && shakeRunning) {
        double progress = std::min(1.0, (g_get_monotonic_time() - shakeStart) / (timing.shakeSeconds * 1e6));
        cairo_translate(cr, ix + iw / 2.0, iy + ih / 2.0);
        cairo_rotate(cr, shakeAngle(progress));
        cairo_translate(cr, -(ix + iw / 2.0), -(iy + ih / 2.0));
      }
      gdk_cairo_set_source_pixbuf(cr, b.icon.get(), ix, iy);
      cairo_paint(cr);
      cairo_restore(cr);
    }
    setColour(cr, b.style->ink);
    // Pango places from the layout's top, so this centres the title box vertically.
    cairo_move_to(cr, x0 + iw + 6, std::round((height - th) * 0.5));
    pango_cairo_show_layout(cr, title);
    // The keyboard's place: a ring in the button's ink, inside its edge.
    if (gtk_widget_has_visible_focus(widget)) {
      // A 2-pixel ring inset by 2, following the pill shape.
      roundedRect(cr, 2, 2, width - 4, height - 4, (height - 4) / 2.0);
      setColour(cr, b.style->ink);
      cairo_set_line_width(cr, 2);
      cairo_stroke(cr);
    }
  }
};

GtkCallPanel::GtkCallPanel(Timing timing) : impl_(std::make_unique<Impl>()) { impl_->timing = timing; }

GtkCallPanel::~GtkCallPanel() = default;

void GtkCallPanel::onChoice(std::function<void(const std::string&)> handler) { impl_->onChoice = std::move(handler); }
void GtkCallPanel::show(const CallCard& card, bool silenced) { impl_->ready().show(card, silenced); }
void GtkCallPanel::dismiss() {
  // Does nothing before any show, without building the window.
  if (impl_->built) impl_->dismiss();
}
bool GtkCallPanel::shown() const { return impl_->shown; }

void GtkCallPanel::markSilenced() {
  auto& silence = impl_->ready().buttons[0];
  impl_->setTitle(silence, "Silenced");
  gtk_widget_set_sensitive(silence.widget, FALSE);
  // Lays the buttons out again at the same top, since "Silenced" is a different width from
  // "Silence".
  impl_->layoutButtons(silence.frame.y);
}

void GtkCallPanel::shake() { impl_->ready().shake(); }
void GtkCallPanel::stopShake() {
  if (impl_->built) impl_->stopShake();
}

int GtkCallPanel::buttonsTop(const std::string& reason) {
  // Without a reason the buttons start at 81. With one line h = 20, max(45, 54) + 27 = 81. With
  // two lines h = 39, max(64, 54) + 27 = 91.
  if (reason.empty()) return 81;
  int h = static_cast<int>(std::ceil(reasonHeight(reason)));
  if (h <= 0) return 81;
  return std::max(h + 3 + 22, 54) + 14 + 13;
}

int GtkCallPanel::cardHeight(const std::string& reason) {
  // 81 gives 131 and 91 gives 141, the same sum as update.
  return static_cast<int>(std::ceil(buttonsTop(reason) + kButtonHeight + 14.0));
}

GtkCallPanel::Rect GtkCallPanel::placement(Rect area, int height) {
  // The card's right edge sits 14 pixels inside the work area's right edge, 12 pixels below its
  // top.
  return {area.x + area.width - 14 - kWidth, area.y + 12, kWidth, height};
}

// Asking for the window builds it.
void* GtkCallPanel::window() const { return impl_->ready().window; }

GtkCallPanel::Rect GtkCallPanel::buttonFrame(const std::string& action) const {
  return impl_->ready().button(action).frame;
}

std::string GtkCallPanel::buttonTitle(const std::string& action) const { return impl_->ready().button(action).title; }

bool GtkCallPanel::buttonEnabled(const std::string& action) const {
  return gtk_widget_get_sensitive(impl_->ready().button(action).widget);
}

bool GtkCallPanel::shaking() const { return impl_->shakeRunning; }

// True before the window is built or once it is hidden; it is still false while the fade runs.
bool GtkCallPanel::orderedOut() const { return !impl_->built || !gtk_widget_get_visible(impl_->window); }

}  // namespace veltrane::platform::linux_gtk
