// The main menu: every item's action reaches its target (on doubles of the
// windows), and the menu bar's shortcuts on a real GtkApplication.
#include "site/app_menu.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <cctype>
#include <map>
#include <set>

#include "base/app_helpers.h"
#include "platform/linux/gtk_main_menu.h"
#include "platform/linux/gtk_web_window.h"
#include "site/child_window_controller.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/key_events.h"

namespace veltrane {
namespace {

using testing::FakeWebWindow;

// A login item double that records each request and completes it at once with success, so the menu
// sees the new state before its own call returns.
class FakeLoginItem final : public platform::LoginItem {
 public:
  // What isEnabled reports; a test may set it directly to stand for a change made outside the
  // menu.
  bool enabled = false;
  // Each value setEnabled was asked for, in order, so a test can tell which way a toggle went.
  std::vector<bool> asked;
  bool isEnabled() const override { return enabled; }
  void setEnabled(bool on, std::function<void(bool)> done) override {
    asked.push_back(on);
    enabled = on;
    // The completion runs inside setEnabled itself, so nothing waits on the main loop.
    done(true);
  }
};

// Builds a main window and one pop-up on doubles from factory, with the pop-up active, and an
// AppMenu whose app-wide services only count their calls by name.
class AppMenuTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The controller makes its window through factory while it is constructed, so made.back() must
    // be read before anything else makes a window.
    main = std::make_unique<MainWindowController>(site);
    mainWindow = factory.made.back();
    main->show();
    // The last argument false shows the pop-up at once instead of waiting for the engine's
    // features; made.back() is now the pop-up, not the main window.
    child = children.makeWindow(nullptr, {}, false);
    childWindow = factory.made.back();
    // The pop-up is in front.
    mainWindow->active = false;
    childWindow->active = true;
    AppMenu::Services services;
    services.loginItem = &loginItem;
    // The lambda reaches the fixture's controller through this, so the menu must not outlive the
    // fixture's members.
    services.mainWindow = [this]() -> MainWindowController& { return *main; };
    // Each service bumps its own key in calls, the keys the cases read back.
    services.checkForUpdates = [this] { ++calls["checkForUpdates"]; };
    services.connectAgents = [this] { ++calls["connectAgents"]; };
    services.showAbout = [this] { ++calls["about"]; };
    services.quit = [this] { ++calls["quit"]; };
    // Built last, once every service is filled in, since the menu is given services at
    // construction.
    menu = std::make_unique<AppMenu>(site, children, services);
  }
  void TearDown() override {
    // Closes each pop-up still open, then turns the main loop briefly so the closed controllers
    // are released before the members go.
    for (auto* w : children.openWindows()) w->window().close();
    testing::runFor(std::chrono::milliseconds(20));
  }

  testing::FakeWindowFactory factory;
  testing::RecordingDesktop desktop;
  // Declared after factory and desktop so their addresses are set when this is built, and before
  // children, which is built from it.
  SiteServices site{{.windows = &factory, .desktop = &desktop, .defaults = nullptr, .siteURL = testing::standInSiteURL()}};
  ChildWindows children{site};
  FakeLoginItem loginItem;
  // Read through operator[], so a service never called reads 0 rather than failing the lookup.
  std::map<std::string, int> calls;
  std::unique_ptr<MainWindowController> main;
  FakeWebWindow* mainWindow = nullptr;
  ChildWindowController* child = nullptr;
  FakeWebWindow* childWindow = nullptr;
  // Declared last so it is destroyed first, before the controller and pop-ups its services and
  // actions refer to.
  std::unique_ptr<AppMenu> menu;
};

// The cases run in order and several build on the ones before (zoom level, find history, spell
// checking, presents), so reordering or removing one changes what later ones expect.
TEST_F(AppMenuTest, EveryItemReachesItsTarget) {
  FakeWebWindow& front = *childWindow;
  // The pop-up's page answers its close request itself, so it stays in front.
  front.view.scriptAnswers = {{true, true, ""}};
  struct Case {
    std::string action;
    std::optional<std::string> argument;
    std::function<bool()> reached;
  };
  // Snapshot before the cases: goToPage needs at least one present since, showMainWindow at least
  // three counted over the earlier actions and its own.
  int mainPresents = mainWindow->presents;
  // Zoom is traced in steps of 0.1: 1.0 in to 1.1, out to 1.0, out to 0.9, actual size back to
  // 1.0, compared exactly; findNext appends false and findPrevious true; spell checking is toggled
  // off, then on again.
  std::vector<Case> cases = {
      {"about", {}, [&] { return calls["about"] == 1; }},
      {"checkForUpdates", {}, [&] { return calls["checkForUpdates"] == 1; }},
      {"connectAgents", {}, [&] { return calls["connectAgents"] == 1; }},
      {"quit", {}, [&] { return calls["quit"] == 1; }},
      {"openSettings", {}, [&] { return main->pendingOpens().back().path == "/settings"; }},
      {"goToPage", "/inbox",
       [&] { return main->pendingOpens().back().path == "/inbox" && mainWindow->presents > mainPresents; }},
      {"showMainWindow", {}, [&] { return mainWindow->presents > mainPresents + 2; }},
      {"openWebsite", {}, [&] {
         // The website action must hand exactly one address to the desktop, and that address must
         // be https.
         return AppMenu::websiteAddress().starts_with("https://") &&
                desktop.opened == std::vector<std::string>{AppMenu::websiteAddress()};
       }},
      {"performClose", {}, [&] { return front.performCloses == 1 && mainWindow->performCloses == 0; }},
      {"printPage", {}, [&] { return front.view.prints == 1; }},
      {"undo", {}, [&] { return front.view.editing.back() == "Undo"; }},
      {"redo", {}, [&] { return front.view.editing.back() == "Redo"; }},
      {"cut", {}, [&] { return front.view.editing.back() == "Cut"; }},
      {"copy", {}, [&] { return front.view.editing.back() == "Copy"; }},
      {"paste", {}, [&] { return front.view.editing.back() == "Paste"; }},
      {"pasteAsPlainText", {}, [&] { return front.view.editing.back() == "PasteAsPlainText"; }},
      {"selectAll", {}, [&] { return front.view.editing.back() == "SelectAll"; }},
      {"showFindBar", {}, [&] { return front.findBars == 1; }},
      {"findNextMatch", {}, [&] { return front.findsAgain == std::vector<bool>{false}; }},
      {"findPreviousMatch", {}, [&] { return front.findsAgain == std::vector<bool>{false, true}; }},
      {"reloadPage", {}, [&] { return front.view.reloads == 1; }},
      {"zoomInPage", {}, [&] { return front.view.zoomLevel == 1.1; }},
      {"zoomOutPage", {}, [&] { return front.view.zoomLevel == 1.0; }},
      {"zoomOutPage", {}, [&] { return front.view.zoomLevel == 0.9; }},
      {"actualSizePage", {}, [&] { return front.view.zoomLevel == 1.0; }},
      {"toggleFullScreen", {}, [&] { return front.fullScreenToggles == 1; }},
      {"goBackPage", {}, [&] { return front.view.backs == 1; }},
      {"goForwardPage", {}, [&] { return front.view.forwards == 1; }},
      {"minimize", {}, [&] { return front.miniaturized == 1; }},
      {"maximize", {}, [&] { return front.maximizeToggles == 1; }},
      {"toggleContinuousSpellChecking", {}, [&] { return !factory.spelling && !menu->isChecked("toggleContinuousSpellChecking"); }},
      {"toggleContinuousSpellChecking", {}, [&] { return factory.spelling && menu->isChecked("toggleContinuousSpellChecking"); }},
  };
  for (const auto& c : cases) {
    // Each check runs straight after perform, so every target must be reached synchronously.
    menu->perform(c.action, c.argument);
    EXPECT_TRUE(c.reached()) << c.action;
  }
  // A Go item without its path does nothing.
  size_t queued = main->pendingOpens().size();
  // An absent argument must leave the queue of opens unchanged.
  menu->perform("goToPage", std::nullopt);
  EXPECT_EQ(main->pendingOpens().size(), queued);
  // Every action of the menu is one of those above.
  std::set<std::string> tested;
  for (const auto& c : cases) tested.insert(c.action);
  // Covered by the login item test instead of a case here.
  tested.insert("toggleOpenAtLogin");
  // Held in a std::function so the lambda can call itself for submenus; items with no action are
  // not checked, only walked.
  std::function<void(const std::vector<platform::MenuItem>&)> check = [&](const auto& items) {
    for (const auto& item : items) {
      if (!item.action.empty()) {
        EXPECT_TRUE(tested.count(item.action)) << item.action;
      }
      check(item.submenu);
    }
  };
  // Every menu of the bar is walked, so an action added to the menus without a case here fails the
  // test.
  for (const auto& m : AppMenu::menus("Veltrane")) check(m.items);
}

TEST_F(AppMenuTest, OpenAtLoginIsCheckedExactlyWhenEnabled) {
  int changes = 0;
  // Counts calls of the callback the menu fires when a check mark may have changed.
  menu->setChecksChanged([&] { ++changes; });
  EXPECT_FALSE(menu->isChecked("toggleOpenAtLogin"));
  menu->perform("toggleOpenAtLogin", std::nullopt);
  EXPECT_EQ(loginItem.asked, std::vector<bool>{true});
  EXPECT_TRUE(menu->isChecked("toggleOpenAtLogin"));
  EXPECT_EQ(changes, 1);
  // Switched off elsewhere: the mark follows.
  loginItem.enabled = false;
  EXPECT_FALSE(menu->isChecked("toggleOpenAtLogin"));
  loginItem.enabled = true;
  // The item reports enabled again, so this toggle must ask to turn it off.
  menu->perform("toggleOpenAtLogin", std::nullopt);
  EXPECT_EQ(loginItem.asked, (std::vector<bool>{true, false}));
  // An action without a check mark reads as unchecked.
  EXPECT_FALSE(menu->isChecked("openSettings"));
}

// A title as the menu shows it: the mnemonic's mark taken out.
std::string shown(const std::string& title) {
  // Each underscore is dropped and the character after it kept, so "_File" shows as "File" and an
  // escaped "My__App" as "My_App"; a lone trailing underscore stays.
  std::string out;
  for (size_t i = 0; i < title.size(); ++i) {
    // The character after the mark is appended unconditionally, which is how a doubled underscore
    // leaves one behind.
    if (title[i] == '_' && i + 1 < title.size()) ++i;
    out += title[i];
  }
  return out;
}

// The letter a title's mark names, lower case; 0 without one.
char mnemonic(const std::string& title) {
  // The first underscore followed by something other than an underscore names the letter; a
  // doubled underscore is stepped over as a pair, so "My__App" has none but "_My__App" gives 'm'.
  for (size_t i = 0; i + 1 < title.size(); ++i) {
    if (title[i] != '_') continue;
    // Cast to unsigned char because std::tolower is undefined for negative char values.
    if (title[i + 1] != '_') return char(std::tolower(static_cast<unsigned char>(title[i + 1])));
    ++i;
  }
  return 0;
}

TEST(AppMenuTitles, FollowTheDisplayNameButQuitStaysFixed) {
  // A display name other than the usual one, to show the application menu's titles follow it.
  auto menus = AppMenu::menus("Veltrane Beta");
  // Later indexes rely on this order: 0 the application menu, 2 Edit, 3 View, 4 Go, 5 Window.
  ASSERT_EQ(menus.size(), 7u);
  std::vector<std::string> titles;
  for (const auto& m : menus) titles.push_back(shown(m.title));
  EXPECT_EQ(titles, (std::vector<std::string>{"Veltrane Beta", "File", "Edit", "View", "Go", "Window", "Help"}));
  std::vector<std::string> appItems;
  for (const auto& item : menus[0].items) appItems.push_back(item.separator ? "-" : shown(item.title));
  // The quit item keeps the fixed name while About follows the display name.
  EXPECT_EQ(appItems, (std::vector<std::string>{"About Veltrane Beta", "Check for Updates\u2026", "-", "Settings\u2026",
                                                "Connect Claude and Codex\u2026", "Open at Login", "-", "Quit Veltrane"}));
  std::vector<std::string> windowItems;
  for (const auto& item : menus[5].items) windowItems.push_back(item.separator ? "-" : shown(item.title));
  // The Window menu ends with an item named for the main window.
  EXPECT_EQ(windowItems, (std::vector<std::string>{"Minimize", "Maximize", "-", "Veltrane Beta"}));
  std::vector<std::string> go;
  // Only the Go items that carry an argument are pages; each is paired with its path.
  for (const auto& item : menus[4].items)
    if (item.argument) go.push_back(shown(item.title) + " " + *item.argument);
  EXPECT_EQ(go, (std::vector<std::string>{"Home /dashboard", "Inbox /inbox", "Chat /chat", "Channels /channels",
                                          "Boards /boards", "Automations /automations", "Connections /connections",
                                          "Skills /skills"}));
}

// Every title of the bar and every item of a menu has a mnemonic of its
// own (Alt+F opens File; in an open menu the letter alone chooses), and a
// name with an underscore shows it as written.
TEST(AppMenuTitles, EachTitleHasItsOwnMnemonic) {
  // An underscore in the display name checks that the name is escaped, not taken as a mark.
  auto menus = AppMenu::menus("My_App");
  std::set<char> bar;
  for (const auto& m : menus) {
    char letter = mnemonic(m.title);
    EXPECT_NE(letter, 0) << m.title;
    // insert returns false as its second value when the letter is already on the bar.
    EXPECT_TRUE(bar.insert(letter).second) << m.title << " shares its letter on the bar";
  }
  EXPECT_EQ(shown(menus[0].title), "My_App");
  // The letters people expect for the standard menus, checked against what the titles name.
  std::map<std::string, char> usual = {{"File", 'f'}, {"Edit", 'e'}, {"View", 'v'}, {"Go", 'g'},
                                       {"Window", 'w'}, {"Help", 'h'}};
  for (const auto& m : menus)
    if (usual.count(shown(m.title))) {
      EXPECT_EQ(mnemonic(m.title), usual[shown(m.title)]) << m.title;
    }
  std::function<void(const std::string&, const std::vector<platform::MenuItem>&)> check =
      [&](const std::string& menu, const std::vector<platform::MenuItem>& items) {
        std::set<char> letters;
        for (const auto& item : items) {
          if (item.separator) continue;
          char letter = mnemonic(item.title);
          EXPECT_NE(letter, 0) << menu << " › " << item.title;
          EXPECT_TRUE(letters.insert(letter).second) << menu << " › " << item.title << " shares its letter";
          // A title shown for the other state must keep the same letter, so the key does not
          // change when the state flips.
          if (!item.checkedTitle.empty()) {
            EXPECT_EQ(mnemonic(item.checkedTitle), letter) << item.checkedTitle;
          }
          // Submenus are checked on their own, with letters unique only within each menu.
          check(shown(item.title), item.submenu);
        }
      };
  for (const auto& m : menus) check(shown(m.title), m.items);
  // Asked for as written.
  std::vector<std::string> edit;
  // Index 2 is Edit, per the order checked above.
  for (const auto& item : menus[2].items) edit.push_back(shown(item.title));
  EXPECT_NE(std::find(edit.begin(), edit.end(), "Paste and Match Style"), edit.end());
}

// The View menu's full-screen item tells which way it goes: "Leave Full
// Screen" while the window in front is in full screen.
TEST_F(AppMenuTest, TheFullScreenItemReadsLeaveInFullScreen) {
  // Points into menus, which stays alive to the end of the test.
  const platform::MenuItem* fullScreen = nullptr;
  auto menus = AppMenu::menus("Veltrane");
  // Index 3 is View.
  for (const auto& item : menus[3].items)
    if (item.action == "toggleFullScreen") fullScreen = &item;
  ASSERT_TRUE(fullScreen);
  EXPECT_EQ(shown(fullScreen->title), "Enter Full Screen");
  EXPECT_EQ(shown(fullScreen->checkedTitle), "Leave Full Screen");
  EXPECT_FALSE(fullScreen->checkable) << "its title tells the state, not a check mark";
  // For this action isChecked reports the full-screen state of the window in front, which picks
  // between the two titles.
  EXPECT_FALSE(menu->isChecked("toggleFullScreen"));
  // The pop-up is in front, so its state is the one read.
  childWindow->fullScreen = true;
  EXPECT_TRUE(menu->isChecked("toggleFullScreen")) << "the pop-up in front is in full screen";
  // Swapping the active flags moves the front to the main window, which is not in full screen.
  childWindow->active = false;
  mainWindow->active = true;
  EXPECT_FALSE(menu->isChecked("toggleFullScreen")) << "the main window in front is not";
}

// A menu handler that records each action performed as "action argument" and answers check marks
// from two fields the test sets, keeping the change callback so the test can fire it.
class RecordingHandler final : public platform::MenuHandler {
 public:
  std::vector<std::string> performed;
  bool checked = false;
  std::function<void()> changed;
  void perform(const std::string& action, const std::optional<std::string>& argument) override {
    // The argument follows a space, so goToPage with "/inbox" records "goToPage /inbox".
    performed.push_back(action + (argument ? " " + *argument : ""));
  }
  bool fullScreen = false;
  bool isChecked(const std::string& action) override {
    if (action == "toggleFullScreen") return fullScreen;
    // Only the login item has a check mark; any other action reads as unchecked.
    return action == "toggleOpenAtLogin" && checked;
  }
  void setChecksChanged(std::function<void()> c) override { changed = std::move(c); }
};

// One registered application for the process (GLib does not take a second
// registration in the same process well), the default one, as in the program.
GtkApplication* testApplication() {
  // A static local, made once per process; after a failed registration every later call also gets
  // null, with no second attempt.
  static GtkApplication* app = [] {
    // NON_UNIQUE so registering does not look for another running instance to hand over to.
    GtkApplication* made = gtk_application_new("ai.veltrane.test.menu", G_APPLICATION_NON_UNIQUE);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(made), nullptr, &error)) {
      // Recorded against whichever test first calls this.
      ADD_FAILURE() << (error ? error->message : "the application did not register");
      g_clear_error(&error);
      return static_cast<GtkApplication*>(nullptr);
    }
    g_application_set_default(G_APPLICATION(made));
    return made;
  }();
  return app;
}

TEST(GtkMainMenu, ShortcutsAndCheckMarksOnTheApplication) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GtkApplication* app = testApplication();
  ASSERT_TRUE(app);
  RecordingHandler handler;
  // Installs the menus and their actions on the application; the bar is checked once a window
  // shows.
  auto menu = std::make_unique<platform::linux_gtk::GtkMainMenu>(app, AppMenu::menus("Veltrane"), handler);
  GtkWidget* window = gtk_application_window_new(app);
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));
  // Waits until the window is mapped, so it has a GdkWindow to target the synthetic key events at.
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window); }));
  ASSERT_TRUE(gtk_application_get_menubar(app));

  // An empty action means the key must reach no action at all.
  const std::vector<std::pair<const char*, const char*>> shortcuts = {
      {"<Control>comma", "openSettings"},  {"<Control>h", ""},
      {"<Control>q", "quit"},              {"<Control>w", "performClose"},
      {"<Control>p", "printPage"},         {"<Control>f", "showFindBar"},
      {"<Control>g", "findNextMatch"},     {"<Shift><Control>g", "findPreviousMatch"},
      {"<Control>r", "reloadPage"},        {"<Control>0", "actualSizePage"},
      {"<Control>equal", "zoomInPage"},    {"<Control>minus", "zoomOutPage"},
      {"F11", "toggleFullScreen"},         {"<Control>bracketleft", "goBackPage"},
      {"<Control>bracketright", "goForwardPage"}, {"<Control>m", "minimize"},
      {"<Alt>Left", "goBackPage"},         {"<Alt>Right", "goForwardPage"},
      {"<Control>plus", "zoomInPage"},     {"<Control>KP_Add", "zoomInPage"},
      {"<Control>KP_Subtract", "zoomOutPage"}, {"F5", "reloadPage"},
  };
  for (const auto& [accelerator, action] : shortcuts) {
    guint key = 0;
    GdkModifierType mods{};
    // Turns the accelerator text into a keyval and modifier mask for the synthetic event.
    gtk_accelerator_parse(accelerator, &key, &mods);
    GdkEvent* press = gdk_event_new(GDK_KEY_PRESS);
    // The event holds its own reference to the window, released by gdk_event_free.
    press->key.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
    press->key.keyval = key;
    press->key.state = mods;
    press->key.time = GDK_CURRENT_TIME;
    // The keyboard of the default seat, the device a real key press carries.
    gdk_event_set_device(press, gdk_seat_get_keyboard(gdk_display_get_default_seat(gdk_display_get_default())));
    GdkKeymapKey* keys = nullptr;
    int count = 0;
    // Uses the first hardware keycode the keymap gives for the keyval; with no entry it stays 0.
    if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(gdk_display_get_default()), key, &keys, &count) &&
        count > 0)
      press->key.hardware_keycode = static_cast<guint16>(keys[0].keycode);
    g_free(keys);
    // Cleared before each press so only this key's actions are compared.
    handler.performed.clear();
    // Dispatched straight through GTK's event handling, as if it came from the display.
    gtk_main_do_event(press);
    gdk_event_free(press);
    // An empty action: the key is free for the page (Ctrl+H is history or hidden files elsewhere).
    auto expected = *action ? std::vector<std::string>{action} : std::vector<std::string>{};
    // Nothing is expected, so only a short fixed wait gives a stray action time to appear;
    // otherwise it waits for the first record.
    if (expected.empty())
      testing::runFor(std::chrono::milliseconds(10));
    else
      testing::runUntil([&] { return !handler.performed.empty(); });
    EXPECT_EQ(handler.performed, expected) << accelerator;
  }
  // Chosen from the menu: the Go pages carry their paths.
  handler.performed.clear();
  // Activating with a string parameter must reach the handler with that path as its argument.
  g_action_group_activate_action(G_ACTION_GROUP(app), "goToPage", g_variant_new_string("/inbox"));
  EXPECT_EQ(handler.performed, std::vector<std::string>{"goToPage /inbox"});

  auto state = [&] {
    // The returned state is an owned reference, released below; a missing action or state reads as
    // off.
    GVariant* v = g_action_group_get_action_state(G_ACTION_GROUP(app), "toggleOpenAtLogin");
    bool on = v && g_variant_get_boolean(v);
    if (v) g_variant_unref(v);
    return on;
  };
  EXPECT_FALSE(state());
  handler.checked = true;
  // The menu must have registered its callback with the handler.
  ASSERT_TRUE(handler.changed);
  // The action's state is brought in line with the handler once the callback fires.
  handler.changed();
  EXPECT_TRUE(state());
  // Set off before activating, so the state read after the command shows whether the menu asked
  // the handler again.
  handler.checked = false;
  g_action_group_activate_action(G_ACTION_GROUP(app), "toggleOpenAtLogin", nullptr);
  EXPECT_EQ(handler.performed.back(), "toggleOpenAtLogin");
  EXPECT_FALSE(state()) << "asked again after the command";

  // The window goes before the menu, while the menu's actions still exist.
  gtk_widget_destroy(window);
  menu.reset();
}

// Stops once a bar is found; gtk_container_forall also visits internal children, where an
// application window keeps its menu bar.
void findMenuBar(GtkWidget* widget, gpointer out) {
  auto** found = static_cast<GtkWidget**>(out);
  if (*found) return;
  if (GTK_IS_MENU_BAR(widget))
    *found = widget;
  else if (GTK_IS_CONTAINER(widget))
    gtk_container_forall(GTK_CONTAINER(widget), &findMenuBar, out);
}

GtkWidget* menuBarOf(GtkWidget* window) {
  GtkWidget* bar = nullptr;
  gtk_container_forall(GTK_CONTAINER(window), &findMenuBar, &bar);
  // A bar that exists but is hidden counts as no bar.
  return bar && gtk_widget_get_visible(bar) ? bar : nullptr;
}

// The label the menu model gives the item of `action`, searched through
// sections and submenus.
std::string labelOf(GMenuModel* model, const std::string& action) {
  // Depth-first over items, sections and submenus; the first non-empty label for the action wins,
  // and an empty string means none was found.
  for (int i = 0; i < g_menu_model_get_n_items(model); ++i) {
    gchar* name = nullptr;
    // Action names as the model stores them, with the prefix, such as "app.toggleFullScreen".
    if (g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_ACTION, "s", &name)) {
      bool match = action == name;
      g_free(name);
      if (match) {
        gchar* label = nullptr;
        g_menu_model_get_item_attribute(model, i, G_MENU_ATTRIBUTE_LABEL, "s", &label);
        std::string out = label ? label : "";
        g_free(label);
        return out;
      }
    }
    for (const char* link : {G_MENU_LINK_SECTION, G_MENU_LINK_SUBMENU}) {
      // Each link is a new reference, released after the search below it.
      GMenuModel* inner = g_menu_model_get_item_link(model, i, link);
      if (!inner) continue;
      std::string found = labelOf(inner, action);
      g_object_unref(inner);
      if (!found.empty()) return found;
    }
  }
  return {};
}

// The window manager's answer to a full-screen request, as GDK hands it on.
void sendFullScreenState(GtkWidget* window, bool fullScreen) {
  GdkEvent* state = gdk_event_new(GDK_WINDOW_STATE);
  state->window_state.window = GDK_WINDOW(g_object_ref(gtk_widget_get_window(window)));
  // Only the full-screen bit is marked as changed, so other window states are left as they were.
  state->window_state.changed_mask = GDK_WINDOW_STATE_FULLSCREEN;
  state->window_state.new_window_state = fullScreen ? GDK_WINDOW_STATE_FULLSCREEN : GdkWindowState(0);
  // Handled synchronously, so the bar and label have changed by the time this returns.
  gtk_main_do_event(state);
  gdk_event_free(state);
}

// On a real window of the application: Alt and a title's letter open its
// menu; in full screen the bar hides, the item reads "Leave Full Screen",
// and F10 calls the bar up until its menus close.
TEST(GtkMainMenu, MnemonicsOpenMenusAndFullScreenHidesTheBar) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GtkApplication* app = testApplication();
  ASSERT_TRUE(app);
  RecordingHandler handler;
  auto menu = std::make_unique<platform::linux_gtk::GtkMainMenu>(app, AppMenu::menus("Veltrane"), handler);
  platform::WebViewConfiguration configuration;
  configuration.pageHandlerName = "veltraneMac";
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto web = factory.makeWindow(configuration, {800, 600}, {400, 300});
  // A reference dynamic_cast, which throws if the factory made another kind of window.
  GtkWidget* window = dynamic_cast<platform::linux_gtk::GtkWebWindow&>(*web).gtkWindow();
  ASSERT_TRUE(GTK_IS_APPLICATION_WINDOW(window));
  web->present();
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window); }));
  GtkWidget* bar = menuBarOf(window);
  ASSERT_TRUE(bar);

  // Alt+E opens Edit.
  GtkWidget* edit = nullptr;
  // g_autoptr frees the list itself at scope end, not the children it names.
  g_autoptr(GList) items = gtk_container_get_children(GTK_CONTAINER(bar));
  for (GList* l = items; l; l = l->next)
    if (std::string(gtk_menu_item_get_label(GTK_MENU_ITEM(l->data))) == "_Edit") edit = GTK_WIDGET(l->data);
  ASSERT_TRUE(edit);
  // MOD1 is Alt; the letter alone, not the label, must find the Edit menu.
  testing::pressKey(window, GDK_KEY_e, GDK_MOD1_MASK);
  EXPECT_TRUE(testing::runUntil([&] {
    GtkWidget* submenu = gtk_menu_item_get_submenu(GTK_MENU_ITEM(edit));
    return submenu && gtk_widget_get_mapped(submenu);
  })) << "Alt+E did not open the Edit menu";
  // Closes the open menu so it does not take the following keys and events.
  gtk_menu_shell_cancel(GTK_MENU_SHELL(bar));
  GMenuModel* model = gtk_application_get_menubar(app);
  EXPECT_EQ(labelOf(model, "app.toggleFullScreen"), "Enter _Full Screen");

  // Set before the state event, so the label refreshed on that event reads the new state.
  handler.fullScreen = true;
  sendFullScreenState(window, true);
  EXPECT_FALSE(menuBarOf(window)) << "the bar hides in full screen";
  EXPECT_EQ(labelOf(model, "app.toggleFullScreen"), "Leave _Full Screen");
  // F10 with no modifiers, pressed while the bar is hidden.
  testing::pressKey(window, GDK_KEY_F10, GdkModifierType(0));
  GtkWidget* calledUp = menuBarOf(window);
  ASSERT_TRUE(calledUp) << "F10 shows the bar";
  // The bar counts as called up once one of its items is selected.
  EXPECT_TRUE(testing::runUntil([&] { return gtk_menu_shell_get_selected_item(GTK_MENU_SHELL(calledUp)) != nullptr; }));
  gtk_menu_shell_cancel(GTK_MENU_SHELL(calledUp));
  // Closing its menus must hide the bar again while still in full screen.
  EXPECT_TRUE(testing::runUntil([&] { return menuBarOf(window) == nullptr; })) << "hidden again once its menus close";

  handler.fullScreen = false;
  sendFullScreenState(window, false);
  EXPECT_TRUE(menuBarOf(window)) << "back with the window";
  EXPECT_EQ(labelOf(model, "app.toggleFullScreen"), "Enter _Full Screen");

  // The web window goes before the menu, as in the test above.
  web.reset();
  menu.reset();
}

}  // namespace
}  // namespace veltrane
