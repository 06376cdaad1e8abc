#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::platform {

// A settings window's content, described plainly: the core builds a tree of
// these from its model and the platform turns it into widgets. Each control
// carries a stable `key` (the widget's name) so the platform can keep focus
// and scrolling across a redraw.
struct FormNode {
  enum class Type {
    section,  // a titled group: `text` is the header
    column,
    row,      // children side by side; a `spacer` child takes the free room
    spacer,
    label,
    button,
    link,     // `text` shown, `uri` opened
    spinner,
    entry,    // `text` is the value, `placeholder` the prompt; `onText` on each edit
    picker,   // a drop-down of `options`; `onText` with the chosen value
    radio,    // one radio button, in the group named by `uri`; `onToggle(true)` when chosen
    toggle,   // `text` the label, `checked` the state; `onToggle`
    field,    // a label–value row: `text` the label, the one child its value or control; the
              // labels of a column's fields line up and each control is labelled by its label
  };
  struct Option {
    std::string value;
    std::string title;
    bool divider = false;  // a line before this option
  };

  Type type = Type::column;
  std::string key;
  std::string text;
  std::string uri;
  std::string placeholder;
  bool secondary = false;  // the dimmed, smaller style of notes
  bool warning = false;    // a warning sign before the text
  bool error = false;      // shown as an error: an error sign and the error colour, an alert to
                           // assistive technology, and reachable with Tab
  bool announced = false;  // a state a screen reader says as it changes: drawn anew as an alert to
                           // assistive technology when it comes or its text changes while the
                           // window is shown (so said once for each change, not again for a
                           // drawing that leaves it as it was, and not when the window opens)
  // The letter that reaches this control with Alt (for a field, its label's), lower case; 0 to
  // take the first letter of its text. A control keeps its letter whatever else is shown; where two
  // shown want the same letter, the first in reading order has it and the others have none.
  char mnemonic = 0;
  bool enabled = true;
  bool checked = false;
  std::vector<Option> options;
  std::string selected;
  std::vector<FormNode> children;
  std::function<void()> onActivate;
  std::function<void(const std::string&)> onText;
  std::function<void(bool)> onToggle;
};

// One window that is built once, hidden on close and shown again.
class FormWindow {
 public:
  virtual ~FormWindow() = default;
  // Replaces the content; the platform redraws on the next turn of the main
  // loop, so a control's own handler may cause it.
  virtual void setContent(FormNode root) = 0;
  // Brings the window (and the application) to the front.
  virtual void present() = 0;
  virtual bool isVisible() const = 0;
  // Called each time the window gets the keyboard focus.
  virtual void setBecameKey(std::function<void()> handler) = 0;
  // The desktop's folder chooser; nothing when cancelled.
  virtual void chooseFolder(const std::string& acceptLabel,
                            std::function<void(std::optional<std::string>)> done) = 0;
  // A modal question; `done` gets the index of the button chosen, or -1 when
  // the dialog was closed otherwise.
  virtual void ask(const std::string& message, const std::string& text, const std::vector<std::string>& buttons,
                   std::function<void(int)> done) = 0;
};

// An item of the desktop's status area (tray) with a menu.
struct StatusMenuEntry {
  std::string title;
  bool separator = false;
  bool enabled = true;
  bool checkable = false;
  bool checked = false;
  std::function<void()> action;

  static StatusMenuEntry separatorEntry() {
    StatusMenuEntry e;
    e.separator = true;
    return e;
  }
};

class StatusIndicator {
 public:
  virtual ~StatusIndicator() = default;
  virtual void setMenu(std::vector<StatusMenuEntry> entries) = 0;
};

}  // namespace veltrane::platform
