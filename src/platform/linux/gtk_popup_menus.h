#pragma once

#include "platform/popup_menu.h"

typedef struct _GtkWidget GtkWidget;

namespace veltrane::platform::linux_gtk {

// Menus popped up over a WebKitGTK view. GTK ends a menu ("deactivate")
// before it runs the chosen item ("activate"): the closing is reported from
// an idle callback after both, with the choice.
class GtkPopupMenus final : public PopupMenus {
 public:
  void popUp(WebView& view, std::vector<PopupMenuEntry> entries, PopupMenuPlace place,
             std::function<void(std::optional<size_t> chosen)> closed) override;

  // The menu on screen, or none (tests drive it).
  static GtkWidget* showing();
};

}  // namespace veltrane::platform::linux_gtk
