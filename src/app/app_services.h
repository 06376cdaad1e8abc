#pragma once

#include <functional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.h"

namespace veltrane {

// The neighbouring services that the application delegate starts, in the
// words of the launch sequence. The composition root wires the real ones;
// tests wire a recording double.
class AppServices {
 public:
  virtual ~AppServices() = default;

  // Before launch finishes, once this process is the one that runs (a
  // start that hands its arguments to the running copy comes to none).
  virtual void takeAgentsFolder() {}
  virtual void makeNotificationsCentreDelegate() = 0;
  virtual void installMessageSound() = 0;
  virtual void registerURLHandler() = 0;

  // The launch sequence.
  virtual bool moveToApplications() = 0;
  virtual void startUpdater() = 0;
  virtual void installMouseReleaseGuard() = 0;
  virtual void installMainMenu() = 0;
  virtual void launchMainWindow() = 0;
  // Runs `next` once the main window is on screen (at once when it stays
  // hidden), so what can wait does not hold up the window's first showing.
  virtual void afterMainWindowShown(std::function<void()> next) { next(); }
  virtual void makePushRegistrationAndNotifications() = 0;
  virtual void requestNotificationPermissionAtLaunch() = 0;
  virtual void beginPowerActivity() = 0;
  virtual Task<void> startAgents() = 0;
  virtual void installStatusItem() = 0;

  // Later events.
  virtual void showMainWindow() = 0;
  virtual void stopAgents() = 0;
  virtual void openURL(const std::string& url) = 0;
  virtual void storeDeviceToken(const std::string& hexToken) = 0;
  virtual void ensurePushRegistration() = 0;
  virtual void remoteNotification(const nlohmann::json& userInfo) = 0;
};

}  // namespace veltrane
