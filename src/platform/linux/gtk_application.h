#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/application.h"
#include "platform/main_menu.h"

namespace veltrane::platform::linux_gtk {

// The application on GtkApplication. The application id makes it single
// instance over D-Bus: a second launch hands its addresses to the first
// ("open") or asks it to show itself ("activate") and exits.
class GtkPlatformApplication final : public Application {
 public:
  struct Options {
    std::string applicationId = "ai.veltrane.app";
    // The name the desktop shows (accessibility tree, notifications).
    std::string displayName = "Veltrane";
    // The application's icon in the icon theme, for every window (see giveWindowsTheIcon).
    std::string iconName = "ai.veltrane.app";
    // Icon theme folders of our own (holding hicolor/...), searched after
    // the system's: the application folder does not put its icons where the
    // desktop looks.
    std::vector<std::string> iconFolders;
    bool unique = true;
    // Arguments for GApplication: the program name and addresses to open.
    std::vector<std::string> arguments;
  };

  explicit GtkPlatformApplication(Options options);
  ~GtkPlatformApplication() override;

  int run(ApplicationDelegate& delegate) override;
  void terminate() override;
  bool hasVisibleWindows() const override;
  // The menu bar of the application's windows and its shortcuts; once the
  // application has started.
  void installMainMenu(const std::vector<Menu>& menus, MenuHandler& handler);
  static void showAbout(const std::string& name, const std::string& version);
  // Every window's icon (what a task bar or window switcher shows). Drawing
  // it from the SVG takes tens of milliseconds, so the first window shows
  // without it and gets it just after.
  void giveWindowsTheIcon();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::platform::linux_gtk
