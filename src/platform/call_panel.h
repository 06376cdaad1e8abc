#pragma once

#include <functional>
#include <optional>
#include <string>

namespace veltrane::platform {

// What the call panel shows of a call.
struct CallCard {
  std::string workerName;
  // 0xRRGGBB, or none for the default colour.
  std::optional<unsigned> workerColor;
  std::string reason;
  // PNG bytes of the caller's face; none shows the initial.
  std::optional<std::string> facePng;
};

// The floating panel of an incoming call at the top right of the screen,
// above other windows and on every workspace, never taking the focus; on
// the main thread.
class CallPanel {
 public:
  virtual ~CallPanel() = default;
  // "silence", "decline" or "answer", pressed by the person.
  virtual void onChoice(std::function<void(const std::string& action)> handler) = 0;
  // Shows the panel, or updates the one shown.
  virtual void show(const CallCard& card, bool silenced) = 0;
  // Fades the panel out; a show during the fade keeps it.
  virtual void dismiss() = 0;
  virtual bool shown() const = 0;
  // Turns Silence into a disabled "Silenced".
  virtual void markSilenced() = 0;
  // Shakes the Answer button's handset once; stopShake ends a running shake.
  virtual void shake() = 0;
  virtual void stopShake() = 0;
};

}  // namespace veltrane::platform
