#pragma once

#include <string>
#include <vector>

namespace veltrane::platform {

// What the application object tells its delegate; all on the main thread.
class ApplicationDelegate {
 public:
  virtual ~ApplicationDelegate() = default;
  virtual void willFinishLaunching() = 0;
  virtual void didFinishLaunching() = 0;
  // Another launch while running (the desktop's launcher clicked again).
  virtual void shouldHandleReopen(bool hasVisibleWindows) = 0;
  virtual bool shouldTerminateAfterLastWindowClosed() = 0;
  virtual void willTerminate() = 0;
  // Addresses handed to the application: the URL scheme, a second launch.
  virtual void openURLs(const std::vector<std::string>& urls) = 0;
};

class Application {
 public:
  virtual ~Application() = default;
  // Runs the event loop until the application terminates; returns the exit status.
  virtual int run(ApplicationDelegate& delegate) = 0;
  // Ends the event loop through the normal termination path.
  virtual void terminate() = 0;
  virtual bool hasVisibleWindows() const = 0;
};

}  // namespace veltrane::platform
