#pragma once

#include <functional>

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
};

}  // namespace veltrane::platform
