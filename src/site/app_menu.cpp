#include "site/app_menu.h"

#include "base/app_helpers.h"
#include "site/child_window_controller.h"
#include "site/main_window_controller.h"
#include "site/site_configuration.h"
#include "site/site_services.h"

namespace veltrane {
namespace {

using platform::Menu;
using platform::MenuItem;

MenuItem item(std::string title, std::string action, std::vector<std::string> keys = {}) {
  MenuItem out;
  out.title = std::move(title);
  out.action = std::move(action);
  out.accelerators = std::move(keys);
  return out;
}

MenuItem submenu(std::string title, std::vector<MenuItem> items) {
  MenuItem out;
  out.title = title;
  out.submenuTitle = std::move(title);
  out.submenu = std::move(items);
  return out;
}

// The page's own editing commands, by action.
const std::vector<std::pair<std::string, std::string>>& editingCommands() {
  static const std::vector<std::pair<std::string, std::string>> commands = {
      {"undo", "Undo"}, {"redo", "Redo"}, {"cut", "Cut"}, {"copy", "Copy"},
      {"paste", "Paste"}, {"pasteAsPlainText", "PasteAsPlainText"}, {"selectAll", "SelectAll"}};
  return commands;
}

}  // namespace

std::vector<SiteWindow*> AppMenu::siteWindows() const {
  std::vector<SiteWindow*> out;
  if (auto* main = site_.mainWindow()) out.push_back(main);
  for (auto* child : childWindows_.openWindows()) out.push_back(child);
  return out;
}

const std::vector<std::pair<std::string, std::string>>& AppMenu::goPages() {
  static const std::vector<std::pair<std::string, std::string>> pages = {
      {"Home", "/dashboard"}, {"Inbox", "/inbox"},           {"Chat", "/chat"},               {"Channels", "/channels"},
      {"Boards", "/boards"},  {"Automations", "/automations"}, {"Connections", "/connections"}, {"Skills", "/skills"}};
  return pages;
}

// The site this build was made for, whatever site a test shows.
std::string AppMenu::websiteAddress() { return AppIdentity::fromBuild().siteAddress; }

std::vector<Menu> AppMenu::menus(const std::string& displayName) {
  MenuItem openAtLogin = item("Open at Login", "toggleOpenAtLogin");
  openAtLogin.checkable = true;
  MenuItem checkWhileTyping = item("Check Spelling While Typing", "toggleContinuousSpellChecking");
  checkWhileTyping.checkable = true;
  // The editing keys are the page's and the text fields' own; the items
  // run the same commands when chosen, and bind no key that would take
  // them from a text field.
  std::vector<MenuItem> go = {item("Back", "goBackPage", {"<Alt>Left", "<Control>bracketleft"}),
                              item("Forward", "goForwardPage", {"<Alt>Right", "<Control>bracketright"}),
                              MenuItem::separatorItem()};
  for (const auto& [title, path] : goPages()) {
    MenuItem page = item(title, "goToPage");
    page.argument = path;
    go.push_back(page);
  }
  return {
      {displayName,
       {item("About " + displayName, "about"), item("Check for Updates\u2026", "checkForUpdates"),
        MenuItem::separatorItem(), item("Settings\u2026", "openSettings", {"<Control>comma"}),
        item("Connect Claude and Codex\u2026", "connectAgents"), openAtLogin, MenuItem::separatorItem(),
        item("Quit Veltrane", "quit", {"<Control>q"})}},
      {"File", {item("Close Window", "performClose", {"<Control>w"}), MenuItem::separatorItem(),
                item("Print\u2026", "printPage", {"<Control>p"})}},
      {"Edit",
       {item("Undo", "undo"), item("Redo", "redo"), MenuItem::separatorItem(), item("Cut", "cut"), item("Copy", "copy"),
        item("Paste", "paste"), item("Paste and Match Style", "pasteAsPlainText"), item("Select All", "selectAll"),
        MenuItem::separatorItem(),
        submenu("Find", {item("Find\u2026", "showFindBar", {"<Control>f"}),
                         item("Find Next", "findNextMatch", {"<Control>g"}),
                         item("Find Previous", "findPreviousMatch", {"<Shift><Control>g"})}),
        // The engine has no spelling panel, grammar checking or substitutions:
        // its guesses are in the context menu of a marked word.
        submenu("Spelling and Grammar", {checkWhileTyping})}},
      {"View", {item("Reload", "reloadPage", {"<Control>r", "F5"}), MenuItem::separatorItem(),
                item("Actual Size", "actualSizePage", {"<Control>0", "<Control>KP_0"}),
                item("Zoom In", "zoomInPage", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}),
                item("Zoom Out", "zoomOutPage", {"<Control>minus", "<Control>KP_Subtract"}), MenuItem::separatorItem(),
                item("Enter Full Screen", "toggleFullScreen", {"F11"})}},
      {"Go", go},
      {"Window", {item("Minimize", "minimize", {"<Control>m"}), item("Maximize", "maximize"),
                  MenuItem::separatorItem(), item(displayName, "showMainWindow")}},
      {"Help", {item("Veltrane Website", "openWebsite")}},
  };
}

SiteWindow* AppMenu::frontWindow() const {
  auto windows = siteWindows();
  for (auto* w : windows)
    if (w->window().isActive()) return w;
  return windows.empty() ? nullptr : windows.front();
}

bool AppMenu::isChecked(const std::string& action) {
  if (action == "toggleContinuousSpellChecking") return site_.windows().spellChecking();
  return action == "toggleOpenAtLogin" && services_.loginItem && services_.loginItem->isEnabled();
}

void AppMenu::perform(const std::string& action, const std::optional<std::string>& argument) {
  auto call = [](const std::function<void()>& f) {
    if (f) f();
  };
  // The application's own commands.
  if (action == "about") return call(services_.showAbout);
  if (action == "checkForUpdates") return call(services_.checkForUpdates);
  if (action == "connectAgents") return call(services_.connectAgents);
  if (action == "quit") return call(services_.quit);
  if (action == "toggleOpenAtLogin") {
    // A failure is the login item's to report; the check mark follows what it says now.
    auto alive = weak_.weak();
    if (services_.loginItem)
      services_.loginItem->setEnabled(!services_.loginItem->isEnabled(), [this, alive](bool) {
        if (alive && checksChanged_) checksChanged_();
      });
    return;
  }
  if (action == "toggleContinuousSpellChecking") {
    auto& windows = site_.windows();
    windows.setSpellChecking(!windows.spellChecking());
    if (checksChanged_) checksChanged_();
    return;
  }
  if (action == "openSettings") return services_.mainWindow().open("/settings", std::nullopt);
  if (action == "goToPage") {
    if (argument) services_.mainWindow().open(*argument, std::nullopt);
    return;
  }
  if (action == "showMainWindow") return services_.mainWindow().show();
  if (action == "openWebsite") {
    openOutside(site_.desktop(), websiteAddress());
    return;
  }
  // The commands of the window in front.
  SiteWindow* front = frontWindow();
  if (!front) return;
  for (const auto& [name, command] : editingCommands())
    if (action == name) return front->webView().editingCommand(command);
  if (action == "performClose") return front->window().performClose();
  if (action == "printPage") return front->printPage();
  if (action == "showFindBar") return front->showFindBar();
  if (action == "findNextMatch") return front->findNextMatch();
  if (action == "findPreviousMatch") return front->findPreviousMatch();
  if (action == "reloadPage") return front->reloadPage();
  if (action == "actualSizePage") return front->actualSizePage();
  if (action == "zoomInPage") return front->zoomInPage();
  if (action == "zoomOutPage") return front->zoomOutPage();
  if (action == "toggleFullScreen") return front->window().toggleFullScreen();
  if (action == "goBackPage") return front->goBackPage();
  if (action == "goForwardPage") return front->goForwardPage();
  if (action == "minimize") return front->window().miniaturize();
  if (action == "maximize") return front->window().toggleMaximized();
}

}  // namespace veltrane
