#pragma once

#include <functional>
#include <string>

namespace veltrane::platform {

// What the desktop says about the person's activity; on the main thread.
class SessionActivity {
 public:
  virtual ~SessionActivity() = default;
  // Seconds since the person's last input anywhere in the session, or since
  // the last input to this application's windows where the desktop does not
  // say; answered once, on the main loop.
  virtual void idleSeconds(std::function<void(double)> done) = 0;
  virtual bool mouseButtonPressed() const = 0;
  // A modal alert with only its default button; returns at once.
  virtual void showAlert(const std::string& message, const std::string& text) = 0;
};

}  // namespace veltrane::platform
