#include "platform/linux/gtk_form_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string_view>

#include "platform/linux/gobject_ptr.h"
#include "platform/linux/settled_size.h"

namespace veltrane::platform::linux_gtk {

// What was drawn for one node: its widgets and, for a group, its children's.
struct GtkFormWindow::Built {
  FormNode node;                // as drawn, without its children
  GtkWidget* widget = nullptr;  // what sits in the parent
  GtkWidget* inner = nullptr;   // the widget that shows the node's values (a signed label sits in a box)
  GtkWidget* header = nullptr;  // a section's title; a field's label
  uint64_t id = 0;              // never given twice in a window
  std::vector<std::unique_ptr<Built>> children;
};

namespace {

using Type = FormNode::Type;

// The handlers of a node live with its widget; a later content replaces them.
void attach(GtkWidget* widget, const FormNode& node) {
  auto* copy = new FormNode(node);
  copy->children.clear();
  g_object_set_data_full(G_OBJECT(widget), "veltrane-node", copy, [](gpointer p) { delete static_cast<FormNode*>(p); });
}

FormNode* nodeOf(gpointer widget) { return static_cast<FormNode*>(g_object_get_data(G_OBJECT(widget), "veltrane-node")); }

// An error text is drawn in the window's error colour (errorStyle), which
// keeps its contrast with the window's background in a dark theme as in a
// light one.
void styleLabel(GtkWidget* label, const FormNode& node, GtkCssProvider* errorStyle) {
  auto* style = gtk_widget_get_style_context(label);
  bool note = node.secondary && !node.error;
  if (note) {
    gtk_style_context_add_class(style, "dim-label");
    g_autoptr(PangoAttrList) attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_SMALL));
    gtk_label_set_attributes(GTK_LABEL(label), attrs);
  } else {
    gtk_style_context_remove_class(style, "dim-label");
    gtk_label_set_attributes(GTK_LABEL(label), nullptr);
  }
  if (node.error) {
    gtk_style_context_add_class(style, "error");
    gtk_style_context_add_provider(style, GTK_STYLE_PROVIDER(errorStyle), GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  } else {
    gtk_style_context_remove_class(style, "error");
    gtk_style_context_remove_provider(style, GTK_STYLE_PROVIDER(errorStyle));
  }
}

// The relative luminance of a colour and the contrast of two, as the web's
// accessibility guidelines define them; 4.5:1 is what they ask of text.
double luminance(const GdkRGBA& colour) {
  auto linear = [](double c) { return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4); };
  return 0.2126 * linear(colour.red) + 0.7152 * linear(colour.green) + 0.0722 * linear(colour.blue);
}

double contrast(const GdkRGBA& a, const GdkRGBA& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

constexpr double kTextContrast = 4.5;

// The theme's error colour, made lighter on a dark background or darker on
// a light one until its text reads at kTextContrast at least; as it is
// where it does already. In whole steps of 1/255, as it is drawn.
GdkRGBA readableOn(const GdkRGBA& background, GdkRGBA colour) {
  colour.alpha = 1;
  const GdkRGBA white{1, 1, 1, 1}, black{0, 0, 0, 1};
  double target = contrast(white, background) > contrast(black, background) ? 1.0 : 0.0;
  auto step = [](double c, double to) {
    int v = int(std::lround(c * 255));
    v += to > c ? 1 : -1;
    return std::clamp(v, 0, 255) / 255.0;
  };
  for (int i = 0; i < 255 && contrast(colour, background) < kTextContrast; ++i) {
    colour.red = step(colour.red, target);
    colour.green = step(colour.green, target);
    colour.blue = step(colour.blue, target);
  }
  return colour;
}

// A wheel turned while the pointer passes over a choice must not change it
// (these choices decide what an agent may do): the event goes on to the
// scrolled window instead, and the choice changes only when opened or used
// with the keyboard.
gboolean passScrollOn(GtkWidget* widget, GdkEvent*, gpointer) {
  g_signal_stop_emission_by_name(widget, "scroll-event");
  return FALSE;
}

// Ties a control to the label that names it, for screen readers (labelled
// by, label for) and for the label's mnemonic.
void tieLabel(GtkWidget* label, GtkWidget* control) {
  gtk_label_set_mnemonic_widget(GTK_LABEL(label), control);
  AtkObject* named = gtk_widget_get_accessible(control);
  AtkObject* naming = gtk_widget_get_accessible(label);
  if (!named || !naming) return;
  auto relate = [](AtkObject* from, AtkRelationType type, AtkObject* to) {
    auto relations = GObjectPtr<AtkRelationSet>::adopt(atk_object_ref_relation_set(from));
    if (!atk_relation_set_contains_target(relations.get(), type, to)) atk_object_add_relationship(from, type, to);
  };
  relate(named, ATK_RELATION_LABELLED_BY, naming);
  relate(naming, ATK_RELATION_LABEL_FOR, named);
  // A text field has no name of its own (its prompt is only a description,
  // and gone once something is typed): its label's text is its name.
  if (GTK_IS_ENTRY(control)) {
    const char* text = gtk_label_get_text(GTK_LABEL(label));
    const char* name = atk_object_get_name(named);
    if (!name || std::string_view(name) != text) atk_object_set_name(named, text);
  }
}

// The widget of a built node that takes input, if any.
GtkWidget* controlOf(GtkWidget* built) {
  if (built && (GTK_IS_COMBO_BOX(built) || GTK_IS_ENTRY(built) || GTK_IS_BUTTON(built))) return built;
  return nullptr;
}

GtkWidget* findNamed(GtkWidget* widget, const std::string& name) {
  if (name == gtk_widget_get_name(widget)) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = findNamed(GTK_WIDGET(l->data), name);
  return found;
}

// A radio button already shown in the group named `group`.
GtkWidget* findRadio(GtkWidget* widget, const std::string& group) {
  if (GTK_IS_RADIO_BUTTON(widget) && !gtk_widget_in_destruction(widget))
    if (auto* n = nodeOf(widget); n && n->uri == group) return widget;
  if (!GTK_IS_CONTAINER(widget)) return nullptr;
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = findRadio(GTK_WIDGET(l->data), group);
  return found;
}

// A field outside a column gets a column of its own, so every field's label
// lines up with the others of its column.
void wrapLoneFields(FormNode& node) {
  for (auto& child : node.children) {
    if (child.type == Type::field && node.type != Type::column) {
      FormNode column;
      column.type = Type::column;
      column.children.push_back(std::move(child));
      child = std::move(column);
    }
    wrapLoneFields(child);
  }
}

// Whether the widgets drawn for `was` can show `now`: the same kind, key and shape.
bool sameKind(const FormNode& old, const FormNode& now) {
  if (old.type != now.type || old.key != now.key) return false;
  switch (now.type) {
    // A message of what went wrong, or a state, that says something else is
    // a new alert, which a screen reader says as it shows.
    case Type::label:
      return (old.warning || old.error) == (now.warning || now.error) && old.error == now.error &&
             old.announced == now.announced && (!(now.error || now.announced) || old.text == now.text);
    case Type::radio: return old.uri == now.uri;
    default: return true;
  }
}

// The labels of a column's fields take one width, so that the values line
// up beside them. Kept with the column's box; each label holds it too.
GtkSizeGroup* labelsOf(GtkWidget* column) {
  auto* group = static_cast<GtkSizeGroup*>(g_object_get_data(G_OBJECT(column), "veltrane-labels"));
  if (!group) {
    group = gtk_size_group_new(GTK_SIZE_GROUP_HORIZONTAL);
    g_object_set_data_full(G_OBJECT(column), "veltrane-labels", group, g_object_unref);
  }
  return group;
}

// Whether a built node is one that takes the focus: a control, or a message
// of what went wrong.
bool takesFocus(const FormNode& node) {
  switch (node.type) {
    case Type::button:
    case Type::link:
    case Type::entry:
    case Type::picker:
    case Type::radio:
    case Type::toggle: return true;
    case Type::label: return node.error;
    default: return false;
  }
}

// Whether a node is a control a person works (a message of what went wrong
// takes the focus too, but is no control).
bool isControl(const FormNode& node) { return node.type != Type::label && takesFocus(node); }

// A radio button the keyboard passes over: one not chosen, in a group where
// another is. Tab reaches a group at its chosen button, and so does a focus
// handed on after a drawing.
bool passedOver(GtkWidget* widget) {
  if (!GTK_IS_RADIO_BUTTON(widget) || gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(widget))) return false;
  for (GSList* l = gtk_radio_button_get_group(GTK_RADIO_BUTTON(widget)); l; l = l->next)
    if (gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(l->data))) return true;
  return false;
}

// Where `wanted` is underlined in `text`: at the start of a word that has
// it, else at its first place; -1 where the text does not have it. Without
// a letter wanted, the text's first letter.
int mnemonicPlace(const std::string& text, char wanted) {
  auto letter = [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 0x80 && std::isalpha(u);
  };
  int first = -1;
  for (size_t i = 0; i < text.size(); ++i) {
    if (!letter(text[i])) continue;
    if (!wanted) return int(i);
    if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(wanted))) continue;
    if (i == 0 || text[i - 1] == ' ') return int(i);
    if (first < 0) first = int(i);
  }
  return first;
}

bool sameOptions(const std::vector<FormNode::Option>& a, const std::vector<FormNode::Option>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const FormNode::Option& x, const FormNode::Option& y) {
    return x.value == y.value && x.title == y.title && x.divider == y.divider;
  });
}

constexpr const char* kDivider = "\x1f-divider";

void fillPicker(GtkWidget* combo, const FormNode& node) {
  gtk_combo_box_text_remove_all(GTK_COMBO_BOX_TEXT(combo));
  for (const auto& option : node.options) {
    if (option.divider) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), kDivider, "");
    // A value may hold characters an id cannot: the index is the id.
    gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(combo), nullptr, option.title.c_str());
  }
}

int pickerIndex(const FormNode& node) {
  int index = 0;
  for (const auto& option : node.options) {
    if (option.divider) ++index;
    if (option.value == node.selected) return index;
    ++index;
  }
  return -1;
}

void setHeader(GtkWidget* section, GtkWidget* header, const std::string& text) {
  g_autofree char* markup = g_markup_printf_escaped("<b>%s</b>", text.c_str());
  gtk_label_set_markup(GTK_LABEL(header), markup);
  // The group is named by its title, as the title reads as a heading.
  if (auto* accessible = gtk_widget_get_accessible(section)) atk_object_set_name(accessible, text.c_str());
}

// The work area of the screen at `place`, else of the main screen.
std::optional<GdkRectangle> workAreaAt(std::optional<GdkPoint> place) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::nullopt;
  GdkMonitor* monitor = place ? gdk_display_get_monitor_at_point(display, place->x, place->y) : nullptr;
  if (!monitor) monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return std::nullopt;
  GdkRectangle area;
  gdk_monitor_get_workarea(monitor, &area);
  return area;
}

}  // namespace

GtkFormWindow::GtkFormWindow(std::string title, int width, int height, std::string frameName, Defaults* defaults)
    : frameName_(std::move(frameName)), defaults_(defaults) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  std::optional<GdkPoint> place;
  if (defaults_)
    if (auto saved = defaults_->string(frameName_)) {
      std::istringstream in(*saved);
      int x, y, w, h;
      if (in >> x >> y >> w >> h && w > 0 && h > 0) {
        width = w;
        height = h;
        place = GdkPoint{x, y};
        gtk_window_move(GTK_WINDOW(window_), x, y);
      }
    }
  settledSize_ = std::make_unique<SettledSize>(
      window_, [this] { return defaults_ && gtk_widget_get_visible(window_); },
      [this](int w, int h) { saveFrame(w, h); });
  // A size larger than the screen's work area (kept from a bigger or
  // differently scaled screen) is cut to fit, and neither the cut size nor
  // the window manager's answer to it is kept over the person's.
  if (auto area = workAreaAt(place)) {
    if (width > area->width || height > area->height) {
      width = std::min(width, area->width);
      height = std::min(height, area->height);
      settledSize_->ask(width, height);
    }
  }
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller_, 480, 360);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // A scroll bar that stays visible tells that more lies below.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), FALSE);
  gtk_container_add(GTK_CONTAINER(window_), scroller_);
  auto* viewport = gtk_viewport_new(nullptr, nullptr);
  gtk_container_add(GTK_CONTAINER(scroller_), viewport);
  // The control that takes the focus (by Tab, say) scrolls into view.
  gtk_container_set_focus_vadjustment(GTK_CONTAINER(viewport),
                                      gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)));
  // The pane itself never takes the focus: it has no name to read, and a
  // control in it always stands for it.
  gtk_widget_set_can_focus(scroller_, FALSE);
  errorStyle_ = gtk_css_provider_new();
  updateErrorColour();
  // A theme switched while it is open (a dark one, say) gives the error
  // colour anew.
  g_signal_connect(window_, "style-updated", G_CALLBACK(+[](GtkWidget*, gpointer self) {
                     static_cast<GtkFormWindow*>(self)->updateErrorColour();
                   }),
                   this);
  // Closing only hides: the next show brings back the same window.
  // A size the person just made is kept before the window goes.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkFormWindow*>(self)->settledSize_->settleNow();
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   this);
  // Ahead of the widgets' own keys: Escape and Ctrl+W close it as they close
  // a dialog or a document window here, and Ctrl+Q quits from here as from
  // any window of the application.
  g_signal_connect(window_, "key-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventKey* key, gpointer) -> gboolean {
                     auto mods = key->state & gtk_accelerator_get_default_mod_mask();
                     guint keyval = gdk_keyval_to_lower(key->keyval);
                     if ((keyval == GDK_KEY_Escape && mods == 0) || (keyval == GDK_KEY_w && mods == GDK_CONTROL_MASK)) {
                       gtk_window_close(GTK_WINDOW(w));
                       return TRUE;
                     }
                     if (keyval == GDK_KEY_q && mods == GDK_CONTROL_MASK) {
                       quitTheApplication();
                       return TRUE;
                     }
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<GtkFormWindow*>(self);
                     if (me->becameKey_) me->becameKey_();
                     return FALSE;
                   }),
                   this);
}

GtkFormWindow::~GtkFormWindow() {
  if (idle_) g_source_remove(idle_);
  reveal_ = {};
  if (layoutClock_) {
    g_signal_handler_disconnect(layoutClock_, layoutHandler_);
    g_object_remove_weak_pointer(G_OBJECT(layoutClock_), reinterpret_cast<gpointer*>(&layoutClock_));
  }
  if (lastDialog_) gtk_widget_destroy(GTK_WIDGET(lastDialog_));
  settledSize_.reset();
  shown_.reset();
  gtk_widget_destroy(window_);
  g_object_unref(window_);
  g_object_unref(errorStyle_);
}

void GtkFormWindow::updateErrorColour() {
  GtkStyleContext* style = gtk_widget_get_style_context(window_);
  GdkRGBA* background = nullptr;
  gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &background,
                        nullptr);
  GdkRGBA error{0.8, 0, 0, 1};
  gtk_style_context_lookup_color(style, "error_color", &error);
  std::string css;
  // Without a background to read (a theme that paints an image) the theme's own colour stays.
  if (background && background->alpha > 0.99) {
    GdkRGBA readable = readableOn(*background, error);
    if (!gdk_rgba_equal(&readable, &error)) {
      char rule[96];
      std::snprintf(rule, sizeof rule, "label { color: rgb(%ld, %ld, %ld); }", std::lround(readable.red * 255),
                    std::lround(readable.green * 255), std::lround(readable.blue * 255));
      css = rule;
    }
  }
  if (background) gdk_rgba_free(background);
  if (css == errorCss_) return;
  errorCss_ = css;
  gtk_css_provider_load_from_data(errorStyle_, css.c_str(), -1, nullptr);
}

void GtkFormWindow::quitTheApplication() {
  // The application's own Quit, whichever action its Ctrl+Q runs; without
  // one, the application's run ends.
  auto* app = g_application_get_default();
  if (!app) return;
  bool ran = false;
  if (GTK_IS_APPLICATION(app)) {
    g_auto(GStrv) actions = gtk_application_get_actions_for_accel(GTK_APPLICATION(app), "<Control>q");
    for (char** detailed = actions; detailed && *detailed; ++detailed) {
      g_autofree char* name = nullptr;
      g_autoptr(GVariant) target = nullptr;
      if (!g_action_parse_detailed_name(*detailed, &name, &target, nullptr) || !g_str_has_prefix(name, "app.")) continue;
      g_action_group_activate_action(G_ACTION_GROUP(app), name + 4, target);
      ran = true;
    }
  }
  if (!ran) g_application_quit(app);
}

void GtkFormWindow::saveFrame(int w, int h) {
  // A hidden window's place is the window manager's to choose again.
  if (!gtk_widget_get_visible(window_)) return;
  int x, y;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  auto text = std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(w) + " " + std::to_string(h);
  if (defaults_->string(frameName_) != text) defaults_->setString(frameName_, text);
}

void GtkFormWindow::setContent(FormNode root) {
  content_ = std::move(root);
  pending_ = true;
  if (idle_) return;
  // Ahead of other idle work (a busy chooser or dialog), behind input.
  idle_ = g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      +[](gpointer self) -> gboolean {
        auto* me = static_cast<GtkFormWindow*>(self);
        me->idle_ = 0;
        me->flush();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void GtkFormWindow::flush() {
  if (!pending_) return;
  pending_ = false;
  if (content_.type == Type::field) {
    FormNode column;
    column.type = Type::column;
    column.children.push_back(std::move(content_));
    content_ = std::move(column);
  }
  wrapLoneFields(content_);
  // What keeps its kind keeps its widget, and so the focus. A focused
  // control made anew gets the focus back by its name, with the text cursor
  // where it was; one that is gone leaves it to what stands in its place.
  // The scroll position stays.
  if (auto* focus = gtk_window_get_focus(GTK_WINDOW(window_))) {
    LostFocus where;
    where.name = gtk_widget_get_name(focus);
    if (GTK_IS_EDITABLE(focus)) where.cursor = gtk_editable_get_position(GTK_EDITABLE(focus));
    std::function<bool(const Built&)> find = [&](const Built& built) {
      if (!built.widget || (built.widget != focus && !gtk_widget_is_ancestor(focus, built.widget))) return false;
      where.places.push_back({built.id, built.node.type == Type::section});
      for (const auto& child : built.children)
        if (find(*child)) break;
      return true;
    };
    if (shown_) find(*shown_);
    lostFocus_ = std::move(where);
  }
  auto* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
  double scrolled = gtk_adjustment_get_value(adjustment);
  auto* viewport = gtk_bin_get_child(GTK_BIN(scroller_));
  GtkWidget* before = shown_ ? shown_->widget : nullptr;
  uint64_t firstNew = lastId_ + 1;
  mnemonicsDrawn_.clear();
  shown_ = shown_ ? update(std::move(shown_), content_) : build(content_);
  if (shown_->widget != before) {
    gtk_container_set_border_width(GTK_CONTAINER(shown_->widget), 16);
    gtk_container_add(GTK_CONTAINER(viewport), shown_->widget);
    gtk_widget_show_all(shown_->widget);
  }
  gtk_adjustment_set_value(adjustment, scrolled);
  if (gtk_window_get_focus(GTK_WINDOW(window_)) || restoreFocus())
    lostFocus_.reset();
  else if (!lostFocus_ && shown_)
    // Nothing has had the focus yet (the first drawing, or the ones before
    // the first control came): the first control takes it, else the first
    // message of what went wrong.
    focusFirst(*shown_, false) || focusFirst(*shown_, true);
  groups_.clear();
  // A message of what went wrong that this drawing brought where the person
  // last worked a control (the answer to it) is scrolled into view once the
  // new widgets have their places; the focus stays where it is.
  if (actedSection_ && shown_)
    if (auto* message = newMessageIn(*shown_, actedSection_, firstNew, false)) {
      revealAfterLayout(message);
      actedSection_ = 0;
    }
}

GtkWidget* GtkFormWindow::newMessageIn(Built& built, uint64_t section, uint64_t firstNew, bool inside) {
  inside = inside || built.id == section;
  if (inside && built.id >= firstNew && built.node.type == Type::label && built.node.error && built.widget &&
      gtk_widget_get_visible(built.widget))
    return built.widget;
  for (auto& child : built.children)
    if (auto* found = newMessageIn(*child, section, firstNew, inside)) return found;
  return nullptr;
}

void GtkFormWindow::personActed(GtkWidget* control) {
  actedSection_ = 0;
  std::function<void(const Built&)> find = [&](const Built& built) {
    if (!built.widget || (built.widget != control && !gtk_widget_is_ancestor(control, built.widget))) return;
    if (built.node.type == Type::section) {
      actedSection_ = built.id;
      return;
    }
    for (const auto& child : built.children) find(*child);
  };
  if (shown_) find(*shown_);
}

void GtkFormWindow::revealAfterLayout(GtkWidget* widget) {
  GdkFrameClock* clock = gtk_widget_get_frame_clock(window_);
  // Not shown yet: there is nothing to scroll.
  if (!clock) return;
  reveal_ = GObjectPtr<GtkWidget>::ref(widget);
  if (clock != layoutClock_) {
    if (layoutClock_) {
      g_signal_handler_disconnect(layoutClock_, layoutHandler_);
      g_object_remove_weak_pointer(G_OBJECT(layoutClock_), reinterpret_cast<gpointer*>(&layoutClock_));
    }
    layoutClock_ = clock;
    g_object_add_weak_pointer(G_OBJECT(clock), reinterpret_cast<gpointer*>(&layoutClock_));
    // After the window's own layout, which places the new widgets.
    layoutHandler_ = g_signal_connect_after(clock, "layout", G_CALLBACK(+[](GdkFrameClock*, gpointer self) {
                                              static_cast<GtkFormWindow*>(self)->reveal();
                                            }),
                                            this);
  }
  gdk_frame_clock_request_phase(clock, GDK_FRAME_CLOCK_PHASE_LAYOUT);
}

void GtkFormWindow::reveal() {
  auto kept = std::move(reveal_);
  GtkWidget* widget = kept.get();
  if (!widget) return;
  auto* viewport = gtk_bin_get_child(GTK_BIN(scroller_));
  auto* content = viewport ? gtk_bin_get_child(GTK_BIN(viewport)) : nullptr;
  int x = 0, y = 0;
  if (!content || !gtk_widget_get_mapped(widget) || !gtk_widget_is_ancestor(widget, content) ||
      !gtk_widget_translate_coordinates(widget, content, 0, 0, &x, &y))
    return;
  // The scroll bar counts from the top of the pane, above the content's own.
  GtkAllocation at;
  gtk_widget_get_allocation(content, &at);
  int top = at.y + y;
  gtk_adjustment_clamp_page(gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_)), top,
                            top + gtk_widget_get_allocated_height(widget));
}

bool GtkFormWindow::restoreFocus() {
  if (!lostFocus_ || !shown_) return false;
  const auto& lost = *lostFocus_;
  if (!lost.name.empty() && lost.name.rfind("Gtk", 0) != 0)
    if (auto* again = findNamed(scroller_, lost.name)) {
      gtk_widget_grab_focus(again);
      if (lost.cursor >= 0 && GTK_IS_EDITABLE(again)) {
        gtk_editable_select_region(GTK_EDITABLE(again), lost.cursor, lost.cursor);
        gtk_editable_set_position(GTK_EDITABLE(again), lost.cursor);
      }
      if (gtk_window_get_focus(GTK_WINDOW(window_))) return true;
    }
  // The innermost of the places it lay in that is still drawn: its first
  // control (or message) in reading order; then the next place out, up to
  // its section.
  std::map<uint64_t, Built*> drawn;
  std::function<void(Built&)> index = [&](Built& built) {
    drawn[built.id] = &built;
    for (auto& child : built.children) index(*child);
  };
  index(*shown_);
  for (auto place = lost.places.rbegin(); place != lost.places.rend(); ++place) {
    if (auto it = drawn.find(place->id); it != drawn.end() && focusFirst(*it->second, true)) return true;
    if (place->section) break;
  }
  return false;
}

bool GtkFormWindow::focusFirst(Built& built, bool messages) {
  if (takesFocus(built.node) && (messages || isControl(built.node)) && built.inner &&
      gtk_widget_get_visible(built.inner) && gtk_widget_is_sensitive(built.inner) && !passedOver(built.inner)) {
    gtk_widget_grab_focus(built.inner);
    if (gtk_window_get_focus(GTK_WINDOW(window_))) return true;
  }
  for (auto& child : built.children)
    if (focusFirst(*child, messages)) return true;
  return false;
}

std::string GtkFormWindow::withMnemonic(const std::string& text, char wanted) {
  // Each control has its own letter, given with it, whatever else is shown;
  // of the controls shown that want one letter, the first in reading order
  // has it (each drawing goes down the tree in that order).
  int at = mnemonicPlace(text, wanted);
  bool mine =
      at >= 0 && mnemonicsDrawn_.insert(char(std::tolower(static_cast<unsigned char>(text[size_t(at)])))).second;
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (mine && int(i) == at) out += '_';
    out += text[i];
    if (text[i] == '_') out += '_';
  }
  return out;
}

std::unique_ptr<GtkFormWindow::Built> GtkFormWindow::build(FormNode& node) {
  auto built = std::make_unique<Built>();
  built->id = ++lastId_;
  GtkWidget* w = nullptr;
  switch (node.type) {
    case Type::section: {
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
      auto* header = gtk_label_new(nullptr);
      gtk_widget_set_halign(header, GTK_ALIGN_START);
      gtk_widget_set_margin_top(header, 12);
      // A screen reader lists and jumps by headings.
      if (auto* accessible = gtk_widget_get_accessible(header)) atk_object_set_role(accessible, ATK_ROLE_HEADING);
      if (auto* accessible = gtk_widget_get_accessible(w)) atk_object_set_role(accessible, ATK_ROLE_PANEL);
      gtk_box_pack_start(GTK_BOX(w), header, FALSE, FALSE, 0);
      built->header = header;
      break;
    }
    case Type::column:
      // A box, not a grid: a box gives its children to assistive
      // technology in the order they are shown (a grid gives them last
      // first), so a screen reader reads down as the Tab key goes.
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
      break;
    case Type::field: {
      // Its label, then its value; the labels of a column take one width
      // (labelsOf), so the values line up.
      w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
      auto* title = gtk_label_new(nullptr);
      gtk_label_set_xalign(GTK_LABEL(title), 0);
      gtk_widget_set_valign(title, GTK_ALIGN_CENTER);
      gtk_box_pack_start(GTK_BOX(w), title, FALSE, FALSE, 0);
      built->header = title;
      break;
    }
    case Type::row: w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6); break;
    case Type::spacer: w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0); break;
    case Type::label: {
      w = gtk_label_new(node.text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
      gtk_label_set_xalign(GTK_LABEL(w), 0);
      // What went wrong is said at once by a screen reader (an alert is
      // read as it shows), and can be reached with Tab and copied. So is a
      // state that comes or changes while the window is shown, which is only
      // read; one drawn while it is hidden is read with the rest when it
      // opens, not said on its own.
      gtk_label_set_selectable(GTK_LABEL(w), node.error);
      if (node.error || (node.announced && gtk_widget_get_visible(window_)))
        if (auto* accessible = gtk_widget_get_accessible(w)) atk_object_set_role(accessible, ATK_ROLE_ALERT);
      styleLabel(w, node, errorStyle_);
      built->inner = w;
      if (node.warning || node.error) {
        auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(box),
                           gtk_image_new_from_icon_name(node.error ? "dialog-error" : "dialog-warning",
                                                        GTK_ICON_SIZE_MENU),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), w, TRUE, TRUE, 0);
        w = box;
      }
      break;
    }
    case Type::button:
      // Its label with its mnemonic comes in refresh().
      w = gtk_button_new();
      g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer self) {
                         static_cast<GtkFormWindow*>(self)->personActed(GTK_WIDGET(b));
                         if (auto* n = nodeOf(b); n && n->onActivate) n->onActivate();
                       }),
                       this);
      break;
    case Type::link: w = gtk_link_button_new_with_label(node.uri.c_str(), node.text.c_str()); break;
    case Type::spinner:
      w = gtk_spinner_new();
      gtk_spinner_start(GTK_SPINNER(w));
      break;
    case Type::entry:
      w = gtk_entry_new();
      g_signal_connect(w, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer self) {
                         if (static_cast<GtkFormWindow*>(self)->applying_) return;
                         static_cast<GtkFormWindow*>(self)->personActed(GTK_WIDGET(e));
                         if (auto* n = nodeOf(e); n && n->onText) n->onText(gtk_entry_get_text(GTK_ENTRY(e)));
                       }),
                       this);
      break;
    case Type::picker:
      w = gtk_combo_box_text_new();
      gtk_combo_box_set_row_separator_func(
          GTK_COMBO_BOX(w),
          +[](GtkTreeModel* model, GtkTreeIter* iter, gpointer) -> gboolean {
            g_autofree gchar* id = nullptr;
            gtk_tree_model_get(model, iter, 1, &id, -1);
            return id && std::string(id) == kDivider;
          },
          nullptr, nullptr);
      g_signal_connect(w, "scroll-event", G_CALLBACK(&passScrollOn), nullptr);
      g_signal_connect(w, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer self) {
                         if (static_cast<GtkFormWindow*>(self)->applying_) return;
                         static_cast<GtkFormWindow*>(self)->personActed(GTK_WIDGET(c));
                         auto* n = nodeOf(c);
                         int active = gtk_combo_box_get_active(c);
                         if (!n || !n->onText || active < 0) return;
                         int index = 0;
                         for (auto& option : n->options) {
                           if (option.divider) ++index;
                           if (index == active) {
                             if (option.value != n->selected) n->onText(option.value);
                             return;
                           }
                           ++index;
                         }
                       }),
                       this);
      break;
    case Type::radio: {
      GtkWidget* group = findRadio(scroller_, node.uri);
      if (!group && groups_.count(node.uri)) group = groups_[node.uri];
      w = gtk_radio_button_new_from_widget(group ? GTK_RADIO_BUTTON(group) : nullptr);
      // Radios made in the same drawing, before they are placed in the window.
      if (!group) groups_[node.uri] = w;
      g_signal_connect(w, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer self) {
                         if (static_cast<GtkFormWindow*>(self)->applying_) return;
                         static_cast<GtkFormWindow*>(self)->personActed(GTK_WIDGET(t));
                         auto* n = nodeOf(t);
                         if (n && n->onToggle && gtk_toggle_button_get_active(t)) n->onToggle(true);
                       }),
                       this);
      break;
    }
    case Type::toggle:
      w = gtk_check_button_new();
      g_signal_connect(w, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer self) {
                         if (static_cast<GtkFormWindow*>(self)->applying_) return;
                         static_cast<GtkFormWindow*>(self)->personActed(GTK_WIDGET(t));
                         if (auto* n = nodeOf(t); n && n->onToggle) n->onToggle(gtk_toggle_button_get_active(t));
                       }),
                       this);
      break;
  }
  built->widget = w;
  if (!built->inner) built->inner = w;
  if (w) {
    if (built->inner != w && !node.key.empty()) {
      gtk_widget_set_name(built->inner, node.key.c_str());
      gtk_widget_set_name(w, (node.key + "-box").c_str());
    } else if (!node.key.empty()) {
      gtk_widget_set_name(w, node.key.c_str());
    }
  }
  refresh(*built, node);
  for (auto& child : node.children) built->children.push_back(build(child));
  place(*built);
  return built;
}

void GtkFormWindow::refresh(Built& built, FormNode& node) {
  const FormNode& was = built.node;
  bool fresh = was.type != node.type || was.key != node.key;
  GtkWidget* w = built.inner;
  applying_ = true;
  switch (node.type) {
    case Type::section:
      if (fresh || was.text != node.text) setHeader(built.widget, built.header, node.text);
      break;
    case Type::field: {
      // Only the label of a control gets a letter: a letter must take the
      // focus somewhere a person can work, and a value that cannot take it
      // leaves its letter to a control of the same label further on.
      auto* label = GTK_LABEL(built.header);
      if (!node.children.empty() && isControl(node.children.front())) {
        auto text = withMnemonic(node.text, node.mnemonic);
        if (!gtk_label_get_use_underline(label) || text != gtk_label_get_label(label))
          gtk_label_set_text_with_mnemonic(label, text.c_str());
      } else if (gtk_label_get_use_underline(label) || node.text != gtk_label_get_label(label)) {
        gtk_label_set_text(label, node.text.c_str());
      }
      break;
    }
    case Type::label:
      if (!fresh && was.text != node.text) gtk_label_set_text(GTK_LABEL(w), node.text.c_str());
      if (!fresh && (was.secondary != node.secondary || was.error != node.error)) styleLabel(w, node, errorStyle_);
      break;
    case Type::button:
    case Type::radio:
    case Type::toggle: {
      auto text = withMnemonic(node.text, node.mnemonic);
      const char* shown = gtk_button_get_label(GTK_BUTTON(w));
      if (!shown || text != shown) {
        gtk_button_set_use_underline(GTK_BUTTON(w), TRUE);
        gtk_button_set_label(GTK_BUTTON(w), text.c_str());
      }
      if (node.type != Type::button && gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(w)) != node.checked)
        gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), node.checked);
      break;
    }
    case Type::link:
      if (!fresh && was.text != node.text) gtk_button_set_label(GTK_BUTTON(w), node.text.c_str());
      if (!fresh && was.uri != node.uri) gtk_link_button_set_uri(GTK_LINK_BUTTON(w), node.uri.c_str());
      break;
    case Type::entry:
      // Unchanged text is left alone, and with it the cursor and selection.
      if (node.text != gtk_entry_get_text(GTK_ENTRY(w))) gtk_entry_set_text(GTK_ENTRY(w), node.text.c_str());
      if (fresh || was.placeholder != node.placeholder) {
        gtk_entry_set_placeholder_text(GTK_ENTRY(w), node.placeholder.c_str());
        gtk_widget_set_tooltip_text(w, node.placeholder.c_str());
      }
      break;
    case Type::picker:
      if (fresh || !sameOptions(was.options, node.options)) fillPicker(w, node);
      if (int index = pickerIndex(node); gtk_combo_box_get_active(GTK_COMBO_BOX(w)) != index)
        gtk_combo_box_set_active(GTK_COMBO_BOX(w), index);
      break;
    case Type::column:
    case Type::row:
    case Type::spacer:
    case Type::spinner: break;
  }
  applying_ = false;
  if (w && (fresh || was.enabled != node.enabled)) gtk_widget_set_sensitive(built.widget, node.enabled);
  switch (node.type) {
    case Type::button:
    case Type::entry:
    case Type::picker:
    case Type::radio:
    case Type::toggle: attach(w, node); break;
    default: break;
  }
  auto children = std::move(node.children);
  built.node = node;
  node.children = std::move(children);
}

std::unique_ptr<GtkFormWindow::Built> GtkFormWindow::update(std::unique_ptr<Built> built, FormNode& node) {
  if (!sameKind(built->node, node)) {
    forget(*built);
    return build(node);
  }
  refresh(*built, node);
  updateChildren(*built, node.children);
  return built;
}

void GtkFormWindow::updateChildren(Built& parent, std::vector<FormNode>& nodes) {
  auto old = std::move(parent.children);
  parent.children.clear();
  size_t cursor = 0;
  for (auto& node : nodes) {
    // The same key further on; without a key, the next of its type before
    // any keyed one.
    size_t found = old.size();
    for (size_t j = cursor; j < old.size(); ++j) {
      const FormNode& was = old[j]->node;
      if (node.key.empty()) {
        if (!was.key.empty()) break;
        if (was.type == node.type) {
          found = j;
          break;
        }
      } else if (was.key == node.key) {
        found = j;
        break;
      }
    }
    if (found == old.size()) {
      parent.children.push_back(build(node));
      continue;
    }
    for (size_t k = cursor; k < found; ++k) forget(*old[k]);
    parent.children.push_back(update(std::move(old[found]), node));
    cursor = found + 1;
  }
  for (size_t k = cursor; k < old.size(); ++k) forget(*old[k]);
  place(parent);
}

void GtkFormWindow::place(Built& parent) {
  switch (parent.node.type) {
    case Type::section:
    case Type::row:
    case Type::field:
    case Type::column: {
      auto* box = parent.widget;
      int offset = parent.header ? 1 : 0;
      int at = 0;
      for (auto& child : parent.children) {
        GtkWidget* w = child->widget;
        // A widget made for this drawing shows with the rest of the window.
        if (!gtk_widget_get_parent(w)) {
          bool spacer = parent.node.type == Type::row && child->node.type == Type::spacer;
          bool value = parent.node.type == Type::field;
          gtk_box_pack_start(GTK_BOX(box), w, spacer || value, spacer || value, 0);
          gtk_widget_show_all(w);
        }
        gtk_box_reorder_child(GTK_BOX(box), w, offset + at++);
        if (child->node.type == Type::field) gtk_size_group_add_widget(labelsOf(box), child->header);
      }
      if (parent.node.type == Type::field && !parent.children.empty())
        if (auto* control = controlOf(parent.children.front()->inner)) tieLabel(parent.header, control);
      break;
    }
    default: break;
  }
}

void GtkFormWindow::forget(Built& built) {
  if (built.widget) gtk_widget_destroy(built.widget);
  built.children.clear();
}

void GtkFormWindow::present() {
  flush();
  // A state said as it changed while the window was open last is no alert
  // when it opens again: only its next change is.
  // What the person did before the window closed has had its answer.
  if (!gtk_widget_get_visible(window_)) {
    actedSection_ = 0;
    reveal_ = {};
  }
  if (!gtk_widget_get_visible(window_) && shown_) {
    std::function<void(Built&)> quiet = [&](Built& built) {
      if (built.node.type == Type::label && built.node.announced && !built.node.error && built.inner)
        if (auto* accessible = gtk_widget_get_accessible(built.inner)) atk_object_set_role(accessible, ATK_ROLE_LABEL);
      for (auto& child : built.children) quiet(*child);
    };
    quiet(*shown_);
  }
  gtk_widget_show_all(window_);
  gtk_window_present(GTK_WINDOW(window_));
}

bool GtkFormWindow::isVisible() const { return gtk_widget_get_visible(window_); }

void GtkFormWindow::setBecameKey(std::function<void()> handler) { becameKey_ = std::move(handler); }

namespace {
struct Pending {
  std::function<void(std::optional<std::string>)> folder;
  std::function<void(int)> answer;
  void** slot = nullptr;
};
}  // namespace

void GtkFormWindow::chooseFolder(const std::string& acceptLabel,
                                 std::function<void(std::optional<std::string>)> done) {
  // The native chooser goes through the desktop portal where there is one.
  auto* chooser = gtk_file_chooser_native_new(nullptr, GTK_WINDOW(window_), GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER,
                                              acceptLabel.c_str(), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
  auto* pending = new Pending{std::move(done), nullptr, nullptr};
  g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     // The reference it was made with ends with its answer.
                     auto chooser = GObjectPtr<GtkNativeDialog>::adopt(d);
                     std::optional<std::string> path;
                     if (response == GTK_RESPONSE_ACCEPT) {
                       g_autofree char* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d));
                       if (file) path = file;
                     }
                     p->folder(path);
                   }),
                   pending);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
}

void GtkFormWindow::ask(const std::string& message, const std::string& text, const std::vector<std::string>& buttons,
                        std::function<void(int)> done) {
  auto* dialog = gtk_message_dialog_new(GTK_WINDOW(window_), GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE,
                                        "%s", message.c_str());
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
  for (size_t i = 0; i < buttons.size(); ++i) gtk_dialog_add_button(GTK_DIALOG(dialog), buttons[i].c_str(), int(i));
  lastDialog_ = dialog;
  auto* pending = new Pending{nullptr, std::move(done), &lastDialog_};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer data) {
                     std::unique_ptr<Pending> p(static_cast<Pending*>(data));
                     if (*p->slot == d) *p->slot = nullptr;
                     gtk_widget_destroy(GTK_WIDGET(d));
                     p->answer(response >= 0 ? response : -1);
                   }),
                   pending);
  gtk_widget_show_all(dialog);
}

}  // namespace veltrane::platform::linux_gtk
