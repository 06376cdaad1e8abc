#include "platform/linux/gtk_form_window.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <memory>
#include <sstream>

#include "platform/linux/gobject_ptr.h"

namespace veltrane::platform::linux_gtk {

namespace {

// The handlers of a node live with its widget.
FormNode* attach(GtkWidget* widget, FormNode& node) {
  auto* copy = new FormNode(node);
  copy->children.clear();
  g_object_set_data_full(G_OBJECT(widget), "veltrane-node", copy, [](gpointer p) { delete static_cast<FormNode*>(p); });
  return copy;
}

FormNode* nodeOf(gpointer widget) { return static_cast<FormNode*>(g_object_get_data(G_OBJECT(widget), "veltrane-node")); }

void styleNote(GtkWidget* label) {
  gtk_style_context_add_class(gtk_widget_get_style_context(label), "dim-label");
  g_autoptr(PangoAttrList) attrs = pango_attr_list_new();
  pango_attr_list_insert(attrs, pango_attr_scale_new(PANGO_SCALE_SMALL));
  gtk_label_set_attributes(GTK_LABEL(label), attrs);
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
}

// The widget of a built node that takes input, if any (a label with a sign
// is a box around it).
GtkWidget* controlOf(GtkWidget* built) {
  if (GTK_IS_COMBO_BOX(built) || GTK_IS_ENTRY(built) || GTK_IS_BUTTON(built)) return built;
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

}  // namespace

GtkFormWindow::GtkFormWindow(std::string title, int width, int height, std::string frameName, Defaults* defaults)
    : frameName_(std::move(frameName)), defaults_(defaults) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window_);
  gtk_window_set_title(GTK_WINDOW(window_), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window_), width, height);
  gtk_window_set_position(GTK_WINDOW(window_), GTK_WIN_POS_CENTER);
  if (defaults_)
    if (auto saved = defaults_->string(frameName_)) {
      std::istringstream in(*saved);
      int x, y, w, h;
      if (in >> x >> y >> w >> h && w > 0 && h > 0) {
        gtk_window_set_default_size(GTK_WINDOW(window_), w, h);
        gtk_window_move(GTK_WINDOW(window_), x, y);
      }
    }
  scroller_ = gtk_scrolled_window_new(nullptr, nullptr);
  gtk_widget_set_size_request(scroller_, 480, 360);
  gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller_), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  // A scroll bar that stays visible tells that more lies below.
  gtk_scrolled_window_set_overlay_scrolling(GTK_SCROLLED_WINDOW(scroller_), FALSE);
  gtk_container_add(GTK_CONTAINER(window_), scroller_);
  // Closing only hides: the next show brings back the same window.
  g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget* w, GdkEvent*, gpointer) -> gboolean {
                     gtk_widget_hide(w);
                     return TRUE;
                   }),
                   nullptr);
  g_signal_connect(window_, "configure-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     static_cast<GtkFormWindow*>(self)->saveFrame();
                     return FALSE;
                   }),
                   this);
  g_signal_connect(window_, "focus-in-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     auto* me = static_cast<GtkFormWindow*>(self);
                     if (me->becameKey_) me->becameKey_();
                     return FALSE;
                   }),
                   this);
}

GtkFormWindow::~GtkFormWindow() {
  if (idle_) g_source_remove(idle_);
  if (lastDialog_) gtk_widget_destroy(GTK_WIDGET(lastDialog_));
  gtk_widget_destroy(window_);
  g_object_unref(window_);
}

void GtkFormWindow::saveFrame() {
  if (!defaults_ || !gtk_widget_get_visible(window_)) return;
  int x, y, w, h;
  gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
  gtk_window_get_size(GTK_WINDOW(window_), &w, &h);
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
  // Keep the focused control (by its name), where the text cursor was, and
  // the scroll position across the redraw.
  std::string focusName;
  int cursor = -1;
  if (auto* focus = gtk_window_get_focus(GTK_WINDOW(window_))) {
    focusName = gtk_widget_get_name(focus);
    if (GTK_IS_EDITABLE(focus)) cursor = gtk_editable_get_position(GTK_EDITABLE(focus));
  }
  auto* adjustment = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller_));
  double scrolled = gtk_adjustment_get_value(adjustment);
  if (auto* old = gtk_bin_get_child(GTK_BIN(scroller_))) gtk_widget_destroy(old);
  std::map<std::string, GtkWidget*> groups;
  GtkWidget* content = build(content_, groups);
  gtk_container_set_border_width(GTK_CONTAINER(content), 16);
  gtk_container_add(GTK_CONTAINER(scroller_), content);
  gtk_widget_show_all(scroller_);
  gtk_adjustment_set_value(adjustment, scrolled);
  if (!focusName.empty() && focusName.rfind("Gtk", 0) != 0)
    if (auto* again = findNamed(scroller_, focusName)) {
      gtk_widget_grab_focus(again);
      if (cursor >= 0 && GTK_IS_EDITABLE(again)) {
        gtk_editable_select_region(GTK_EDITABLE(again), cursor, cursor);
        gtk_editable_set_position(GTK_EDITABLE(again), cursor);
      }
    }
}

GtkWidget* GtkFormWindow::build(FormNode& node, std::map<std::string, GtkWidget*>& groups) {
  using Type = FormNode::Type;
  GtkWidget* w = nullptr;
  switch (node.type) {
    case Type::section: {
      w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 8);
      auto* header = gtk_label_new(nullptr);
      g_autofree char* markup = g_markup_printf_escaped("<b>%s</b>", node.text.c_str());
      gtk_label_set_markup(GTK_LABEL(header), markup);
      gtk_widget_set_halign(header, GTK_ALIGN_START);
      gtk_widget_set_margin_top(header, 12);
      gtk_box_pack_start(GTK_BOX(w), header, FALSE, FALSE, 0);
      for (auto& child : node.children) gtk_box_pack_start(GTK_BOX(w), build(child, groups), FALSE, FALSE, 0);
      break;
    }
    case Type::column: {
      bool fields = std::any_of(node.children.begin(), node.children.end(),
                                [](const FormNode& c) { return c.type == Type::field; });
      if (!fields) {
        w = gtk_box_new(GTK_ORIENTATION_VERTICAL, 6);
        for (auto& child : node.children) gtk_box_pack_start(GTK_BOX(w), build(child, groups), FALSE, FALSE, 0);
        break;
      }
      // Label–value rows line up on one grid; what is not a field takes
      // the grid's whole width.
      w = gtk_grid_new();
      gtk_grid_set_row_spacing(GTK_GRID(w), 6);
      gtk_grid_set_column_spacing(GTK_GRID(w), 12);
      int line = 0;
      for (auto& child : node.children) {
        if (child.type != Type::field) {
          gtk_grid_attach(GTK_GRID(w), build(child, groups), 0, line++, 2, 1);
          continue;
        }
        auto* title = gtk_label_new(child.text.c_str());
        gtk_label_set_xalign(GTK_LABEL(title), 0);
        gtk_widget_set_valign(title, GTK_ALIGN_CENTER);
        gtk_grid_attach(GTK_GRID(w), title, 0, line, 1, 1);
        if (!child.children.empty()) {
          GtkWidget* value = build(child.children.front(), groups);
          gtk_widget_set_hexpand(value, TRUE);
          gtk_grid_attach(GTK_GRID(w), value, 1, line, 1, 1);
          if (auto* control = controlOf(value)) tieLabel(title, control);
        }
        ++line;
      }
      break;
    }
    case Type::field: {
      // A field outside a column: its own one-row grid.
      FormNode column;
      column.type = Type::column;
      column.children.push_back(node);
      w = build(column, groups);
      node.key.clear();
      break;
    }
    case Type::row: {
      w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
      for (auto& child : node.children) {
        bool spacer = child.type == Type::spacer;
        gtk_box_pack_start(GTK_BOX(w), build(child, groups), spacer, spacer, 0);
      }
      break;
    }
    case Type::spacer: w = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0); break;
    case Type::label: {
      w = gtk_label_new(node.text.c_str());
      gtk_label_set_line_wrap(GTK_LABEL(w), TRUE);
      gtk_label_set_xalign(GTK_LABEL(w), 0);
      gtk_label_set_selectable(GTK_LABEL(w), FALSE);
      if (node.secondary && !node.error) styleNote(w);
      if (node.error) gtk_style_context_add_class(gtk_widget_get_style_context(w), "error");
      if (node.warning || node.error) {
        auto* box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 6);
        gtk_box_pack_start(GTK_BOX(box),
                           gtk_image_new_from_icon_name(node.error ? "dialog-error" : "dialog-warning",
                                                        GTK_ICON_SIZE_MENU),
                           FALSE, FALSE, 0);
        gtk_box_pack_start(GTK_BOX(box), w, TRUE, TRUE, 0);
        if (!node.key.empty()) gtk_widget_set_name(w, node.key.c_str());
        w = box;
        node.key += "-box";
      }
      break;
    }
    case Type::button: {
      w = gtk_button_new_with_label(node.text.c_str());
      attach(w, node);
      g_signal_connect(w, "clicked", G_CALLBACK(+[](GtkButton* b, gpointer) {
                         if (auto* n = nodeOf(b); n && n->onActivate) n->onActivate();
                       }),
                       nullptr);
      break;
    }
    case Type::link: w = gtk_link_button_new_with_label(node.uri.c_str(), node.text.c_str()); break;
    case Type::spinner:
      w = gtk_spinner_new();
      gtk_spinner_start(GTK_SPINNER(w));
      break;
    case Type::entry: {
      w = gtk_entry_new();
      gtk_entry_set_text(GTK_ENTRY(w), node.text.c_str());
      gtk_entry_set_placeholder_text(GTK_ENTRY(w), node.placeholder.c_str());
      gtk_widget_set_tooltip_text(w, node.placeholder.c_str());
      attach(w, node);
      g_signal_connect(w, "changed", G_CALLBACK(+[](GtkEditable* e, gpointer) {
                         if (auto* n = nodeOf(e); n && n->onText) n->onText(gtk_entry_get_text(GTK_ENTRY(e)));
                       }),
                       nullptr);
      break;
    }
    case Type::picker: {
      w = gtk_combo_box_text_new();
      for (auto& option : node.options) {
        if (option.divider) gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(w), "\x1f-divider", "");
        // A value may hold characters an id cannot: the index is the id.
        gtk_combo_box_text_append(GTK_COMBO_BOX_TEXT(w), nullptr, option.title.c_str());
      }
      gtk_combo_box_set_row_separator_func(
          GTK_COMBO_BOX(w),
          +[](GtkTreeModel* model, GtkTreeIter* iter, gpointer) -> gboolean {
            g_autofree gchar* id = nullptr;
            gtk_tree_model_get(model, iter, 1, &id, -1);
            return id && std::string(id) == "\x1f-divider";
          },
          nullptr, nullptr);
      int index = 0, selected = -1;
      for (auto& option : node.options) {
        if (option.divider) ++index;
        if (option.value == node.selected && selected < 0) selected = index;
        ++index;
      }
      gtk_combo_box_set_active(GTK_COMBO_BOX(w), selected);
      g_signal_connect(w, "scroll-event", G_CALLBACK(&passScrollOn), nullptr);
      attach(w, node);
      g_signal_connect(w, "changed", G_CALLBACK(+[](GtkComboBox* c, gpointer) {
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
                       nullptr);
      break;
    }
    case Type::radio: {
      GtkWidget* group = groups.count(node.uri) ? groups[node.uri] : nullptr;
      w = group ? gtk_radio_button_new_with_label_from_widget(GTK_RADIO_BUTTON(group), node.text.c_str())
                : gtk_radio_button_new_with_label(nullptr, node.text.c_str());
      if (!group) groups[node.uri] = w;
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), node.checked);
      attach(w, node);
      g_signal_connect(w, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer) {
                         auto* n = nodeOf(t);
                         if (n && n->onToggle && gtk_toggle_button_get_active(t)) n->onToggle(true);
                       }),
                       nullptr);
      break;
    }
    case Type::toggle: {
      w = gtk_check_button_new_with_label(node.text.c_str());
      gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(w), node.checked);
      attach(w, node);
      g_signal_connect(w, "toggled", G_CALLBACK(+[](GtkToggleButton* t, gpointer) {
                         if (auto* n = nodeOf(t); n && n->onToggle) n->onToggle(gtk_toggle_button_get_active(t));
                       }),
                       nullptr);
      break;
    }
  }
  if (!node.key.empty()) gtk_widget_set_name(w, node.key.c_str());
  if (!node.enabled) gtk_widget_set_sensitive(w, FALSE);
  return w;
}

void GtkFormWindow::present() {
  flush();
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
