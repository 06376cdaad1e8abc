#pragma once

#include "platform/desktop.h"

namespace veltrane::platform::linux_gtk {

// The default programs through GIO, the launcher badge through the
// LauncherEntry D-Bus signal that docks and panels show, and GNetworkMonitor.
class GtkDesktop final : public Desktop {
 public:
  explicit GtkDesktop(std::string desktopFileName = "ai.veltrane.app.desktop");
  bool openInDefaultProgram(const std::string& url) override;
  void setBadgeLabel(const std::optional<std::string>& label) override;
  bool applicationIsActive() const override;
  std::unique_ptr<NetworkMonitor> monitorNetwork(std::function<void(bool reachable)> onReport) override;
  void observeApplicationActivation(std::function<void()> onActivated) override;
  void showInFileManager(const std::vector<std::string>& paths) override;
  void addToRecentFiles(const std::string& path) override;
  void showAlert(const std::string& message, const std::string& detail) override;
  std::unique_ptr<WaitingWindow> showWaitingWindow(const std::string& message, std::function<void()> onCancel) override;

  // A window of the application gained or lost the focus. Focus moving
  // between two of its windows is not an activation, so the change is
  // judged once the focus has settled.
  static void windowActivityChanged();

  // The LauncherEntry count for a badge label: "99+" shows as 100, the
  // largest a dock's number can say without a label of its own.
  static long long launcherCount(const std::optional<std::string>& label);

 private:
  std::string desktopFileName_;
};

}  // namespace veltrane::platform::linux_gtk
