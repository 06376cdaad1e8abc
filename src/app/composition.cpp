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
#include "platform/linux/gtk_session_activity.h"
#include "platform/linux/key_file_defaults.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "site/child_window_controller.h"
#include "site/deep_links.h"
#include "site/downloads.h"
#include "site/google_sign_in.h"
#include "site/main_menu.h"
#include "site/main_window_controller.h"
#include "site/site_environment.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "update/app_folder.h"
#include "update/app_updater.h"
#include "update/move_to_applications.h"

namespace veltrane {
namespace {

// The services of the launch sequence on this system. Where a subsystem is
// not built yet its call does the least that subsystem promises (nothing, or
// "no move needed"), as each line says.
class LinuxAppServices final : public AppServices {
 public:
  LinuxAppServices(platform::linux_gtk::GtkPlatformApplication& app, platform::Defaults& defaults,
                   platform::Desktop& desktop, platform::LoginItem& loginItem)
      : app_(app), defaults_(defaults), desktop_(desktop), loginItem_(loginItem) {}
  // The launch goes on through it after a move that did not happen.
  void setDelegate(platform::ApplicationDelegate* delegate) { delegate_ = delegate; }

  // Desktop notifications have no centre delegate to set; clicks arrive as actions.
  void makeNotificationsCentreDelegate() override {}
  // Notifications are not built yet, so there is no message sound to install.
  void installMessageSound() override {}
  // The URL scheme reaches us through the desktop file and the "open" signal.
  void registerURLHandler() override {}
  bool moveToApplications() override {
    if (moveSettled_) return false;
    moveSettled_ = true;
    auto move = std::make_shared<MoveToApplications>(
        MoveToApplications::standard(runningExecutable(), appIdentity().buildNumber.value_or("")));
    if (!move->needsMove()) return false;
    move->defaults = &defaults_;
    move->showAlert = [this](const std::string& message, const std::string& text) { activity_.showAlert(message, text); };
    move->exit = [this] { app_.terminate(); };
    // The copy is made off the main loop; the launch waits for its outcome
    // and goes on from the top when this copy stays where it is.
    spawn([](std::shared_ptr<MoveToApplications> move, platform::ApplicationDelegate* delegate) -> Task<void> {
      auto copying = inBackground([move] { return move->install(); });
      auto copy = co_await copying;
      if (!move->finish(copy) && delegate) delegate->didFinishLaunching();
    }(move, delegate_));
    return true;
  }
  void startUpdater() override {
    activity_.watchOwnInput();
    AppUpdaterEnvironment env;
    auto main = [] { return MainWindowController::existing(); };
    env.moment.siteWebViews = [] {
      std::vector<platform::WebView*> views;
      for (auto* window : SiteWindow::all()) views.push_back(&window->webView());
      return views;
    };
    env.moment.capturing = [] {
      for (auto* window : SiteWindow::all())
        if (window->webView().capturesCameraOrMicrophone()) return true;
      return false;
    };
    // Calls, agent turns and downloads tell theirs once they are built.
    env.moment.callRinging = [] { return false; };
    env.moment.turnRunning = [] { return false; };
    env.moment.downloadOpen = [] { return false; };
    env.moment.mouseButtonPressed = [this] { return activity_.mouseButtonPressed(); };
    env.moment.idleSeconds = [this](std::function<void(double)> done) { activity_.idleSeconds(std::move(done)); };
    env.moment.otherSiteWindowVisible = [main] {
      for (auto* window : SiteWindow::all())
        if (window != main() && window->window().isVisible()) return true;
      return false;
    };
    env.moment.mainWindowVisible = [main] { return main() && main()->window().isVisible(); };
    env.moment.applicationIsActive = [this] { return desktop_.applicationIsActive(); };
    env.defaults = &defaults_;
    env.showAlert = [this](const std::string& message, const std::string& text) { activity_.showAlert(message, text); };
    // The desktop does not say which application is in front: no "frontApp".
    env.windowState = [main] {
      auto* window = main();
      if (!window) return RelaunchState::of(std::nullopt, true, false, std::nullopt, std::chrono::system_clock::now());
      return RelaunchState::of(window->webView().url(), !window->window().isVisible(), window->window().isFullScreen(),
                               std::nullopt, std::chrono::system_clock::now());
    };
    env.quit = [this] { app_.terminate(); };
    AppUpdater::shared().configure(std::move(env));
    AppUpdater::shared().start();
  }
  // Window chrome is not built yet.
  void installMouseReleaseGuard() override {}
  void installMainMenu() override {
    MainMenu::Services services;
    services.loginItem = &loginItem_;
    services.checkForUpdates = [] { AppUpdater::shared().checkNow(); };
    services.connectAgents = [] { siteEnvironment().targets.connect->showConnectWindow(); };
    services.showAbout = [] { platform::linux_gtk::GtkPlatformApplication::showAbout(appDisplayName(), appVersion()); };
    services.quit = [this] { app_.terminate(); };
    // Lives as long as the process, as the menu's handler.
    static auto* menu = new MainMenu(std::move(services));
    app_.installMainMenu(MainMenu::menus(appDisplayName()), *menu);
  }
  void launchMainWindow() override {
    std::optional<MainWindowController::RelaunchState> relaunch;
    if (auto saved = RelaunchState::take(defaults_))
      relaunch = MainWindowController::RelaunchState{saved->path, saved->hidden, saved->fullScreen, saved->frontApp};
    MainWindowController::shared().setLaunchContext(launchedAsLoginItem(), relaunch);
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
  platform::Defaults& defaults_;
  platform::Desktop& desktop_;
  platform::LoginItem& loginItem_;
  platform::linux_gtk::GtkSessionActivity activity_;
  platform::ApplicationDelegate* delegate_ = nullptr;
  bool moveSettled_ = false;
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
  // Lives as long as the process; the menu and the agents side switch it.
  static auto* loginItem = new platform::linux_gtk::XdgAutostartLoginItem(
      platform::linux_gtk::XdgAutostartLoginItem::standardEntry(), runningExecutable());
  BridgeTargets targets;
  targets.childWindows = std::make_shared<ChildWindows>();
  // The sign-in lives as long as the process; the targets only point at it.
  targets.googleSignIn = std::shared_ptr<GoogleSignInTarget>(&GoogleSignIn::shared(), [](GoogleSignInTarget*) {});
  installSiteEnvironment({.windows = windows, .desktop = desktop, .defaults = defaults, .targets = targets});
  LinuxAppServices services(app, *defaults, *desktop, *loginItem);
  // Lives as long as the process, as the application's delegate.
  static AppDelegate* delegate = new AppDelegate(services);
  services.setDelegate(delegate);
  int status = app.run(*delegate);
  // Quit: every task still running is cancelled and gets a moment to wind
  // down (a request in flight ends, a file write already queued is done);
  // what has not ended by then is destroyed, not left suspended.
  endAllTasks(std::chrono::seconds(2));
  return status;
}

}  // namespace veltrane
