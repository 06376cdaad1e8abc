#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform {

class WebView;

// A menu popped up over a web view, closed by a choice or by the person
// going elsewhere. The toolkit ends the menu before it runs the chosen
// entry, so the choice travels with the closing.
struct PopupMenuEntry {
  enum class Kind { header, choice, separator, note };
  Kind kind = Kind::choice;
  std::string title;
  bool checked = false;
};

struct PopupMenuPlace {
  // In the web view's own coordinates (already scaled by the page zoom).
  double x = 0, y = 0, width = 0, height = 0;
  // The entry to line up with the rectangle, as a selected value over it;
  // none puts the menu below the rectangle.
  std::optional<size_t> alignedEntry;
};

class PopupMenus {
 public:
  virtual ~PopupMenus() = default;
  // Shows `entries` at `place` over `view`, at least `place.width` wide.
  // `closed` runs exactly once, on the main loop after the menu has gone,
  // with the index of the chosen entry (none when nothing was chosen).
  virtual void popUp(WebView& view, std::vector<PopupMenuEntry> entries, PopupMenuPlace place,
                     std::function<void(std::optional<size_t> chosen)> closed) = 0;
};

}  // namespace veltrane::platform
