#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "app/app_services.h"
#include "platform/application.h"
#include "runtime/task_scope.h"

namespace veltrane {

// Answers the application's launch, reopen, push and termination events and
// starts every other component in a fixed order.
class AppDelegate final : public platform::ApplicationDelegate {
 public:
  explicit AppDelegate(AppServices& services) : services_(services) {}

  void willFinishLaunching() override;
  void didFinishLaunching() override;
  void shouldHandleReopen(bool hasVisibleWindows) override;
  bool shouldTerminateAfterLastWindowClosed() override { return false; }
  void willTerminate() override;
  void openURLs(const std::vector<std::string>& urls) override;

  void didRegisterForRemoteNotifications(std::span<const std::uint8_t> deviceToken);
  void didFailToRegisterForRemoteNotifications();
  void didReceiveRemoteNotification(const nlohmann::json& userInfo);

  // Each byte as two lower-case hexadecimal digits, joined.
  static std::string deviceTokenText(std::span<const std::uint8_t> deviceToken);

 private:
  AppServices& services_;
  bool terminating_ = false;
  TaskScope tasks_;
};

}  // namespace veltrane
