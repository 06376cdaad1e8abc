#include "app/app_delegate.h"

#include <nlohmann/json.hpp>

namespace veltrane {

void AppDelegate::willFinishLaunching() {
  services_.takeAgentsFolder();
  services_.makeNotificationsCentreDelegate();
  services_.installMessageSound();
  services_.registerURLHandler();
}

void AppDelegate::didFinishLaunching() {
  // A copy elsewhere is taking over: this process is about to be replaced.
  if (services_.moveToApplications()) return;
  services_.startUpdater();
  services_.installMouseReleaseGuard();
  services_.installMainMenu();
  services_.launchMainWindow();
  // The rest, in the same order, once the window shows: it appears sooner.
  services_.afterMainWindowShown([this] {
    // A quit while the window was still coming stops the launch here.
    if (terminating_) return;
    services_.makePushRegistrationAndNotifications();
    services_.requestNotificationPermissionAtLaunch();
    services_.beginPowerActivity();
    // Spawned tasks run after this returns, so the status item below exists
    // before the agents side starts.
    tasks_.spawn(services_.startAgents());
    services_.installStatusItem();
  });
}

// Started again while running: the person asks for the window, whether it
// is hidden, minimized or behind others, so it comes to the front.
void AppDelegate::shouldHandleReopen(bool) { services_.showMainWindow(); }

void AppDelegate::willTerminate() {
  terminating_ = true;
  services_.stopAgents();
}

void AppDelegate::openURLs(const std::vector<std::string>& urls) {
  for (const auto& url : urls) services_.openURL(url);
}

std::string AppDelegate::deviceTokenText(std::span<const std::uint8_t> deviceToken) {
  static const char* digits = "0123456789abcdef";
  std::string text;
  text.reserve(deviceToken.size() * 2);
  for (auto byte : deviceToken) {
    text += digits[byte >> 4];
    text += digits[byte & 15];
  }
  return text;
}

void AppDelegate::didRegisterForRemoteNotifications(std::span<const std::uint8_t> deviceToken) {
  services_.storeDeviceToken(deviceTokenText(deviceToken));
}

void AppDelegate::didFailToRegisterForRemoteNotifications() { services_.ensurePushRegistration(); }

void AppDelegate::didReceiveRemoteNotification(const nlohmann::json& userInfo) {
  services_.remoteNotification(userInfo);
}

}  // namespace veltrane
