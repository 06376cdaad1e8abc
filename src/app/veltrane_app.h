#pragma once

#include "app/composition.h"

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/wake/agents_controller.h"
#include "app/agents_folder_claim.h"
#include "platform/linux/gtk_application.h"
#include "platform/linux/gtk_desktop.h"
#include "platform/linux/gtk_popup_menus.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/key_file_defaults.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/xdg_autostart_login_item.h"
#include "agents/state/agents_state.h"
#include "runtime/file_lock.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/http_client.h"
#include "site/child_window_controller.h"
#include "site/downloads.h"
#include "site/google_sign_in.h"
#include "site/main_window_controller.h"
#include "site/site_services.h"
#include "site/site_session.h"
#include "update/app_updater.h"

namespace veltrane {

class AgentEngine;
class AppDelegate;
class ConnectActions;
class ConnectWindowController;
class LinuxAppServices;
class AppMenu;
class StatusItemController;
struct NotifyServices;

// The application: every service of the running program, made and owned
// here and handed down to whatever uses it. The composition root makes one
// per run; what a service needs of another comes in through its
// constructor, so nothing reaches for a subsystem on its own.
class VeltraneApp {
 public:
  VeltraneApp(const std::vector<std::string>& arguments, const ProgramSetup& setup);
  ~VeltraneApp();
  VeltraneApp(const VeltraneApp&) = delete;
  VeltraneApp& operator=(const VeltraneApp&) = delete;

  // Runs the application until it quits; the exit status.
  int run();

 private:
  friend class LinuxAppServices;
  // The main window is made on first use: not before the toolkit's application has started.
  MainWindowController& mainWindow();
  MainWindowAccess mainWindowAccess();
  ConnectWindowController& connectWindow();
  void showConnectWindow();
  void installStatusItem();
  void installMainMenu();
  // The agents' folder and the agents side, from the application's start up
  // to its quit.
  void takeAgentsFolder();
  void useAgentsFolder(AgentsState state);
  void installAgentsSide(bool ownsFolder, std::optional<AgentsState> state);
  Task<void> startAgents();
  void stopAgents();

  // What the build (or a test's root) fixes: handed down from here.
  AppIdentity identity_;
  // Whether the autostart entry started this run.
  bool launchedAsLoginItem_;
  // The window state an update's relaunch left, taken once.
  RelaunchStateTaker relaunchState_;
  // Each is gone before what it uses: declared after it. Two exceptions,
  // whose callbacks run only from the main loop, which no longer turns once
  // the destructor has begun: the main menu's handler (below) and the
  // updater's install-moment callbacks, which reach the launch services.
  // One HTTP client for the run: its connections and TLS set-up are reused.
  HttpClient http_;
  // The user's keyring, where the workers' tokens live for the whole run.
  platform::linux_gtk::SecretKeyring keyring_;
  platform::linux_gtk::KeyFileDefaults defaults_;
  // Keeps the address of the defaults, and the downloads' as the web
  // engine's download delegate until the destructor takes it back.
  platform::linux_gtk::GtkWebWindowFactory windows_;
  platform::linux_gtk::GtkDesktop desktop_;
  // The site's services (window factory, desktop, defaults, the bridge and
  // its targets) and its child windows, for every site window of the run.
  // The child windows go in the destructor, after the main window and
  // before the toolkit's application.
  SiteServices site_;
  std::shared_ptr<ChildWindows> childWindows_;
  platform::linux_gtk::XdgAutostartLoginItem loginItem_;
  platform::linux_gtk::GtkPopupMenus popupMenus_;
  // The main menu's handler reaches the site's windows and the login item,
  // and through its actions members declared after it: the main window, the
  // updater, the agents window and the agents model. The toolkit's
  // application keeps it to its end, so it outlives the application, and it
  // is made only once the application has started (installMainMenu).
  std::unique_ptr<AppMenu> mainMenu_;
  platform::linux_gtk::GtkPlatformApplication app_;
  Downloads downloads_;
  std::shared_ptr<SiteSession> session_;
  std::shared_ptr<GoogleSignIn> signIn_;
  std::unique_ptr<NotifyServices> notify_;
  // Keeps the callbacks the launch services (below) give it through
  // configure; the services go first.
  AppUpdater updater_;
  std::unique_ptr<MainWindowController> main_;
  // The agents' folder is this copy's while it holds this lock, taken
  // before the agents side that owns it is made and let go after all of it
  // has gone. Opened and locked only in the copy that runs, off the main
  // loop, by the claim below, which hands it here.
  FileLock agentsFolderLock_;
  // Whether the launch has started the agents side.
  bool agentsStartAsked_ = false;
  // Kept too by the agents model's dependencies; none in a copy without the lock.
  std::shared_ptr<AgentEngine> engine_;
  // The application's agents model and its one owner (its parts hold it
  // weakly, the page's targets ask the application for it): after the HTTP
  // client and the keyring it uses, so it goes before them; what is below
  // holds a reference.
  std::shared_ptr<AgentsModel> agentsModel_;
  std::unique_ptr<AgentsController> agents_;
  // The agents side made without the folder (while it was being claimed, or
  // while another copy held it), once this copy has it: kept, unstarted,
  // until the application ends.
  struct AgentsWithoutFolder {
    std::unique_ptr<AgentsController> controller;
    std::shared_ptr<AgentsModel> model;
  } agentsWithoutFolder_;
  std::unique_ptr<ConnectActions> connectActions_;
  std::unique_ptr<ConnectWindowController> connectWindow_;
  std::unique_ptr<StatusItemController> statusItem_;
  // The launch sequence's services, over everything above, and the
  // toolkit's delegate over them. The application calls the delegate only
  // while it runs.
  std::unique_ptr<LinuxAppServices> services_;
  std::unique_ptr<AppDelegate> delegate_;
  // Takes the agents' folder off the main loop (and, while another copy
  // holds it, tries again up to a deadline); then the agents side is made
  // again with the folder. It holds itself weakly in its waits, and its
  // callback runs only from the main loop: it goes before everything above.
  AgentsFolderClaim agentsFolderClaim_;
  TaskScope agentsTasks_;
};

}  // namespace veltrane
