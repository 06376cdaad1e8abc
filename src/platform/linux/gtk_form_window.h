#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/defaults.h"
#include "platform/form_window.h"
#include "platform/linux/gobject_ptr.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _GtkCssProvider GtkCssProvider;
typedef struct _GdkFrameClock GdkFrameClock;

namespace veltrane::platform::linux_gtk {

class SettledSize;

// A form window in GTK: the node tree becomes boxes, labels, buttons, combo
// boxes and entries, named by their keys. A new content updates the widgets
// already shown in place (same widgets, new values), so the focus, the
// screen reader's place and the scroll position stay; only what changed its
// kind is made anew. When a new content takes away the control that had the
// focus (a button that a spinner replaces while it works, say), the focus
// goes to the control that then stands in its place, else to a message of
// what went wrong there, as soon as there is one; never to another section.
// Until something has had the focus, the first control takes it (the
// scrolled pane never does). The control with the focus is kept in view, and
// so is a message of what went wrong that answers the control the person
// last worked (one that comes in its section). Only a label of a control
// gets a mnemonic.
// Closing (also Escape or Ctrl+W) hides it; Ctrl+Q runs the application's
// Quit. Its size and place are kept in the defaults under `frameName`.
class GtkFormWindow final : public FormWindow {
 public:
  GtkFormWindow(std::string title, int width, int height, std::string frameName, Defaults* defaults);
  ~GtkFormWindow() override;

  void setContent(FormNode root) override;
  void present() override;
  bool isVisible() const override;
  void setBecameKey(std::function<void()> handler) override;
  void chooseFolder(const std::string& acceptLabel,
                    std::function<void(std::optional<std::string>)> done) override;
  void ask(const std::string& message, const std::string& text, const std::vector<std::string>& buttons,
           std::function<void(int)> done) override;

  GtkWidget* widget() const { return window_; }
  // Draws a content set but not drawn yet (tests; otherwise on the next turn).
  void flush();

 private:
  struct Built;
  std::unique_ptr<Built> build(FormNode& node);
  // Brings `built` (made from an earlier node) to `node`: in place where the
  // kind of widget stays, else made anew. Gives what now stands for `node`.
  std::unique_ptr<Built> update(std::unique_ptr<Built> built, FormNode& node);
  void updateChildren(Built& parent, std::vector<FormNode>& nodes);
  void place(Built& parent);
  void refresh(Built& built, FormNode& node);
  void forget(Built& built);
  // `text` with the mnemonic `wanted` (see FormNode::mnemonic), or with none
  // where a control before it in this drawing has that letter already:
  // every mnemonic of the window is its own.
  std::string withMnemonic(const std::string& text, char wanted);
  // Gives the focus back after a drawing took it away; false while nothing
  // can take it there yet.
  bool restoreFocus();
  // Gives the focus to the first control under `built` that takes it, in
  // reading order (with `messages`, a message of what went wrong too);
  // a radio button only where its group's choice is.
  bool focusFirst(Built& built, bool messages);
  // The first message of what went wrong made in this drawing (id from
  // `firstNew` on) inside the built section `section`, or none.
  GtkWidget* newMessageIn(Built& built, uint64_t section, uint64_t firstNew, bool inside);
  // A control's handler ran for the person: a message that comes in its
  // section is the answer to it.
  void personActed(GtkWidget* control);
  // Scrolls `widget` into view after the window's next layout.
  void revealAfterLayout(GtkWidget* widget);
  void reveal();
  // The error colour for the theme in use (see readableOn).
  void updateErrorColour();
  // Keeps the window's place with the size the person gave it.
  void saveFrame(int width, int height);
  static void quitTheApplication();

  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  std::string frameName_;
  Defaults* defaults_;
  std::unique_ptr<SettledSize> settledSize_;
  FormNode content_;
  std::unique_ptr<Built> shown_;
  // The radio groups begun while drawing, by name, before their first
  // button is placed in the window.
  std::map<std::string, GtkWidget*> groups_;
  // The letters (lower case) given in the drawing under way.
  std::set<char> mnemonicsDrawn_;
  uint64_t lastId_ = 0;
  // Where the focus was before a drawing took it away: the control's name,
  // its text cursor, and the built nodes it lay in, outermost first.
  struct LostFocus {
    std::string name;
    int cursor = -1;
    struct Place {
      uint64_t id;
      bool section;
    };
    std::vector<Place> places;
  };
  std::optional<LostFocus> lostFocus_;
  // The built section where the person last worked a control, until a
  // message comes there; 0 for none.
  uint64_t actedSection_ = 0;
  // What to scroll into view after the next layout of `layoutClock_`.
  GObjectPtr<GtkWidget> reveal_;
  GdkFrameClock* layoutClock_ = nullptr;
  unsigned long layoutHandler_ = 0;
  // Set while values are put into widgets: their change handlers stay quiet.
  bool applying_ = false;
  bool pending_ = false;
  unsigned idle_ = 0;
  std::function<void()> becameKey_;
  void* lastDialog_ = nullptr;
  GtkCssProvider* errorStyle_ = nullptr;
  std::string errorCss_;
};

}  // namespace veltrane::platform::linux_gtk
