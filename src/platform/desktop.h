#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace veltrane::platform {

// Reports whether the network can reach anything; the first report comes
// soon after it is made, and then every change.
class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
};

// A small window saying that the application waits for something outside
// it, with a Cancel button; it goes away with this object.
class WaitingWindow {
 public:
  virtual ~WaitingWindow() = default;
};

// What the desktop gives the site windows beyond the windows themselves.
class Desktop {
 public:
  virtual ~Desktop() = default;
  // Hands an address to the user's default program for it; true when it opened.
  virtual bool openInDefaultProgram(const std::string& url) = 0;
  // The launcher's badge: a label, or none.
  virtual void setBadgeLabel(const std::optional<std::string>& label) = 0;
  // One of the application's windows has the focus.
  virtual bool applicationIsActive() const = 0;
  virtual std::unique_ptr<NetworkMonitor> monitorNetwork(std::function<void(bool reachable)> onReport) = 0;
  // Called each time the application becomes the active one (one of its
  // windows takes the focus from another program); one observer.
  virtual void observeApplicationActivation(std::function<void()> onActivated) = 0;
  // Shows and selects the files in the file manager (their folder when it
  // cannot select them).
  virtual void showInFileManager(const std::vector<std::string>& paths) = 0;
  // Lists a file among the person's recent files.
  virtual void addToRecentFiles(const std::string& path) = 0;
  // A message the person must see, with a line of detail, and an OK button.
  virtual void showAlert(const std::string& message, const std::string& detail) = 0;
  // `onCancel` runs when the person presses Cancel or closes the window.
  virtual std::unique_ptr<WaitingWindow> showWaitingWindow(const std::string& message,
                                                           std::function<void()> onCancel) = 0;
};

}  // namespace veltrane::platform
