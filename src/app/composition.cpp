#include "app/composition.h"

#include <glib.h>

#include <filesystem>

#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "app/app_delegate.h"
#include "base/app_helpers.h"
#include "base/launch_arguments.h"
#include "notify/notifications.h"
#include "notify/push_registration.h"
#include "notify/worker_calls.h"
#include "platform/linux/gio_notification_center.h"
#include "platform/linux/gst_sound_player.h"
#include "platform/linux/gtk_application.h"
#include "platform/linux/gtk_attention.h"
#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/key_file_defaults.h"
#include "site/main_window_controller.h"
#include "site/site_environment.h"
#include "site/site_session.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "update/app_updater.h"

namespace veltrane {
namespace {

// Notifications, push and calls on this desktop; one set for the process.
struct NotifyServices {
  platform::linux_gtk::GioNotificationCenter center;
  platform::linux_gtk::GstSoundPlayer sounds;
  platform::linux_gtk::GtkAttention attention;
  platform::linux_gtk::GtkCallPanel panel;
  // Desktop Linux has no push service: no token ever comes.
  PushTokenSource tokens;
  PushRegistration push{SiteSession::shared(), &SiteSession::runPageScript, tokens};
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<WorkerCalls> calls;

  explicit NotifyServices(platform::Defaults* defaults) {
    Notifications::Setup setup;
    setup.center = &center;
    setup.sounds = &sounds;
    setup.defaults = defaults;
    setup.push = &push;
    setup.iconFolder = std::filesystem::path(g_get_user_runtime_dir()) / "veltrane" / "notification-icons";
    setup.messageSoundResource = Notifications::soundResource(Notifications::messageSoundName);
    setup.soundsFolder = std::filesystem::path(g_get_user_data_dir()) / "sounds";
    notifications = std::make_shared<Notifications>(setup);
    calls = std::make_shared<WorkerCalls>(WorkerCalls::Setup{
        .panel = &panel,
        .sounds = &sounds,
        .attention = &attention,
        .notifications = notifications.get(),
        .ringSound = Notifications::soundResource("veltrane-ring.wav"),
    });
  }
};

// The services of the launch sequence on this system. Where a subsystem is
// not built yet its call does the least that subsystem promises (nothing, or
// "no move needed"), as each line says.
class LinuxAppServices final : public AppServices {
 public:
  LinuxAppServices(platform::Application& app, NotifyServices& notify) : app_(app), notify_(notify) {}

  // Desktop notifications have no centre delegate to set; clicks arrive as
  // application actions, which the notifications took on when made.
  void makeNotificationsCentreDelegate() override {}
  void installMessageSound() override {
    notify_.notifications->installSound();
    notify_.notifications->removeStaleIcons();
  }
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
  // Made with the site environment, before the first window.
  void makePushRegistrationAndNotifications() override {}
  void requestNotificationPermissionAtLaunch() override { notify_.notifications->permissionAtLaunch(); }
  // Nothing on Linux throttles a background process, and idle sleep stays allowed.
  void beginPowerActivity() override {}
  Task<void> startAgents() override { return AgentsController::shared().start(); }
  // The status-bar item is not built yet.
  void installStatusItem() override {}
  void showMainWindow() override { MainWindowController::shared().show(); }
  void stopAgents() override { AgentsController::shared().stop(); }
  // Deep links are not built yet.
  void openURL(const std::string& url) override { log::info("Veltrane was asked to open " + url + "."); }
  void storeDeviceToken(const std::string& hexToken) override { notify_.push.storeToken(hexToken); }
  void ensurePushRegistration() override { notify_.push.sendIfReady(); }
  void remoteNotification(const nlohmann::json& userInfo) override { notify_.calls->remoteNotification(userInfo); }

 private:
  [[maybe_unused]] platform::Application& app_;
  NotifyServices& notify_;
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
  static auto* notify = new NotifyServices(defaults);
  BridgeTargets targets;
  targets.notifications = notify->notifications;
  targets.workerCalls = notify->calls;
  installSiteEnvironment({.windows = windows, .desktop = desktop, .defaults = defaults, .targets = targets});
  LinuxAppServices services(app, *notify);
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
