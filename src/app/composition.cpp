#include "app/composition.h"

#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "app/app_delegate.h"
#include "app/app_helpers.h"
#include "app/launch_arguments.h"
#include "platform/linux/gtk_application.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/key_file_defaults.h"
#include "site/child_window_controller.h"
#include "site/deep_links.h"
#include "site/downloads.h"
#include "site/google_sign_in.h"
#include "site/main_menu.h"
#include "site/main_window_controller.h"
#include "site/site_environment.h"
#include "runtime/main_loop.h"
#include "update/app_updater.h"

namespace veltrane {
namespace {

// The services of the launch sequence on this system. Where a subsystem is
// not built yet its call does the least that subsystem promises (nothing, or
// "no move needed"), as each line says.
class LinuxAppServices final : public AppServices {
 public:
  explicit LinuxAppServices(platform::linux_gtk::GtkPlatformApplication& app) : app_(app) {}

  // Desktop notifications have no centre delegate to set; clicks arrive as actions.
  void makeNotificationsCentreDelegate() override {}
  // Notifications are not built yet, so there is no message sound to install.
  void installMessageSound() override {}
  // The URL scheme reaches us through the desktop file and the "open" signal.
  void registerURLHandler() override {}
  // Not built yet: the application may always go on starting.
  bool moveToApplications() override { return false; }
  void startUpdater() override { AppUpdater::shared().start(); }
  // GTK runs no modal mouse-tracking loop that a lost release could leave
  // waiting: a release goes through the main loop like any event, and a
  // press whose grab another program takes ends with a grab-broken event.
  void installMouseReleaseGuard() override {}
  void installMainMenu() override {
    MainMenu::Services services;
    // Opening at login and the updater's check come with the updates layer.
    services.loginItem = nullptr;
    services.checkForUpdates = [] {};
    services.connectAgents = [] { siteEnvironment().targets.connect->showConnectWindow(); };
    services.showAbout = [] { platform::linux_gtk::GtkPlatformApplication::showAbout(appDisplayName(), appVersion()); };
    services.quit = [this] { app_.terminate(); };
    // Lives as long as the process, as the menu's handler.
    static auto* menu = new MainMenu(std::move(services));
    app_.installMainMenu(MainMenu::menus(appDisplayName()), *menu);
  }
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
  void openURL(const std::string& url) override { DeepLinks::route(url); }
  // Push registration is not built yet.
  void storeDeviceToken(const std::string&) override {}
  void ensurePushRegistration() override {}
  void remoteNotification(const nlohmann::json&) override {}

 private:
  platform::linux_gtk::GtkPlatformApplication& app_;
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
  windows->setDownloadDelegate(&Downloads::shared());
  BridgeTargets targets;
  targets.childWindows = std::make_shared<ChildWindows>();
  // The sign-in lives as long as the process; the targets only point at it.
  targets.googleSignIn = std::shared_ptr<GoogleSignInTarget>(&GoogleSignIn::shared(), [](GoogleSignInTarget*) {});
  installSiteEnvironment({.windows = windows, .desktop = desktop, .defaults = defaults, .targets = targets});
  LinuxAppServices services(app);
  // Lives as long as the process, as the application's delegate.
  static AppDelegate* delegate = new AppDelegate(services);
  return app.run(*delegate);
}

}  // namespace veltrane
