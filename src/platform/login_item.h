#pragma once

#include <functional>

namespace veltrane::platform {

// Opening the application when the person logs in (on Linux, an autostart
// entry). The state is read off the main loop once and kept; changing it
// writes off the main loop and reports back on it.
class LoginItem {
 public:
  virtual ~LoginItem() = default;
  // Whether opening at login is on, as last read or set.
  virtual bool isEnabled() const = 0;
  // Turns opening at login on or off; `done` gets whether it is now as
  // asked, on the main loop.
  virtual void setEnabled(bool enabled, std::function<void(bool ok)> done) = 0;
};

}  // namespace veltrane::platform
