#pragma once

#include "platform/desktop.h"

typedef struct _GtkWindow GtkWindow;
typedef struct _GtkWidget GtkWidget;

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
  // The launcher entry's "urgent" mark, which a dock or panel shows even
  // while every window of the application is hidden.
  static void setLauncherUrgent(bool urgent, const std::string& desktopFileName = "ai.veltrane.app.desktop");

  // The site's main window (its role is the main window's autosave name),
  // which the application's small windows belong to; null before it exists.
  static GtkWindow* mainWindow();

  // The window in front when it is another program's, as a token for
  // `giveFrontTo`: X11 says so (EWMH's _NET_ACTIVE_WINDOW); Wayland does
  // not tell one client about another's windows, so there it is always empty.
  static std::optional<std::string> frontWindowOfAnotherProgram();
  // Hands the front back to that window, if it is still open, once the main
  // window has been mapped (which would otherwise take the focus after it).
  static void giveFrontTo(const std::string& token);
  // The form of a token: "x11:" and the window's number in hex.
  static std::optional<unsigned long> x11WindowOf(const std::string& token);

 private:
  std::string desktopFileName_;
};

// A small window that the window manager offers to move and close only:
// no minimise, no maximise, no resize.
void keepToMove(GtkWidget* window);

}  // namespace veltrane::platform::linux_gtk
