#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform {

// The application's menu bar, described plainly; the platform builds it
// and sends each chosen item's action to one handler.
struct MenuItem {
  // An underscore marks the letter of the title's mnemonic; two stand for one.
  std::string title;
  // When not empty, the title while the handler checks the item (an item
  // that is not `checkable` shows no mark: its title tells the state).
  std::string checkedTitle;
  std::string action;                     // empty: no action
  std::optional<std::string> argument;    // a text the action gets
  std::vector<std::string> accelerators;  // GTK accelerator texts, e.g. "<Control>w"
  bool checkable = false;                 // shows a check mark the handler decides
  bool separator = false;
  std::string submenuTitle;               // a submenu when `submenu` is not empty
  std::vector<MenuItem> submenu;

  static MenuItem separatorItem() {
    MenuItem item;
    item.separator = true;
    return item;
  }
};

struct Menu {
  std::string title;  // with its mnemonic, as for an item
  std::vector<MenuItem> items;
};

class MenuHandler {
 public:
  virtual ~MenuHandler() = default;
  virtual void perform(const std::string& action, const std::optional<std::string>& argument) = 0;
  // Whether a checkable item shows its check mark, asked each time the
  // menu may show it.
  virtual bool isChecked(const std::string& action) = 0;
  // The platform's way to hear that a check mark may have changed.
  virtual void setChecksChanged(std::function<void()> changed) = 0;
};

}  // namespace veltrane::platform
