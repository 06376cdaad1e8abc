#include "app/composition.h"

#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "app/app_delegate.h"
#include "base/app_helpers.h"
#include "base/launch_arguments.h"
#include "platform/linux/gtk_application.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/key_file_defaults.h"
#include "site/main_window_controller.h"
#include "site/site_environment.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "update/app_updater.h"

namespace veltrane {
namespace {

// The services of the launch sequence on this system. Where a subsystem is
// not built yet its call does the least that subsystem promises (nothing, or
// "no move needed"), as each line says.
class LinuxAppServices final : public AppServices {
 public:
  explicit LinuxAppServices(platform::Application& app) : app_(app) {}

  // Desktop notifications have no centre delegate to set; clicks arrive as actions.
  void makeNotificationsCentreDelegate() override {}
  // Notifications are not built yet, so there is no message sound to install.
  void installMessageSound() override {}
  // The URL scheme reaches us through the desktop file and the "open" signal.
  void registerURLHandler() override {}
  // Not built yet: the application may always go on starting.
  bool moveToApplications() override { return false; }
  void startUpdater() override { AppUpdater::shared().start(); }
  // Window chrome is not built yet.
  void installMouseReleaseGuard() override {}
  // The main menu is not built yet.
  void installMainMenu() override {}
  void launchMainWindow() override {
    // No relaunch state until updates are built.
    MainWindowController::shared().setLaunchContext(launchedAsLoginItem(), std::nullopt);
    MainWindowController::shared().launch();
  }
  // Push registration is not built yet (and desktop Linux has no push service).
  void makePushRegistrationAndNotifications() override {}
  // Not built yet: nothing to ask.
  void requestNotificationPermissionAtLaunch() override {}
  // Nothing on Linux throttles a background process, and idle sleep stays allowed.
  void beginPowerActivity() override {}
  Task<void> startAgents() override { return AgentsController::shared().start(); }
  // The status-bar item is not built yet.
  void installStatusItem() override {}
  void showMainWindow() override { MainWindowController::shared().show(); }
  void stopAgents() override { AgentsController::shared().stop(); }
  // Deep links are not built yet.
  void openURL(const std::string& url) override { log::info("Veltrane was asked to open " + url + "."); }
  // Push registration is not built yet.
  void storeDeviceToken(const std::string&) override {}
  void ensurePushRegistration() override {}
  void remoteNotification(const nlohmann::json&) override {}

 private:
  [[maybe_unused]] platform::Application& app_;
};

}  // namespace

int programMain(const std::vector<std::string>& arguments) {
  adoptMainThread();
  if (hasCheckUpdaterArgument(arguments)) return AppUpdater::shared().selfCheck() ? 0 : 1;
  return runApplication(arguments);
}

int runApplication(const std::vector<std::string>& arguments) {
  recordLaunchArguments(arguments);
  // The workers' tokens live in the user's keyring for the whole run.
  static platform::linux_gtk::SecretKeyring keyring;
  VeltraneMCP::useKeyring(&keyring);
  platform::linux_gtk::GtkPlatformApplication::Options options;
  options.arguments = applicationArguments(arguments);
  platform::linux_gtk::GtkPlatformApplication app(std::move(options));
  // The site windows' desktop; they live as long as the process.
  static auto* defaults =
      new platform::linux_gtk::KeyFileDefaults(platform::linux_gtk::KeyFileDefaults::standardFile());
  static auto* windows = new platform::linux_gtk::GtkWebWindowFactory(defaults);
  static auto* desktop = new platform::linux_gtk::GtkDesktop();
  installSiteEnvironment({.windows = windows, .desktop = desktop, .defaults = defaults});
  LinuxAppServices services(app);
  // Lives as long as the process, as the application's delegate.
  static AppDelegate* delegate = new AppDelegate(services);
  int status = app.run(*delegate);
  // Quit: every task still running is cancelled and gets a moment to wind
  // down (a request in flight ends, a file write already queued is done);
  // what has not ended by then is destroyed, not left suspended.
  endAllTasks(std::chrono::seconds(2));
  return status;
}

}  // namespace veltrane
