// The form window of settings: a new content updates the widgets in place,
// the keyboard closes and quits it as any window here, and a screen reader
// finds its labels, mnemonics and headings.
#include "platform/linux/gtk_form_window.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"
#include "support/key_events.h"
#include "support/accessibles.h"

namespace veltrane {
namespace {

using platform::FormNode;
using Type = FormNode::Type;
using platform::linux_gtk::GtkFormWindow;

FormNode node(Type type, std::string key = {}, std::string text = {}) {
  FormNode n;
  n.type = type;
  n.key = std::move(key);
  n.text = std::move(text);
  return n;
}

GtkWidget* named(GtkWidget* root, const std::string& name) {
  if (name == gtk_widget_get_name(root)) return root;
  if (!GTK_IS_CONTAINER(root)) return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(root));
  GtkWidget* found = nullptr;
  for (GList* l = children; l && !found; l = l->next) found = named(GTK_WIDGET(l->data), name);
  g_list_free(children);
  return found;
}

class GtkFormWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
    window = std::make_unique<GtkFormWindow>("Settings", 540, 620, "TestForm", nullptr);
  }

  // One section per agent, as the agents window draws them: a grid of
  // labelled choices, a check box, and a note that comes and goes.
  FormNode content(bool onlyMe, bool warning, const std::string& access = "read") {
    FormNode root = node(Type::column, "root");
    for (std::string kind : {"claude", "codex"}) {
      FormNode section = node(Type::section, "section-" + kind, kind == "claude" ? "Claude Code" : "Codex");
      FormNode grid = node(Type::column);
      FormNode picker = node(Type::picker, "access-" + kind);
      picker.options = {{"read", "Read and reply"}, {"edit", "Edit this folder"}};
      picker.selected = access;
      picker.onText = [this](const std::string& value) { chosen.push_back(value); };
      FormNode field = node(Type::field, {}, "What it may do");
      field.children.push_back(std::move(picker));
      grid.children.push_back(std::move(field));
      grid.children.push_back(node(Type::label, {}, "These apply to every session."));
      section.children.push_back(std::move(grid));
      FormNode toggle = node(Type::toggle, "only-me-" + kind, "Only I can wake it");
      toggle.checked = onlyMe;
      toggle.onToggle = [this](bool on) { toggles.push_back(on); };
      section.children.push_back(std::move(toggle));
      if (warning && kind == "codex") {
        FormNode note = node(Type::label, "codex-warning", "Anyone in the team can wake it.");
        note.warning = true;
        section.children.push_back(std::move(note));
      }
      FormNode line = node(Type::row);
      line.children.push_back(node(Type::spacer));
      FormNode disconnect = node(Type::button, "disconnect-" + kind, "Disconnect");
      disconnect.onActivate = [this, kind] { pressed.push_back(kind); };
      line.children.push_back(std::move(disconnect));
      section.children.push_back(std::move(line));
      root.children.push_back(std::move(section));
    }
    return root;
  }
  void show(FormNode root) {
    window->setContent(std::move(root));
    window->present();
    ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window->widget()); }));
  }
  GtkWidget* widget(const std::string& name) { return named(window->widget(), name); }

  std::unique_ptr<GtkFormWindow> window;
  std::vector<std::string> chosen;
  std::vector<bool> toggles;
  std::vector<std::string> pressed;
};

// A change redraws nothing that did not change: the same widgets and
// accessible objects with new values, the focus where it was, and no
// control's handler runs for a value the program put in.
TEST_F(GtkFormWindowTest, ANewContentUpdatesTheSameWidgetsInPlace) {
  show(content(true, false));
  GtkWidget* toggle = widget("only-me-codex");
  GtkWidget* picker = widget("access-claude");
  ASSERT_TRUE(toggle && picker);
  gtk_widget_grab_focus(toggle);
  ASSERT_EQ(gtk_window_get_focus(GTK_WINDOW(window->widget())), toggle);
  std::set<AtkObject*> before;
  testing::collectAccessibles(gtk_widget_get_accessible(window->widget()), before);
  AtkObject* toggleAccessible = gtk_widget_get_accessible(toggle);

  // The person unticks the box; the model answers with a warning and
  // another choice elsewhere.
  gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(toggle), FALSE);
  EXPECT_EQ(toggles, std::vector<bool>{false});
  window->setContent(content(false, true, "edit"));
  window->flush();

  EXPECT_EQ(widget("only-me-codex"), toggle);
  EXPECT_EQ(gtk_widget_get_accessible(toggle), toggleAccessible);
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window->widget())), toggle) << "the focus stays on the check box";
  EXPECT_EQ(widget("access-claude"), picker);
  EXPECT_EQ(gtk_combo_box_get_active(GTK_COMBO_BOX(picker)), 1) << "the new value is shown";
  EXPECT_TRUE(chosen.empty()) << "a value put in by the program is not a choice";
  EXPECT_EQ(toggles, std::vector<bool>{false});
  ASSERT_TRUE(widget("codex-warning"));
  EXPECT_TRUE(gtk_widget_get_visible(widget("codex-warning")));
  std::set<AtkObject*> after;
  testing::collectAccessibles(gtk_widget_get_accessible(window->widget()), after);
  for (AtkObject* kept : before) EXPECT_TRUE(after.count(kept)) << atk_role_get_name(atk_object_get_role(kept));
  EXPECT_LE(after.size(), before.size() + 4) << "only the warning and its sign are new";

  // The warning goes again: only it.
  window->setContent(content(false, false, "edit"));
  window->flush();
  EXPECT_FALSE(widget("codex-warning-box"));
  EXPECT_EQ(widget("only-me-codex"), toggle);

  // A control that changes its kind is made anew, and takes the focus back
  // where it had it.
  FormNode changed = content(false, false, "edit");
  gtk_widget_grab_focus(widget("disconnect-claude"));
  auto& button = changed.children[0].children.back().children.back();
  button.type = Type::toggle;
  button.text = "Keep connected";
  window->setContent(std::move(changed));
  window->flush();
  GtkWidget* remade = widget("disconnect-claude");
  ASSERT_TRUE(GTK_IS_CHECK_BUTTON(remade));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(window->widget())), remade);
  // Order is kept: the line is still last in its section, after the check box.
  GtkWidget* section = widget("section-claude");
  g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(section));
  EXPECT_EQ(GTK_WIDGET(g_list_last(children)->data), gtk_widget_get_parent(remade));
}

TEST_F(GtkFormWindowTest, EscapeAndCtrlWCloseAndCtrlQRunsTheApplicationsQuit) {
  GtkApplication* app = gtk_application_new("ai.veltrane.test.form", G_APPLICATION_NON_UNIQUE);
  GError* error = nullptr;
  ASSERT_TRUE(g_application_register(G_APPLICATION(app), nullptr, &error)) << (error ? error->message : "");
  g_application_set_default(G_APPLICATION(app));
  int quits = 0;
  GSimpleAction* quit = g_simple_action_new("quit", nullptr);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer count) {
                     ++*static_cast<int*>(count);
                   }),
                   &quits);
  g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(quit));
  const char* keys[] = {"<Control>q", nullptr};
  gtk_application_set_accels_for_action(app, "app.quit", keys);

  show(content(true, false));
  struct Case {
    const char* what;
    guint keyval;
    GdkModifierType state;
  } closing[] = {{"Escape", GDK_KEY_Escape, GdkModifierType(0)}, {"Ctrl+W", GDK_KEY_w, GDK_CONTROL_MASK}};
  for (const auto& c : closing) {
    SCOPED_TRACE(c.what);
    window->present();
    ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window->widget()); }));
    gtk_widget_grab_focus(widget("access-codex"));
    testing::pressKey(window->widget(), c.keyval, c.state);
    EXPECT_TRUE(testing::runUntil([&] { return !window->isVisible(); }));
  }
  EXPECT_EQ(quits, 0);

  window->present();
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window->widget()); }));
  testing::pressKey(window->widget(), GDK_KEY_q, GDK_CONTROL_MASK);
  EXPECT_EQ(quits, 1);
  // A key the window does not take goes on to the focused control.
  gtk_widget_grab_focus(widget("access-codex"));
  testing::pressKey(window->widget(), GDK_KEY_w);
  EXPECT_TRUE(window->isVisible());

  window.reset();
  g_application_set_default(nullptr);
  g_object_unref(quit);
  g_object_unref(app);
}

// The label of a choice's control, as a screen reader finds it.
GtkWidget* labelOf(GtkWidget* control) {
  AtkRelationSet* relations = atk_object_ref_relation_set(gtk_widget_get_accessible(control));
  AtkRelation* by = atk_relation_set_get_relation_by_type(relations, ATK_RELATION_LABELLED_BY);
  GtkWidget* label = nullptr;
  if (by && atk_relation_get_target(by)->len == 1)
    label = gtk_accessible_get_widget(GTK_ACCESSIBLE(g_ptr_array_index(atk_relation_get_target(by), 0)));
  g_object_unref(relations);
  return label;
}

// Each label of a choice, check box and button reaches its control with a
// mnemonic of its own: where a label repeats (the same setting in both
// sections), the first has the letter and the others none, so Alt and the
// letter work the control at once instead of only moving between them.
// Section titles are headings.
TEST_F(GtkFormWindowTest, LabelsHaveMnemonicsAndSectionTitlesAreHeadings) {
  show(content(true, false));
  std::vector<guint> keys;
  testing::collectMnemonics(window->widget(), keys);
  EXPECT_EQ(std::set<guint>(keys.begin(), keys.end()).size(), keys.size()) << "a mnemonic repeats";

  // Both choices are named by their label; only the first label has a letter.
  GtkWidget* label = labelOf(widget("access-claude"));
  GtkWidget* second = labelOf(widget("access-codex"));
  ASSERT_TRUE(GTK_IS_LABEL(label) && GTK_IS_LABEL(second));
  for (GtkWidget* l : {label, second}) {
    EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(l)), "What it may do") << "the underline mark is not read";
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(l)), "What it may do");
  }
  guint keyval = gtk_label_get_mnemonic_keyval(GTK_LABEL(label));
  ASSERT_NE(keyval, guint(GDK_KEY_VoidSymbol));
  EXPECT_EQ(gtk_label_get_mnemonic_widget(GTK_LABEL(label)), widget("access-claude"));
  EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(second)), guint(GDK_KEY_VoidSymbol));

  // Alt and the letter take the focus to the first section's choice, and
  // pressed again leave it there. (A drop-down's focus is on the button
  // inside it.)
  auto pickerWithFocus = [&]() -> std::string {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window->widget()));
    for (const char* name : {"access-claude", "access-codex"})
      if (focus && (focus == widget(name) || gtk_widget_is_ancestor(focus, widget(name)))) return name;
    return "";
  };
  for (int i = 0; i < 2; ++i) {
    testing::pressKey(window->widget(), keyval, GDK_MOD1_MASK);
    EXPECT_EQ(pickerWithFocus(), "access-claude") << "press " << i + 1;
  }

  // Different labels, different letters.
  std::set<guint> letters;
  std::vector<std::string> controls = {"access-claude", "only-me-claude", "disconnect-claude"};
  for (const auto& name : controls) {
    GtkWidget* control = widget(name);
    GtkWidget* mark = GTK_IS_BUTTON(control) && !GTK_IS_COMBO_BOX(control) ? gtk_bin_get_child(GTK_BIN(control))
                                                                            : nullptr;
    if (!mark) mark = label;
    ASSERT_TRUE(GTK_IS_LABEL(mark)) << name;
    guint letter = gtk_label_get_mnemonic_keyval(GTK_LABEL(mark));
    EXPECT_NE(letter, guint(GDK_KEY_VoidSymbol)) << name;
    letters.insert(gdk_keyval_to_lower(letter));
  }
  EXPECT_EQ(letters.size(), controls.size());

  // Once the first section has gone, the second's label takes the same
  // letter, and the key reaches its choice.
  FormNode codexOnly = content(true, false);
  codexOnly.children.erase(codexOnly.children.begin());
  window->setContent(std::move(codexOnly));
  window->flush();
  EXPECT_EQ(gtk_label_get_mnemonic_keyval(GTK_LABEL(labelOf(widget("access-codex")))), keyval);
  testing::pressKey(window->widget(), keyval, GDK_MOD1_MASK);
  EXPECT_EQ(pickerWithFocus(), "access-codex");

  // A letter of its own works the control at once: with a Disconnect
  // button in each section, the first is pressed.
  window->setContent(content(true, false));
  window->flush();
  GtkWidget* disconnect = widget("disconnect-claude");
  testing::pressKey(window->widget(), gtk_label_get_mnemonic_keyval(GTK_LABEL(gtk_bin_get_child(GTK_BIN(disconnect)))),
           GDK_MOD1_MASK);
  EXPECT_TRUE(testing::runUntil([&] { return !pressed.empty(); }));
  EXPECT_EQ(pressed, std::vector<std::string>{"claude"});

  // The titles read as headings; each section is named by its title.
  window->setContent(content(true, false));
  window->flush();
  for (const auto& [name, title] : {std::pair{"section-claude", "Claude Code"}, std::pair{"section-codex", "Codex"}}) {
    GtkWidget* section = widget(name);
    ASSERT_TRUE(section);
    g_autoptr(GList) children = gtk_container_get_children(GTK_CONTAINER(section));
    GtkWidget* header = GTK_WIDGET(children->data);
    EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(header)), ATK_ROLE_HEADING) << name;
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(header)), title);
    EXPECT_STREQ(atk_object_get_name(gtk_widget_get_accessible(section)), title);
  }
}

// When a drawing takes away the control that has the focus, the focus waits
// until something in its section can take it: a control, else the message
// of what went wrong (which a screen reader is told of as an alert, a new
// one whenever it says something else). It never goes to another section.
TEST_F(GtkFormWindowTest, AFocusedControlThatGoesLeavesTheFocusToWhatTakesItsPlace) {
  enum class Shows { button, spinner, message };
  auto content = [](Shows claude) {
    FormNode root = node(Type::column, "root");
    for (std::string kind : {"claude", "codex"}) {
      FormNode section = node(Type::section, "section-" + kind, kind);
      FormNode line = node(Type::row);
      line.children.push_back(node(Type::spacer));
      Shows shows = kind == "claude" ? claude : Shows::button;
      if (shows == Shows::button) line.children.push_back(node(Type::button, "connect-" + kind, "Connect"));
      if (shows == Shows::spinner) line.children.push_back(node(Type::spinner, "connecting-" + kind));
      section.children.push_back(std::move(line));
      if (shows == Shows::message) {
        FormNode message = node(Type::label, "message-" + kind, "Veltrane could not connect.");
        message.error = true;
        section.children.push_back(std::move(message));
      }
      root.children.push_back(std::move(section));
    }
    return root;
  };
  show(content(Shows::button));
  GtkWindow* gtkWindow = GTK_WINDOW(window->widget());
  gtk_widget_grab_focus(widget("connect-claude"));
  ASSERT_EQ(gtk_window_get_focus(gtkWindow), widget("connect-claude"));

  window->setContent(content(Shows::spinner));
  window->flush();
  EXPECT_EQ(gtk_window_get_focus(gtkWindow), nullptr) << "nothing in its section takes it yet";
  window->setContent(content(Shows::message));
  window->flush();
  GtkWidget* message = widget("message-claude");
  ASSERT_TRUE(message);
  EXPECT_EQ(gtk_window_get_focus(gtkWindow), message);
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(message)), ATK_ROLE_ALERT);

  // Another failure that says something else is a new alert, and keeps the focus.
  bool gone = false;
  g_signal_connect(message, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer gone) { *static_cast<bool*>(gone) = true; }),
                   &gone);
  FormNode again = content(Shows::message);
  again.children[0].children.back().text = "Sign in to Veltrane first.";
  window->setContent(std::move(again));
  window->flush();
  GtkWidget* next = widget("message-claude");
  ASSERT_TRUE(next);
  EXPECT_TRUE(gone) << "the message was changed in place";
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(next)), "Sign in to Veltrane first.");
  EXPECT_EQ(atk_object_get_role(gtk_widget_get_accessible(next)), ATK_ROLE_ALERT);
  EXPECT_EQ(gtk_window_get_focus(gtkWindow), next);
}

// The contrast of two colours as the web's accessibility guidelines
// define it (relative luminance of sRGB).
double contrastRatio(const GdkRGBA& a, const GdkRGBA& b) {
  auto luminance = [](const GdkRGBA& c) {
    auto linear = [](double v) { return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    return 0.2126 * linear(c.red) + 0.7152 * linear(c.green) + 0.0722 * linear(c.blue);
  };
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

std::string colourText(const GdkRGBA& colour) {
  g_autofree char* text = gdk_rgba_to_string(&colour);
  return text;
}

// What went wrong reads at 4.5:1 at least against the window, in the light
// theme and in the dark one, also when the theme is switched while the
// window is open; and it is still drawn red.
TEST_F(GtkFormWindowTest, AnErrorTextReadsInTheLightAndTheDarkTheme) {
  GtkSettings* settings = gtk_settings_get_default();
  g_autofree char* themeWas = nullptr;
  gboolean darkWas = FALSE;
  g_object_get(settings, "gtk-theme-name", &themeWas, "gtk-application-prefer-dark-theme", &darkWas, nullptr);
  struct Restore {
    GtkSettings* settings;
    std::string theme;
    gboolean dark;
    ~Restore() {
      g_object_set(settings, "gtk-theme-name", theme.c_str(), "gtk-application-prefer-dark-theme", dark, nullptr);
    }
  } restore{settings, themeWas ? themeWas : "Adwaita", darkWas};

  FormNode root = node(Type::column, "root");
  FormNode message = node(Type::label, "message", "Veltrane could not connect.");
  message.error = true;
  root.children.push_back(std::move(message));
  show(std::move(root));
  GtkWidget* label = widget("message");
  ASSERT_TRUE(label);

  auto background = [&] {
    GtkStyleContext* style = gtk_widget_get_style_context(window->widget());
    GdkRGBA* colour = nullptr;
    gtk_style_context_get(style, gtk_style_context_get_state(style), GTK_STYLE_PROPERTY_BACKGROUND_COLOR, &colour,
                          nullptr);
    GdkRGBA out = *colour;
    gdk_rgba_free(colour);
    return out;
  };
  auto text = [&] {
    GtkStyleContext* style = gtk_widget_get_style_context(label);
    GdkRGBA colour;
    gtk_style_context_get_color(style, gtk_style_context_get_state(style), &colour);
    return colour;
  };
  for (bool dark : {false, true, false}) {
    SCOPED_TRACE(dark ? "dark" : "light");
    g_object_set(settings, "gtk-theme-name", "Adwaita", "gtk-application-prefer-dark-theme", dark, nullptr);
    // The theme in use is the one asked for: a dark window or a light one.
    GdkRGBA white{1, 1, 1, 1};
    ASSERT_TRUE(testing::runUntil([&] { return (contrastRatio(background(), white) > 4.5) == dark; }));
    // The label's style follows the theme's on a later frame.
    EXPECT_TRUE(testing::runUntil([&] { return contrastRatio(text(), background()) >= 4.5; }))
        << "text " << colourText(text()) << " on " << colourText(background()) << ": "
        << contrastRatio(text(), background()) << ":1";
    GdkRGBA shown = text();
    EXPECT_GT(shown.red, shown.green + 0.2) << "an error is drawn red";
  }
}

// A text with underscores shows them as written, not as a mnemonic mark.
TEST_F(GtkFormWindowTest, AnUnderscoreInATextStaysAnUnderscore) {
  FormNode root = node(Type::column);
  root.children.push_back(node(Type::button, "b", "Use my_worker"));
  show(std::move(root));
  GtkWidget* label = gtk_bin_get_child(GTK_BIN(widget("b")));
  ASSERT_TRUE(GTK_IS_LABEL(label));
  EXPECT_STREQ(gtk_label_get_text(GTK_LABEL(label)), "Use my_worker");
}

}  // namespace
}  // namespace veltrane
