#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_discovery.h"
#include "agents/tools/local/agent_session_starter.h"
#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/agent_notices.h"
#include "agents/wake/agents_store.h"
#include "agents/wake/chat_choices.h"
#include "agents/wake/connect_flow.h"
#include "agents/wake/inbox_listener.h"
#include "agents/wake/signed_in_site.h"
#include "agents/wake/wake_dispatcher.h"
#include "agents/wake/wake_engine.h"
#include "runtime/task.h"
#include "runtime/url.h"
#include "runtime/task_scope.h"
#include "base/bridge_targets.h"
#include "base/site_requests.h"

namespace veltrane::platform {
class LoginItem;
}

namespace veltrane {

class AgentTraceUploader;

// The one main-thread object of the agents side and the owner of its parts:
// the state and its change notices (AgentsStore), the per-chat model choices
// (ChatChoices), the wake decision, dispatch, session starts and the session
// watch (WakeDispatcher), listening (InboxListener) and the connect flow with
// the session keys (ConnectFlow). Itself it keeps start-up and quit, the
// search for the tools, the setters of a connection and opening terminals.
class AgentsModel : public std::enable_shared_from_this<AgentsModel> {
 private:
  // First: every part refers into it.
  std::unique_ptr<AgentsStore> store_;

 public:
  using ListenStatus = AgentsStore::ListenStatus;
  using Row = AgentsStore::Row;
  using Person = SignedInSite::Person;

  // The clocks of this side, each part's under its name; tests shorten them.
  struct Timings {
    InboxListener::Timings listening;
    WakeDispatcher::Timings wake;
    ConnectFlow::Timings connecting;
    std::chrono::milliseconds personRetry{15000};
    std::chrono::milliseconds lastSaveWait{5000};  // at quit, for agents.json to be written
  };

  struct Dependencies {
    std::shared_ptr<WakeEngine> engine = std::make_shared<NoWakeEngine>();
    std::shared_ptr<AgentNotices> notices = std::make_shared<AgentNotices>();
    // Requests as the signed-in person (the in-page client); none answers
    // as a page that is not there.
    std::shared_ptr<SiteRequests> site;
    // The process's HTTP client, for the worker's calls and the inbox
    // stream; must be set and outlive the model's tasks.
    HttpClient* http = nullptr;
    // The site those calls and the stream go to.
    Url siteURL;
    std::function<bool()> pageReady = [] { return false; };
    // Delivers a page message to the main window's page and every child window.
    std::function<void(const nlohmann::json&)> tellPages = [](const nlohmann::json&) {};
    std::function<void()> showConnectWindow = [] {};
    // Brings the main window up so the person can sign in.
    std::function<void()> showMainWindow = [] {};
    // Blocking searches, run off the main thread.
    std::function<std::optional<FoundAgent>(AgentKind)> findAgent;
    std::function<std::vector<std::string>(AgentKind)> folders = [](AgentKind) { return std::vector<std::string>(); };
    std::function<bool()> lowMemory;
    std::shared_ptr<AgentTraceUploader> uploader;
    // The user's keyring, where the token store keeps the workers' tokens;
    // none reads nothing and saves nothing. Must outlive the model's tasks.
    platform::Keyring* keyring = nullptr;
    // Reads a token of the keyring; the token store by default.
    std::function<Task<std::optional<std::string>>(AgentKind, VeltraneMCP::TokenItem)> readToken;
    AgentSessionStarter::Timing starterTiming;
    Timings timings;
    // Opening at login, switched on by a connect; none leaves it alone.
    platform::LoginItem* loginItem = nullptr;
    // Opens a terminal in a folder running a command (the agent tools' own by default).
    std::function<bool(const std::string&, const std::vector<std::string>&, const AgentProcess::Environment&)>
        openInTerminal;
    // agents.json as read off the main loop; read in place when absent.
    std::optional<AgentsState> initialState;
    // False when another copy of the application holds the agents' folder:
    // the model reads and saves no state there, and never starts, listens
    // or connects.
    bool ownsFolder = true;
  };

  // The owner (the application object, a test) keeps the model and hands
  // it to whatever uses it.
  static std::shared_ptr<AgentsModel> make(Dependencies deps);
  ~AgentsModel();

  // Start-up and quit.
  Task<void> start();
  // Once per model: false when the model was started already.
  bool markStarted();
  void stopAll();
  Task<void> refreshFound();
  void refreshFolderOptions();
  Task<void> refreshPersonAndOffer();

  // An engine turn of the kind's thread ended.
  void handleEngineEvent(AgentKind kind, const std::string& threadKey, bool failed);

  // The settings of a connection, pausing, and opening Claude or a session in a terminal.
  void setFolder(const std::string& folder, AgentKind kind);
  void setModel(const std::optional<std::string>& model, AgentKind kind);
  void setEffort(const std::optional<std::string>& effort, AgentKind kind);
  void setPaused(bool paused);
  // Opens Claude in a terminal in `folder`, for the person to let it work
  // there, and once a terminal has it makes `folder` Claude's. With no
  // terminal to be found Claude's row says so and its folder stays as it was.
  void openClaudeInTerminal(const std::string& folder);
  // Where the person asked to open a session: with no terminal to be found,
  // the agents window says so under the session, and a notice as well when
  // they asked from one.
  enum class AskedIn { window, notice };
  void openSession(const WakeSession& session, AskedIn asked = AskedIn::window);

  // Deciding, waking and watching sessions.
  WakeDispatcher& wake() { return *wake_; }
  const WakeDispatcher& wake() const { return *wake_; }

  // Listening per connected kind, and the kinds' listener tokens.
  InboxListener& listener() { return *listener_; }
  const InboxListener& listener() const { return *listener_; }

  // Connecting, the connect forms, disconnecting, and the session keys.
  ConnectFlow& connectFlow() { return *connect_; }
  const ConnectFlow& connectFlow() const { return *connect_; }

  // The model choice of each chat.
  ChatChoices& chatChoices() { return *chatChoices_; }
  static std::optional<std::string> threadKey(const ChatPlace& place) { return ChatChoices::threadKey(place); }

  // The state and its change notices, shared by every part.
  AgentsStore& store() { return *store_; }
  const AgentsStore& store() const { return *store_; }

  const Dependencies& dependencies() const { return deps_; }
  WakeEngine& engine() const { return *deps_.engine; }
  // Runs `task` as a task the model owns: cancelled with the model.
  TaskHandle own(Task<void> task);
  // Ends every task this model and its parts started (tests; the destructor).
  void cancelTasks();
  // For tests: how many of the model's and its parts' tasks still run.
  size_t ownedTasks() const {
    return tasks_.size() + wake_->ownedTasks() + listener_->ownedTasks() + connect_->ownedTasks();
  }

 private:
  explicit AgentsModel(Dependencies deps);

  void tellPagesChoiceChanged();

  static std::shared_ptr<AgentsModel> owner(const std::weak_ptr<AgentsModel>& weak);
  static Task<void> startSteps(std::weak_ptr<AgentsModel> weak);
  static Task<void> refreshFoundSteps(std::weak_ptr<AgentsModel> weak);
  static Task<void> refreshPersonAndOfferSteps(std::weak_ptr<AgentsModel> weak);
  static Task<void> readFolderOptions(std::weak_ptr<AgentsModel> weak,
                                      std::function<std::vector<std::string>(AgentKind)> folders);
  static Task<void> openClaudeTask(std::weak_ptr<AgentsModel> weak, std::string folder, std::string path);
  static Task<void> openSessionTask(std::weak_ptr<AgentsModel> weak, WakeSession session, std::string path,
                                    AskedIn asked);

  Dependencies deps_;
  SignedInSite site_;
  bool started_ = false;
  std::unique_ptr<ChatChoices> chatChoices_;
  // After the store and the dependencies, which they use; each part only
  // after the parts it refers to.
  std::shared_ptr<WakeDispatcher> wake_;
  std::shared_ptr<InboxListener> listener_;
  std::shared_ptr<ConnectFlow> connect_;
  TaskScope tasks_;
};

}  // namespace veltrane
