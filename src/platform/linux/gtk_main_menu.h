#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/main_menu.h"

typedef struct _GtkApplication GtkApplication;

namespace veltrane::platform::linux_gtk {

// The menu bar as a GMenu on the GtkApplication (its windows show it), each
// item an "app." action with its accelerators. Check marks are asked of the
// handler when they may show: whenever one of the application's windows
// takes the focus, after each command, and when the handler says so.
class GtkMainMenu {
 public:
  GtkMainMenu(GtkApplication* application, const std::vector<Menu>& menus, MenuHandler& handler);
  ~GtkMainMenu();
  GtkMainMenu(const GtkMainMenu&) = delete;
  GtkMainMenu& operator=(const GtkMainMenu&) = delete;

  // The standard about window of the application.
  static void showAbout(const std::string& name, const std::string& version);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::platform::linux_gtk
