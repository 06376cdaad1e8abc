#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/login_item.h"
#include "platform/main_menu.h"
#include "runtime/weak_factory.h"

namespace veltrane {

class ChildWindows;
class MainWindowController;
class SiteServices;
class SiteWindow;

// The application's main menu: the application menu, File, Edit, View, Go,
// Window and Help, with this desktop's keys (Ctrl shortcuts, Alt+Left and
// Alt+Right, F5, Ctrl++). Hiding the whole application has no meaning here
// and is left out. Page commands act on the site window in front; the application's own commands
// go to the services given.
class AppMenu final : public platform::MenuHandler {
 public:
  // What the menu reaches beyond the site windows.
  struct Services {
    platform::LoginItem* loginItem = nullptr;
    // The application's main window, made on first use.
    std::function<MainWindowController&()> mainWindow;
    std::function<void()> checkForUpdates;
    std::function<void()> connectAgents;
    std::function<void()> showAbout;
    std::function<void()> quit;
  };

  // The Go pages: title and path.
  static const std::vector<std::pair<std::string, std::string>>& goPages();
  // The product's public website.
  static std::string websiteAddress();

  // Page commands go to the windows of `site`: its main window and `childWindows`.
  AppMenu(SiteServices& site, const ChildWindows& childWindows, Services services)
      : site_(site), childWindows_(childWindows), services_(std::move(services)) {}
  ~AppMenu() override { weak_.invalidate(); }

  // The menus, titled for `displayName`.
  static std::vector<platform::Menu> menus(const std::string& displayName);
  // A Go page's title as its menu item shows it, with its mnemonic.
  static std::string goPageTitle(const std::string& title);

  void perform(const std::string& action, const std::optional<std::string>& argument) override;
  bool isChecked(const std::string& action) override;
  void setChecksChanged(std::function<void()> changed) override { checksChanged_ = std::move(changed); }

  // The site window whose window has the focus, else the main window.
  SiteWindow* frontWindow() const;

 private:
  std::vector<SiteWindow*> siteWindows() const;

  SiteServices& site_;
  const ChildWindows& childWindows_;
  Services services_;
  std::function<void()> checksChanged_;
  // Last, so it goes first.
  WeakFactory<AppMenu> weak_{this};
};

}  // namespace veltrane
