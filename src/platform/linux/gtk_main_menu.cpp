/*
 * Builds the application's menu bar from the Menu list as nested GMenu models, and binds each item
 * to an "app." action that is made once per action name and registered with its accelerators.
 * Activating an action calls the handler's perform, then refresh, which asks the handler for every
 * check state again. A stateful action gets the new boolean, and an item with a checked title is
 * rebuilt in place when its state flips. Refresh also runs when a window of the application
 * becomes active or enters or leaves full screen, and when the handler reports a change; the
 * destructor undoes each connection and action.
 */
#include "platform/linux/gtk_main_menu.h"

#include <gtk/gtk.h>

#include <set>

#include "platform/linux/app_icon.h"
#include "platform/linux/gobject_ptr.h"
#include "platform/linux/gtk_desktop.h"

namespace veltrane::platform::linux_gtk {

// Keeps what the menu made so the destructor can undo it: the actions it holds one reference to,
// the names of stateful actions, and the titled items with where they sit.
struct GtkMainMenu::Impl {
  GtkApplication* app = nullptr;
  MenuHandler* handler = nullptr;
  std::vector<GSimpleAction*> actions;
  std::vector<std::string> checkable;
  // Items whose title tells a state: where each sits and what it shows now.
  struct Titled {
    GObjectPtr<GMenu> section;
    // Position within `section` when the item was appended; refresh replaces the item at this
    // position.
    int index = 0;
    MenuItem item;
    // The state the shown title was made for; refresh rebuilds the item only when the handler's
    // answer differs.
    bool checked = false;
  };
  std::vector<Titled> titled;
  gulong windowAdded = 0;

  // Only a string parameter is passed on as the argument. The command may change check states, so
  // refresh follows.
  static void onActivate(GSimpleAction* action, GVariant* parameter, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    std::optional<std::string> argument;
    if (parameter && g_variant_is_of_type(parameter, G_VARIANT_TYPE_STRING)) argument = g_variant_get_string(parameter, nullptr);
    self->handler->perform(g_action_get_name(G_ACTION(action)), argument);
    self->refresh();
  }

  void refresh() {
    for (const auto& name : checkable)
      if (GAction* action = g_action_map_lookup_action(G_ACTION_MAP(app), name.c_str()))
        g_simple_action_set_state(G_SIMPLE_ACTION(action), g_variant_new_boolean(handler->isChecked(name)));
    for (auto& t : titled) {
      bool checked = handler->isChecked(t.item.action);
      if (checked == t.checked) continue;
      t.checked = checked;
      g_autoptr(GMenuItem) entry = menuItem(t.item, checked);
      // A new item with the other title takes the old one's index, so the order in the section
      // stays.
      g_menu_remove(t.section.get(), t.index);
      g_menu_insert_item(t.section.get(), t.index, entry);
    }
  }

  static GMenuItem* menuItem(const MenuItem& item, bool checked) {
    // Uses `checkedTitle` when checked, else `title`; the target, when there is an argument, is
    // the string onActivate receives.
    GMenuItem* entry = g_menu_item_new((checked ? item.checkedTitle : item.title).c_str(), nullptr);
    if (!item.action.empty()) {
      std::string name = "app." + item.action;
      g_menu_item_set_action_and_target_value(entry, name.c_str(),
                                              item.argument ? g_variant_new_string(item.argument->c_str()) : nullptr);
    }
    return entry;
  }

  // A window entering or leaving full screen may change a title.
  static gboolean onWindowState(GtkWidget*, GdkEventWindowState* event, gpointer data) {
    if (event->changed_mask & GDK_WINDOW_STATE_FULLSCREEN) static_cast<Impl*>(data)->refresh();
    return FALSE;
  }

  static void onWindowActive(GObject* window, GParamSpec*, gpointer data) {
    // Only becoming active matters; losing the focus leaves the marks as they are.
    if (gtk_window_is_active(GTK_WINDOW(window))) static_cast<Impl*>(data)->refresh();
  }

  static void onWindowAdded(GtkApplication*, GtkWindow* window, gpointer data) {
    // Both connections carry this Impl as data, which is how the destructor finds and removes
    // them.
    g_signal_connect(window, "notify::is-active", G_CALLBACK(&Impl::onWindowActive), data);
    g_signal_connect(window, "window-state-event", G_CALLBACK(&Impl::onWindowState), data);
  }

  void addAction(const MenuItem& item, std::set<std::string>& made) {
    // `made` is shared across the whole menu bar, so the first item naming an action decides its
    // kind: stateful with the handler's answer when checkable, else taking a string only if that
    // item has an argument.
    if (item.action.empty() || made.count(item.action)) return;
    made.insert(item.action);
    GSimpleAction* action =
        item.checkable ? g_simple_action_new_stateful(item.action.c_str(), nullptr,
                                                      g_variant_new_boolean(handler->isChecked(item.action)))
                       : g_simple_action_new(item.action.c_str(), item.argument ? G_VARIANT_TYPE_STRING : nullptr);
    if (item.checkable) checkable.push_back(item.action);
    g_signal_connect(action, "activate", G_CALLBACK(&Impl::onActivate), this);
    g_action_map_add_action(G_ACTION_MAP(app), G_ACTION(action));
    actions.push_back(action);
    if (!item.accelerators.empty()) {
      std::vector<const char*> keys;
      for (const auto& k : item.accelerators) keys.push_back(k.c_str());
      keys.push_back(nullptr);
      std::string detailed = "app." + item.action;
      gtk_application_set_accels_for_action(app, detailed.c_str(), keys.data());
    }
  }

  // Items between separators make one section each.
  GMenu* build(const std::vector<MenuItem>& items, std::set<std::string>& made) {
    // `menu` holds only sections; `section` collects items until a separator or the end. Items A,
    // separator, B, C give two sections, [A] and [B, C]; a leading or doubled separator adds no
    // empty section.
    GMenu* menu = g_menu_new();
    auto section = GObjectPtr<GMenu>::adopt(g_menu_new());
    auto close = [&] {
      if (g_menu_model_get_n_items(G_MENU_MODEL(section.get())) > 0)
        g_menu_append_section(menu, nullptr, G_MENU_MODEL(section.get()));
      section = GObjectPtr<GMenu>::adopt(g_menu_new());
    };
    for (const auto& item : items) {
      if (item.separator) {
        close();
        continue;
      }
      if (!item.submenu.empty()) {
        // The submenu shares `made`, so an action named in it and elsewhere is made once.
        g_autoptr(GMenu) sub = build(item.submenu, made);
        g_menu_append_submenu(section.get(), item.title.c_str(), G_MENU_MODEL(sub));
        continue;
      }
      addAction(item, made);
      bool checked = !item.checkedTitle.empty() && handler->isChecked(item.action);
      if (!item.checkedTitle.empty())
        titled.push_back({GObjectPtr<GMenu>::ref(section.get()), g_menu_model_get_n_items(G_MENU_MODEL(section.get())),
                          item, checked});
      g_autoptr(GMenuItem) entry = menuItem(item, checked);
      g_menu_append_item(section.get(), entry);
    }
    close();
    return menu;
  }
};

GtkMainMenu::GtkMainMenu(GtkApplication* application, const std::vector<Menu>& menus, MenuHandler& handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->app = application;
  impl_->handler = &handler;
  std::set<std::string> made;
  g_autoptr(GMenu) bar = g_menu_new();
  for (const auto& menu : menus) {
    g_autoptr(GMenu) built = impl_->build(menu.items, made);
    g_menu_append_submenu(bar, menu.title.c_str(), G_MENU_MODEL(built));
  }
  gtk_application_set_menubar(application, G_MENU_MODEL(bar));
  impl_->windowAdded = g_signal_connect(application, "window-added", G_CALLBACK(&Impl::onWindowAdded), impl_.get());
  // Windows already open get the same connections as those added later.
  for (GList* l = gtk_application_get_windows(application); l; l = l->next)
    Impl::onWindowAdded(application, GTK_WINDOW(l->data), impl_.get());
  // The callback holds the raw Impl pointer; the destructor clears it before Impl goes.
  handler.setChecksChanged([impl = impl_.get()] { impl->refresh(); });
}

GtkMainMenu::~GtkMainMenu() {
  impl_->handler->setChecksChanged(nullptr);
  g_signal_handler_disconnect(impl_->app, impl_->windowAdded);
  for (GList* l = gtk_application_get_windows(impl_->app); l; l = l->next)
    g_signal_handlers_disconnect_by_data(l->data, impl_.get());
  for (auto* action : impl_->actions) {
    g_signal_handlers_disconnect_by_data(action, impl_.get());
    g_action_map_remove_action(G_ACTION_MAP(impl_->app), g_action_get_name(G_ACTION(action)));
    g_object_unref(action);
  }
  // Once the application's run has ended it is no longer registered, and
  // its menu bar can no longer be set (GTK refuses with a critical); it goes
  // with the application then.
  if (g_application_get_is_registered(G_APPLICATION(impl_->app))) gtk_application_set_menubar(impl_->app, nullptr);
}

void GtkMainMenu::showAbout(const std::string& name, const std::string& version) {
  // One About window; asked again, it comes to the front.
  static GtkWidget* about = nullptr;
  if (!about) {
    // Hidden on response or close rather than destroyed, so the static pointer stays usable.
    about = gtk_about_dialog_new();
    g_object_set(about, "program-name", name.c_str(), "version", version.c_str(), "logo-icon-name", kAppIconName,
                 nullptr);
    g_signal_connect(about, "response", G_CALLBACK(gtk_widget_hide), nullptr);
    g_signal_connect(about, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);
    keepToMove(about);
  }
  // It belongs to the main window, as a dialog of it.
  GtkWindow* parent = GtkDesktop::mainWindow();
  gtk_window_set_transient_for(GTK_WINDOW(about), parent);
  gtk_window_set_position(GTK_WINDOW(about), parent ? GTK_WIN_POS_CENTER_ON_PARENT : GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(about));
}

}  // namespace veltrane::platform::linux_gtk
