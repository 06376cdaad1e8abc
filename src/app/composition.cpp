#include "app/composition.h"

#include <glib.h>

#include <cstdio>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "agents/engine/agent_engine.h"
#include "agents/wake/agent_model_menu.h"
#include "agents/wake/agents_connect_target.h"
#include "agents/ui/connect_actions.h"
#include "agents/ui/connect_window_controller.h"
#include "agents/ui/status_item_controller.h"
#include "agents/wake/agents_controller.h"
#include "app/agents_folder_claim.h"
#include "app/agents_wiring.h"
#include "app/app_delegate.h"
#include "app/command_line.h"
#include "app/engine_wake.h"
#include "app/install_moment_facts.h"
#include "app/veltrane_app.h"
#include "base/app_helpers.h"
#include "base/launch_arguments.h"
#include "notify/notifications.h"
#include "notify/push_registration.h"
#include "notify/worker_calls.h"
#include "platform/linux/app_icon.h"
#include "platform/linux/ayatana_status_indicator.h"
#include "platform/linux/gio_notification_center.h"
#include "platform/linux/gst_sound_player.h"
#include "platform/linux/gtk_application.h"
#include "platform/linux/gtk_attention.h"
#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_popup_menus.h"
#include "platform/linux/gtk_form_window.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/gtk_session_activity.h"
#include "platform/linux/key_file_defaults.h"
#include "platform/linux/main_window_shown.h"
#include "platform/linux/webkit_view.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "site/child_window_controller.h"
#include "site/deep_links.h"
#include "site/downloads.h"
#include "site/google_sign_in.h"
#include "site/app_menu.h"
#include "site/main_window_controller.h"
#include "site/site_services.h"
#include "runtime/awaitables.h"
#include "site/site_session.h"
#include "runtime/child_processes.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/task_scope.h"
#include "runtime/xdg_folders.h"
#include "update/app_folder.h"
#include "update/app_updater.h"
#include "update/move_to_applications.h"

namespace veltrane {

// Notifications, push and calls on this desktop.
struct NotifyServices {
  platform::linux_gtk::GioNotificationCenter center;
  platform::linux_gtk::GstSoundPlayer sounds;
  platform::linux_gtk::GtkAttention attention;
  platform::linux_gtk::GtkCallPanel panel;
  // Desktop Linux has no push service: no token ever comes.
  PushTokenSource tokens;
  PushRegistration push;
  std::shared_ptr<Notifications> notifications;
  std::shared_ptr<WorkerCalls> calls;

  // `existingMainWindow` is the main window once it has been made:
  // notifications and calls never make one only to hand its page a message.
  NotifyServices(platform::Defaults* defaults, SiteSession& session, const MainWindowAccess& mainWindow,
                 const ExistingMainPage& existingMainWindow, HttpClient& http)
      : push(session,
             [&session](const std::string& script, const std::optional<std::string>& deviceId) {
               session.runPageScript(script, deviceId);
             },
             tokens) {
    Notifications::Setup setup;
    setup.http = &http;
    setup.mainWindow = mainWindow;
    setup.existingMainWindow = existingMainWindow;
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
        .mainWindow = mainWindow,
        .existingMainWindow = existingMainWindow,
        .ringSound = Notifications::soundResource("veltrane-ring.wav"),
    });
  }
};

namespace {

// The agents side's notices as the application's notifications, each with
// the message sound and its click.
class AgentNoticesThroughNotifications final : public AgentNotices {
 public:
  explicit AgentNoticesThroughNotifications(std::shared_ptr<Notifications> notifications)
      : notifications_(std::move(notifications)) {}
  void post(const std::string& identifier, const std::string& title, const std::string& body,
            std::function<void()> onClick) override {
    notifications_->post({.identifier = identifier, .title = title, .body = body, .click = std::move(onClick)});
  }

 private:
  std::shared_ptr<Notifications> notifications_;
};

}  // namespace

// The services of the launch sequence on this system. Where a subsystem is
// not built yet its call does the least that subsystem promises (nothing, or
// "no move needed"), as each line says.
class LinuxAppServices final : public AppServices {
 public:
  explicit LinuxAppServices(VeltraneApp& owner)
      : owner_(owner),
        app_(owner.app_),
        defaults_(owner.defaults_),
        desktop_(owner.desktop_),
        notify_(*owner.notify_) {}
  // The launch goes on through it after a move that did not happen.
  void setDelegate(platform::ApplicationDelegate* delegate) { delegate_ = delegate; }

  // Desktop notifications have no centre delegate to set; clicks arrive as
  // application actions, which the notifications took on when made.
  void makeNotificationsCentreDelegate() override {}
  void installMessageSound() override {
    notify_.notifications->installSound();
    notify_.notifications->removeStaleIcons();
  }
  // The URL scheme reaches us through the desktop file and the "open" signal.
  void registerURLHandler() override {}
  bool moveToApplications() override {
    if (moveSettled_) return false;
    moveSettled_ = true;
    auto move = std::make_shared<MoveToApplications>(
        MoveToApplications::standard(runningExecutable(), owner_.identity_.buildNumber.value_or("")));
    if (!move->needsMove()) return false;
    move->defaults = &defaults_;
    move->showAlert = [this](const std::string& message, const std::string& text) { desktop_.showAlert(message, text); };
    move->exit = [this] { app_.terminate(); };
    // The copy is made off the main loop; the launch waits for its outcome
    // and goes on from the top when this copy stays where it is.
    tasks_.spawn([](std::shared_ptr<MoveToApplications> move, platform::ApplicationDelegate* delegate) -> Task<void> {
      auto copying = inBackground([move] { return move->install(); });
      auto copy = co_await copying;
      if (!move->finish(copy) && delegate) delegate->didFinishLaunching();
    }(move, delegate_));
    return true;
  }
  void startUpdater() override {
    activity_.watchOwnInput();
    AppUpdaterEnvironment env;
    auto main = [this] { return owner_.main_.get(); };
    auto& site = owner_.site_;
    env.moment.siteWebViews = [&site] {
      std::vector<platform::WebView*> views;
      for (auto* window : site.siteWindows()) views.push_back(&window->webView());
      return views;
    };
    env.moment.capturing = [&site] {
      for (auto* window : site.siteWindows())
        if (window->webView().capturesCameraOrMicrophone()) return true;
      return false;
    };
    env.moment.callRinging = [this] { return notify_.calls->ringingCallId().has_value(); };
    // The composition root hands down the engine and the downloads it keeps.
    useAgentAndDownloadFacts(env.moment, [this] { return owner_.engine_; }, owner_.downloads_);
    env.moment.mouseButtonPressed = [this] { return activity_.mouseButtonPressed(); };
    env.moment.idleSeconds = [this](std::function<void(double)> done) { activity_.idleSeconds(std::move(done)); };
    env.moment.otherSiteWindowVisible = [main, &site] {
      for (auto* window : site.siteWindows())
        if (window != main() && window->window().isVisible()) return true;
      return false;
    };
    env.moment.mainWindowVisible = [main] { return main() && main()->window().isVisible(); };
    env.moment.applicationIsActive = [this] { return desktop_.applicationIsActive(); };
    env.defaults = &defaults_;
    env.showAlert = [this](const std::string& message, const std::string& text) { desktop_.showAlert(message, text); };
    // The window in front, when another program's: X11 tells, Wayland does not.
    env.windowState = [main, site = owner_.identity_.siteURL()] {
      auto front = platform::linux_gtk::GtkDesktop::frontWindowOfAnotherProgram();
      auto* window = main();
      if (!window) return RelaunchState::of(site, std::nullopt, true, false, front, std::chrono::system_clock::now());
      return RelaunchState::of(site, window->webView().url(), !window->window().isVisible(),
                               window->window().isFullScreen(), front, std::chrono::system_clock::now());
    };
    env.quit = [this] { app_.terminate(); };
    owner_.updater_.configure(std::move(env));
    owner_.updater_.start();
  }
  // GTK runs no modal mouse-tracking loop that a lost release could leave
  // waiting: a release goes through the main loop like any event, and a
  // press whose grab another program takes ends with a grab-broken event.
  void installMouseReleaseGuard() override {}
  void installMainMenu() override { owner_.installMainMenu(); }
  void launchMainWindow() override {
    std::optional<MainWindowController::RelaunchState> relaunch;
    if (auto saved = owner_.relaunchState_.take(defaults_))
      relaunch = MainWindowController::RelaunchState{saved->path, saved->hidden, saved->fullScreen, saved->frontApp};
    owner_.mainWindow().setLaunchContext(owner_.launchedAsLoginItem_, relaunch);
    owner_.mainWindow().launch();
    // The window comes back behind the program that was in front before the update.
    if (relaunch && relaunch->frontApp && !relaunch->hidden)
      platform::linux_gtk::GtkDesktop::giveFrontTo(*relaunch->frontApp);
  }
  // The main window maps after the main loop has turned a few times; what
  // follows it waits for that, and for the first frame, at most a few seconds.
  void afterMainWindowShown(std::function<void()> next) override {
    platform::linux_gtk::afterMainWindowMapped(
        [this, next = std::move(next)] {
          app_.giveWindowsTheIcon();
          next();
        },
        std::chrono::seconds(3));
  }
  // Made with the site's services, before the first window.
  void makePushRegistrationAndNotifications() override {}
  void requestNotificationPermissionAtLaunch() override { notify_.notifications->permissionAtLaunch(); }
  // Nothing on Linux throttles a background process, and idle sleep stays allowed.
  void beginPowerActivity() override {}
  // Once GLib has made this copy the one that runs: the agents' folder, and the agents side.
  void takeAgentsFolder() override { owner_.takeAgentsFolder(); }
  Task<void> startAgents() override { return owner_.startAgents(); }
  void installStatusItem() override { owner_.installStatusItem(); }
  void showMainWindow() override { owner_.mainWindow().show(); }
  void stopAgents() override { owner_.stopAgents(); }
  void openURL(const std::string& url) override {
    DeepLinks::route(url, owner_.mainWindowAccess(), *owner_.signIn_);
  }
  void storeDeviceToken(const std::string& hexToken) override { notify_.push.storeToken(hexToken); }
  void ensurePushRegistration() override { notify_.push.sendIfReady(); }
  void remoteNotification(const nlohmann::json& userInfo) override { notify_.calls->remoteNotification(userInfo); }

 private:
  VeltraneApp& owner_;
  platform::linux_gtk::GtkPlatformApplication& app_;
  platform::Defaults& defaults_;
  platform::Desktop& desktop_;
  NotifyServices& notify_;
  platform::linux_gtk::GtkSessionActivity activity_;
  platform::ApplicationDelegate* delegate_ = nullptr;
  bool moveSettled_ = false;
  TaskScope tasks_;
};

namespace {

platform::linux_gtk::GtkPlatformApplication::Options applicationOptions(const std::vector<std::string>& arguments,
                                                                          const AppIdentity& identity) {
  platform::linux_gtk::GtkPlatformApplication::Options options;
  options.arguments = applicationArguments(arguments);
  options.displayName = identity.name();
  if (auto icons = platform::linux_gtk::appIconFolder(); !icons.empty()) options.iconFolders.push_back(icons);
  return options;
}

}  // namespace

VeltraneApp::VeltraneApp(const std::vector<std::string>& arguments, const ProgramSetup& setup)
    : identity_(setup.identity),
      launchedAsLoginItem_(hasLoginItemArgument(arguments)),
      defaults_(platform::linux_gtk::KeyFileDefaults::standardFile()),
      windows_(&defaults_),
      site_({.windows = &windows_,
             .desktop = &desktop_,
             .defaults = &defaults_,
             .targets = {},
             .siteURL = identity_.siteURL()}),
      childWindows_(std::make_shared<ChildWindows>(site_)),
      loginItem_(platform::linux_gtk::XdgAutostartLoginItem::standardEntry(), runningExecutable()),
      app_(applicationOptions(arguments, identity_)),
      downloads_(Downloads::defaultFolder(), site_),
      session_(std::make_shared<SiteSession>(site_)),
      signIn_(std::make_shared<GoogleSignIn>(*session_, desktop_)),
      notify_(std::make_unique<NotifyServices>(&defaults_, *session_, mainWindowAccess(),
                                               [this]() -> MainPage* { return main_.get(); }, http_)),
      updater_(identity_),
      agentsFolderClaim_(appSupportFolderPath() / "agents.lock", [this](FileLock lock, AgentsState state) {
        agentsFolderLock_ = std::move(lock);
        useAgentsFolder(std::move(state));
      }) {
  // Before the first request: nothing is sent until the main loop runs.
  if (setup.prepareHttp) setup.prepareHttp(http_);
  // The web engine's data (the sign-in among it) goes by the application's
  // own name, whatever the program's file is called; what an earlier run
  // kept under the program's file name moves there once.
  auto webData = appSupportFolderPath() / "WebKit";
  if (const char* program = g_get_prgname())
    platform::linux_gtk::WebKitView::adoptEarlierData(xdgBaseFolder(XdgBase::Data) / program, webData);
  platform::linux_gtk::WebKitView::useDataFolders(webData, xdgBaseFolder(XdgBase::Cache) / "Veltrane" / "WebKit");
  if (setup.prepareWebEngine) setup.prepareWebEngine();
  windows_.setDownloadDelegate(&downloads_);
  BridgeTargets targets;
  targets.childWindows = childWindows_;
  targets.googleSignIn = signIn_;
  targets.notifications = notify_->notifications;
  targets.workerCalls = notify_->calls;
  // The model menu pops up over the page that asked. Both answer with the
  // application's agents model, which outlives the site services' hold on
  // them (given up in the destructor).
  targets.modelMenu = std::make_shared<AgentModelMenu>(popupMenus_, [this] { return agentsModel_; });
  targets.connect = std::make_shared<AgentsConnectTarget>([this] { return agentsModel_; });
  site_.setTargets(std::move(targets));
  services_ = std::make_unique<LinuxAppServices>(*this);
  delegate_ = std::make_unique<AppDelegate>(*services_);
  services_->setDelegate(delegate_.get());
}

VeltraneApp::~VeltraneApp() {
  main_.reset();
  agentsWithoutFolder_ = {};
  childWindows_->destroyAll();
  // The bridge's targets point into the services below; the site's
  // services let go of them before they go.
  site_.setTargets({});
  // The web engine's download slot is the process's: it lets go of the
  // downloads before they go.
  windows_.setDownloadDelegate(nullptr);
}

// Single instance rests on the session bus, which may not be there: two
// copies on one folder would share the agents' files and processes, so the
// folder is the copy's that holds its lock. Only the copy that GLib has made
// the one that runs comes here: one that hands its arguments over never
// opens the lock's file, so it cannot hold the lock, even for a moment, just
// as the running copy takes it.
void VeltraneApp::takeAgentsFolder() {
  // The lock's file is opened and agents.json read off the main loop; until
  // then an agents side without the folder answers for it (none of it has
  // started: the launch starts the agents side once the window shows).
  installAgentsSide(false, std::nullopt);
  agentsFolderClaim_.start();
}

void VeltraneApp::useAgentsFolder(AgentsState state) {
  // What showed the agents side made without the folder goes, and comes
  // back with the folder, as a start makes it. That agents side never
  // started (it has no folder); it is put aside, not ended, since its
  // parts end only with the application (their lanes finish their writes).
  bool statusItemShown = statusItem_ != nullptr;
  connectWindow_.reset();
  statusItem_.reset();
  connectActions_.reset();
  agents_->stop();
  agentsWithoutFolder_ = {std::move(agents_), std::move(agentsModel_)};
  installAgentsSide(true, std::move(state));
  if (statusItemShown) installStatusItem();
  if (agentsStartAsked_) agentsTasks_.spawn(agents_->start());
}

void VeltraneApp::installAgentsSide(bool ownsFolder, std::optional<AgentsState> state) {
  auto agents = installApplicationAgents({
      .notices = std::make_shared<AgentNoticesThroughNotifications>(notify_->notifications),
      .showConnectWindow = [this] { showConnectWindow(); },
      .loginItem = &loginItem_,
      .site = session_,
      .mainWindow = mainWindowAccess(),
      .pages = site_,
      .http = http_,
      .keyring = keyring_,
      .siteURL = identity_.siteURL(),
      .ownsAgentsFolder = ownsFolder,
      .initialState = std::move(state),
  });
  engine_ = std::move(agents.engine);
  agentsModel_ = std::move(agents.model);
  agents_ = std::make_unique<AgentsController>(*agentsModel_);
}

Task<void> VeltraneApp::startAgents() {
  agentsStartAsked_ = true;
  return agents_->start();
}

void VeltraneApp::stopAgents() {
  agentsFolderClaim_.stop();
  agents_->stop();
}

MainWindowController& VeltraneApp::mainWindow() {
  if (!main_) main_ = std::make_unique<MainWindowController>(site_);
  return *main_;
}

MainWindowAccess VeltraneApp::mainWindowAccess() {
  return [this]() -> MainWindowController& { return mainWindow(); };
}

int VeltraneApp::run() {
  // From here to the end of the quit, nothing waits on the main thread but
  // the quit's bounded steps.
  ApplicationRun running;
  int status = app_.run(*delegate_);
  // Quit: every task still running is cancelled and gets a moment to wind
  // down (a request in flight ends, a file write already queued is done);
  // what has not ended by then is destroyed, not left suspended.
  endAllTasks(std::chrono::seconds(2));
  AllowBlockingForQuit quitting;
  // A stopped agent or command that ignores SIGTERM would outlive us with
  // its SIGKILL still pending: wait for the stopped groups, bounded, and
  // kill what is left.
  ChildProcesses::finishPendingStopsBeforeQuit(std::chrono::seconds(5));
  defaults_.flush(std::chrono::seconds(2));
  return status;
}

// The agents' connect window and status item work through the agents model's actions.
ConnectWindowController& VeltraneApp::connectWindow() {
  if (!connectActions_) connectActions_ = std::make_unique<ModelConnectActions>(*agentsModel_);
  if (!connectWindow_)
    connectWindow_ = std::make_unique<ConnectWindowController>(*agentsModel_, *connectActions_, [this] {
      return std::make_unique<platform::linux_gtk::GtkFormWindow>("Claude and Codex", 540, 620, "ClaudeAndCodex",
                                                                   &defaults_);
    });
  return *connectWindow_;
}

void VeltraneApp::showConnectWindow() { connectWindow().show(); }

void VeltraneApp::installStatusItem() {
  if (!connectActions_) connectActions_ = std::make_unique<ModelConnectActions>(*agentsModel_);
  StatusItemController::Services services;
  services.openMain = [this] { mainWindow().show(); };
  services.openSettings = [this] { showConnectWindow(); };
  services.quit = [this] { app_.terminate(); };
  auto makeIndicator = [name = identity_.name()] {
    return std::make_unique<platform::linux_gtk::AyatanaStatusIndicator>(
        "veltrane", platform::linux_gtk::kStatusIconName, name);
  };
  statusItem_ = std::make_unique<StatusItemController>(*agentsModel_, *connectActions_, std::move(services),
                                                       makeIndicator);
  statusItem_->install();
}

void VeltraneApp::installMainMenu() {
  AppMenu::Services services;
  services.loginItem = &loginItem_;
  services.mainWindow = mainWindowAccess();
  services.checkForUpdates = [this] { updater_.checkNow(); };
  services.connectAgents = [this] { showConnectWindow(); };
  services.showAbout = [name = identity_.name(), version = identity_.version()] {
    platform::linux_gtk::GtkPlatformApplication::showAbout(name, version);
  };
  services.quit = [this] { app_.terminate(); };
  // The menu's handler is the application's for the rest of the run.
  mainMenu_ = std::make_unique<AppMenu>(site_, *childWindows_, std::move(services));
  app_.installMainMenu(AppMenu::menus(identity_.name()), *mainMenu_);
}

int programMain(const std::vector<std::string>& arguments, const ProgramSetup& setup) {
  // Answered on the terminal, before the toolkit or anything else starts;
  // an unknown option is a usage error (status 2), as with other programs.
  if (auto error = usageError(arguments)) {
    std::fputs(error->c_str(), stderr);
    return 2;
  }
  if (auto answer = terminalAnswer(arguments, setup.identity)) {
    std::fputs(answer->c_str(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  adoptMainThread();
  if (hasCheckUpdaterArgument(arguments)) return AppUpdater(setup.identity).selfCheck() ? 0 : 1;
  // The toolkit takes the window class from the program's name when it
  // starts, which the application object would only set later.
  if (!arguments.empty() && !g_get_prgname()) {
    char* name = g_path_get_basename(arguments.front().c_str());
    g_set_prgname(name);
    g_free(name);
  }
  if (!platform::linux_gtk::initializeToolkit()) {
    std::fputs("veltrane: cannot open a display (neither DISPLAY nor WAYLAND_DISPLAY names one that answers)\n",
               stderr);
    return 1;
  }
  return runApplication(arguments, setup);
}

int runApplication(const std::vector<std::string>& arguments, const ProgramSetup& setup) {
  VeltraneApp app(arguments, setup);
  return app.run();
}

}  // namespace veltrane
