#include "site/app_menu.h"

#include <cctype>
#include <map>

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

// A name shown as written in a menu: an underscore there would mark a mnemonic.
std::string literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

// A name that is not ours to choose (the build's display name) as a menu's
// title: the mnemonic goes to its first letter that no other title of the
// bar has, if any.
std::string titleWithMnemonic(const std::string& text, const std::string& taken) {
  std::string out;
  bool marked = false;
  for (char c : text) {
    auto lower = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!marked && std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80 &&
        taken.find(lower) == std::string::npos) {
      out += '_';
      marked = true;
    }
    out += c;
    if (c == '_') out += '_';
  }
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
  // An underscore marks each title's mnemonic (Alt and the letter on the
  // bar, the letter alone in an open menu): one letter per menu.
  MenuItem openAtLogin = item("Open at _Login", "toggleOpenAtLogin");
  openAtLogin.checkable = true;
  MenuItem checkWhileTyping = item("_Check Spelling While Typing", "toggleContinuousSpellChecking");
  checkWhileTyping.checkable = true;
  MenuItem fullScreen = item("Enter _Full Screen", "toggleFullScreen", {"F11"});
  fullScreen.checkedTitle = "Leave _Full Screen";
  // The editing keys are the page's and the text fields' own; the items
  // run the same commands when chosen, and bind no key that would take
  // them from a text field.
  std::vector<MenuItem> go = {item("_Back", "goBackPage", {"<Alt>Left", "<Control>bracketleft"}),
                              item("_Forward", "goForwardPage", {"<Alt>Right", "<Control>bracketright"}),
                              MenuItem::separatorItem()};
  for (const auto& [title, path] : goPages()) {
    MenuItem page = item(goPageTitle(title), "goToPage");
    page.argument = path;
    go.push_back(page);
  }
  return {
      {titleWithMnemonic(displayName, "fevgwh"),
       {item("_About " + literal(displayName), "about"), item("Check for _Updates\u2026", "checkForUpdates"),
        MenuItem::separatorItem(), item("_Settings\u2026", "openSettings", {"<Control>comma"}),
        item("_Connect Claude and Codex\u2026", "connectAgents"), openAtLogin, MenuItem::separatorItem(),
        item("_Quit Veltrane", "quit", {"<Control>q"})}},
      {"_File", {item("_Close Window", "performClose", {"<Control>w"}), MenuItem::separatorItem(),
                 item("_Print\u2026", "printPage", {"<Control>p"})}},
      {"_Edit",
       {item("_Undo", "undo"), item("_Redo", "redo"), MenuItem::separatorItem(), item("Cu_t", "cut"),
        item("_Copy", "copy"), item("_Paste", "paste"), item("Paste and _Match Style", "pasteAsPlainText"),
        item("Select _All", "selectAll"), MenuItem::separatorItem(),
        submenu("_Find", {item("_Find\u2026", "showFindBar", {"<Control>f"}),
                          item("Find _Next", "findNextMatch", {"<Control>g"}),
                          item("Find _Previous", "findPreviousMatch", {"<Shift><Control>g"})}),
        // The engine has no spelling panel, grammar checking or substitutions:
        // its guesses are in the context menu of a marked word.
        submenu("_Spelling and Grammar", {checkWhileTyping})}},
      {"_View", {item("_Reload", "reloadPage", {"<Control>r", "F5"}), MenuItem::separatorItem(),
                 item("_Actual Size", "actualSizePage", {"<Control>0", "<Control>KP_0"}),
                 item("Zoom _In", "zoomInPage", {"<Control>plus", "<Control>equal", "<Control>KP_Add"}),
                 item("Zoom _Out", "zoomOutPage", {"<Control>minus", "<Control>KP_Subtract"}),
                 MenuItem::separatorItem(), fullScreen}},
      {"_Go", go},
      {"_Window", {item("_Minimize", "minimize", {"<Control>m"}), item("Ma_ximize", "maximize"),
                   MenuItem::separatorItem(), item(titleWithMnemonic(displayName, "mx"), "showMainWindow")}},
      {"_Help", {item("Veltrane _Website", "openWebsite")}},
  };
}

// The Go pages' titles with their mnemonics, after Back (B) and Forward (F).
std::string AppMenu::goPageTitle(const std::string& title) {
  static const std::map<std::string, std::string> marked = {
      {"Home", "_Home"},         {"Inbox", "_Inbox"},         {"Chat", "_Chat"},
      {"Channels", "Cha_nnels"}, {"Boards", "B_oards"},       {"Automations", "_Automations"},
      {"Connections", "Conn_ections"}, {"Skills", "_Skills"}};
  auto it = marked.find(title);
  return it == marked.end() ? literal(title) : it->second;
}

SiteWindow* AppMenu::frontWindow() const {
  auto windows = siteWindows();
  for (auto* w : windows)
    if (w->window().isActive()) return w;
  return windows.empty() ? nullptr : windows.front();
}

bool AppMenu::isChecked(const std::string& action) {
  if (action == "toggleContinuousSpellChecking") return site_.windows().spellChecking();
  // The full-screen item reads "Leave Full Screen" while the window in front is.
  if (action == "toggleFullScreen") {
    SiteWindow* front = frontWindow();
    return front && front->window().isFullScreen();
  }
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
