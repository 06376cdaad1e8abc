/*
 * Shows a GTK pop-up menu over a WebKit view and reports which choice, if any, was picked. popUp
 * builds the menu, headers and notes as insensitive label rows and choices as radio-looking check
 * items, and allocates a Showing that lives until finish runs from an idle callback. A choice's
 * activate and the menu's deactivate both go through endLater, which queues finish once; finish
 * destroys the menu, clears `current` if it is this menu, and calls `closed` with the chosen
 * index. Without a realized view window, or when the menu does not appear, `closed` still comes,
 * with no choice.
 */
#include "platform/linux/gtk_popup_menus.h"

#include <gtk/gtk.h>

#include <memory>

#include "platform/linux/webkit_view.h"

namespace veltrane::platform::linux_gtk {

namespace {

// The menu now popped up, for showing(); null between menus.
GtkWidget* current = nullptr;

struct Showing {
  GtkWidget* menu = nullptr;
  std::optional<size_t> chosen;
  // Set by the first endLater, so finish is queued once though both signals call it.
  bool ending = false;
  std::function<void(std::optional<size_t>)> closed;
};

struct Pick {
  Showing* showing;
  size_t index;
};

gboolean finish(gpointer data) {
  // Takes back ownership of what popUp allocated.
  std::unique_ptr<Showing> showing(static_cast<Showing*>(data));
  if (current == showing->menu) current = nullptr;
  g_signal_handlers_disconnect_by_data(showing->menu, showing.get());
  gtk_widget_destroy(showing->menu);
  g_object_unref(showing->menu);
  // The callback and choice are moved out and Showing freed before `closed` runs.
  auto closed = std::move(showing->closed);
  auto chosen = showing->chosen;
  showing.reset();
  closed(chosen);
  return G_SOURCE_REMOVE;
}

void endLater(Showing* showing) {
  if (showing->ending) return;
  showing->ending = true;
  // The chosen item's "activate" comes after the menu's "deactivate".
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, finish, showing, nullptr);
}

GtkWidget* labelItem(const std::string& markup) {
  GtkWidget* item = gtk_menu_item_new();
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label), markup.c_str());
  gtk_label_set_xalign(GTK_LABEL(label), 0);
  gtk_container_add(GTK_CONTAINER(item), label);
  gtk_widget_set_sensitive(item, FALSE);
  return item;
}

// Titles go into markup, so characters such as < and & are escaped first.
std::string escaped(const std::string& text) {
  g_autofree char* e = g_markup_escape_text(text.c_str(), -1);
  std::string out = e;
  return out;
}

}  // namespace

GtkWidget* GtkPopupMenus::showing() { return current; }

void GtkPopupMenus::popUp(WebView& view, std::vector<PopupMenuEntry> entries, PopupMenuPlace place,
                          std::function<void(std::optional<size_t>)> closed) {
  auto* showing = new Showing;
  showing->closed = std::move(closed);
  GtkWidget* menu = gtk_menu_new();
  showing->menu = GTK_WIDGET(g_object_ref_sink(menu));
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& entry = entries[i];
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case PopupMenuEntry::Kind::header: item = labelItem("<b>" + escaped(entry.title) + "</b>"); break;
      case PopupMenuEntry::Kind::note: item = labelItem("<small>" + escaped(entry.title) + "</small>"); break;
      case PopupMenuEntry::Kind::separator: item = gtk_separator_menu_item_new(); break;
      case PopupMenuEntry::Kind::choice: {
        item = gtk_check_menu_item_new_with_label(entry.title.c_str());
        gtk_check_menu_item_set_draw_as_radio(GTK_CHECK_MENU_ITEM(item), TRUE);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        // Each choice gets its own Pick, deleted by the closure's destroy notify.
        auto* pick = new Pick{showing, i};
        g_signal_connect_data(
            item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
              auto* p = static_cast<Pick*>(data);
              p->showing->chosen = p->index;
              endLater(p->showing);
            }),
            pick, +[](gpointer data, GClosure*) { delete static_cast<Pick*>(data); }, GConnectFlags(0));
        break;
      }
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_set_size_request(menu, static_cast<int>(place.width), -1);
  g_signal_connect(menu, "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     endLater(static_cast<Showing*>(data));
                   }),
                   showing);
  gtk_widget_show_all(menu);

  auto* webkit = dynamic_cast<WebKitView*>(&view);
  GtkWidget* widget = webkit ? webkit->widget() : nullptr;
  GdkWindow* window = widget && gtk_widget_get_realized(widget) ? gtk_widget_get_window(widget) : nullptr;
  if (!window) {
    endLater(showing);
    return;
  }
  gtk_menu_attach_to_widget(GTK_MENU(menu), widget, nullptr);
  // The view's allocation within its window.
  GtkAllocation allocation;
  gtk_widget_get_allocation(widget, &allocation);
  int x = static_cast<int>(place.x), y = static_cast<int>(place.y);
  // For a widget without its own GdkWindow, `place` is shifted by the widget's allocation into
  // window coordinates: place (10, 5) in a view allocated at (0, 40) gives rect (10, 45).
  if (!gtk_widget_get_has_window(widget)) {
    x += allocation.x;
    y += allocation.y;
  }
  GdkRectangle rect = {x, y, 1, 1};
  current = menu;
  gtk_menu_popup_at_rect(GTK_MENU(menu), window, &rect, GDK_GRAVITY_NORTH_WEST, GDK_GRAVITY_NORTH_WEST, nullptr);
  // A menu that did not appear still ends, so `closed` always comes.
  if (!gtk_widget_get_visible(menu)) endLater(showing);
}

}  // namespace veltrane::platform::linux_gtk
