#include "platform/linux/ayatana_status_indicator.h"

#include <gtk/gtk.h>

#include <functional>
#include <memory>
#include <libayatana-appindicator/app-indicator.h>

#include "platform/linux/app_icon.h"

namespace veltrane::platform::linux_gtk {

AyatanaStatusIndicator::AyatanaStatusIndicator(const std::string& id, const std::string& iconName,
                                               const std::string& title) {
  auto* indicator = app_indicator_new(id.c_str(), iconName.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // A panel reads the icon from its own theme; ours may not be installed
  // where the desktop looks, so the item says where it is.
  auto folder = appIconFolder();
  if (!folder.empty()) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  // The description is what a screen reader says for the icon; the title is
  // what panels show when the pointer rests on it (the library has no
  // tooltip of its own).
  app_indicator_set_icon_full(indicator, iconName.c_str(), title.c_str());
  app_indicator_set_title(indicator, title.c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  setMenu({});
}

AyatanaStatusIndicator::~AyatanaStatusIndicator() {
  g_object_unref(indicator_);
  if (menu_) g_object_unref(menu_);
}

void AyatanaStatusIndicator::setMenu(std::vector<StatusMenuEntry> entries) {
  auto* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (auto& entry : entries) {
    GtkWidget* item;
    if (entry.separator) {
      item = gtk_separator_menu_item_new();
    } else if (entry.checkable) {
      item = gtk_check_menu_item_new_with_label(entry.title.c_str());
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
    } else {
      item = gtk_menu_item_new_with_label(entry.title.c_str());
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.action) {
      auto* action = new std::function<void()>(std::move(entry.action));
      g_object_set_data_full(G_OBJECT(item), "veltrane-action", action,
                             [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
      // Connected after the check mark is set, so only a person's choice acts.
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* i, gpointer) {
                         auto* a = static_cast<std::function<void()>*>(g_object_get_data(G_OBJECT(i), "veltrane-action"));
                         // The action may replace this menu: run it after the activation.
                         auto copy = std::make_shared<std::function<void()>>(*a);
                         g_idle_add_full(
                             G_PRIORITY_DEFAULT,
                             +[](gpointer p) -> gboolean {
                               (**static_cast<std::shared_ptr<std::function<void()>>*>(p))();
                               return G_SOURCE_REMOVE;
                             },
                             new std::shared_ptr<std::function<void()>>(copy),
                             [](gpointer p) { delete static_cast<std::shared_ptr<std::function<void()>>*>(p); });
                       }),
                       nullptr);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  app_indicator_set_menu(APP_INDICATOR(indicator_), GTK_MENU(menu));
  if (menu_) g_object_unref(menu_);
  menu_ = menu;
}

}  // namespace veltrane::platform::linux_gtk
