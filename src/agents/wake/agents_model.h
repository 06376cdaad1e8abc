#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/state/agents_state.h"
#include "agents/state/connect_form.h"
#include "agents/tools/agent_discovery.h"
#include "agents/tools/agent_session_starter.h"
#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agent_kick.h"
#include "agents/wake/agent_notices.h"
#include "agents/wake/agents_store.h"
#include "agents/wake/chat_choices.h"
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
// watch (WakeDispatcher); and, still here, listening (inbox stream and listen
// loop) and the connect flow.
class AgentsModel : public std::enable_shared_from_this<AgentsModel> {
 private:
  // First: the aliases below refer into it.
  std::unique_ptr<AgentsStore> store_;

 public:
  using ListenStatus = AgentsStore::ListenStatus;
  using Row = AgentsStore::Row;

  struct SiteFailure : std::exception {
    std::string message;
    bool signedOut = false;
    SiteFailure(std::string m, bool s) : message(std::move(m)), signedOut(s) {}
    const char* what() const noexcept override { return message.c_str(); }
  };

  struct Person {
    std::string actorId;
    std::string handle;
    std::optional<std::string> firstName;
  };

  // The clocks of this side; tests shorten them.
  struct Timings {
    std::chrono::milliseconds listenWait{10000};
    std::chrono::milliseconds backOffBase{10000};
    std::chrono::milliseconds backOffCap{300000};
    std::chrono::milliseconds streamBackOffUnit{1000};  // 2^n units, n <= 6
    std::chrono::milliseconds streamBackOffCap{60000};
    std::chrono::milliseconds streamGoneWait{600000};  // after 404 or 405
    std::chrono::milliseconds streamTimeout{60000};
    std::chrono::milliseconds streamIdle{75000};  // no line for this long: a new stream
    std::chrono::milliseconds personRetry{15000};
    std::chrono::milliseconds keyRecheck{600000};  // a working session key is trusted this long
    std::chrono::milliseconds lastSaveWait{5000};  // at quit, for agents.json to be written
    double lowMemoryLongest = 600;
    double keyWaitLongest = 300;
    double retryContinuedWithin = 60;
    double rereadBackground = 60;
    double claudeMissingAfter = 30;
    double claudeIdleAfter = 300;
  };

  static constexpr int kPageSize = 50;
  static constexpr int kFullCheckPeriod = 30;
  static constexpr size_t kSeenKept = 5000;
  // A check follows at most this many pages, so a server that keeps giving
  // a cursor cannot keep it paging for ever.
  static constexpr int kMostPages = 200;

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
  };

  // A worker the listener request made during a connect.
  struct NewWorker {
    std::string id;
    std::string name;
  };
  // The owner (the application object, a test) keeps the model and hands
  // it to whatever uses it.
  static std::shared_ptr<AgentsModel> make(Dependencies deps);
  ~AgentsModel();

  // Start-up and quit.
  Task<void> start();
  void stopAll();
  Task<void> refreshFound();
  void refreshFolderOptions();
  Task<void> refreshPersonAndOffer();

  // Site requests as the signed-in person.
  Task<nlohmann::json> siteRequest(std::string method, std::string path, std::optional<nlohmann::json> body);
  Task<Person> signedInPerson();
  Task<std::optional<Person>> personActorIfReady();

  // Listening.
  Task<void> listen(AgentKind kind);
  void stopListening(AgentKind kind);
  void handleEngineEvent(AgentKind kind, const std::string& threadKey, bool failed);
  Task<void> pageInbox(AgentKind kind);
  void recordSeen(AgentKind kind, const std::vector<std::string>& seen, const std::optional<std::string>& lastSeenId);
  static std::optional<std::string> newestId(const std::vector<std::string>& ids);

  // One key request per kind at a time: concurrent callers share its result.
  Task<std::optional<AgentSessionStarter::Identity>> sessionKey(AgentKind kind);

  // Connecting and disconnecting, and the settings of a connection.
  Task<void> connect(AgentKind kind, std::string choice, bool newWorker);
  // Rebuilds the form of every offerable kind from the site's list of
  // workers; edited forms keep their choice. A load while one runs returns.
  Task<void> loadConnectForms(bool clearMessages);
  void applyWantedWorker(AgentKind kind);
  void keepNewWorker(const NewWorker& worker, AgentKind kind);
  void disconnect(AgentKind kind);
  void setFolder(const std::string& folder, AgentKind kind);
  void setModel(const std::optional<std::string>& model, AgentKind kind);
  void setEffort(const std::optional<std::string>& effort, AgentKind kind);
  void setPaused(bool paused);
  void openClaudeInTerminal(const std::string& folder);
  void openSession(const WakeSession& session);
  static constexpr const char* kGenericFailure = "Veltrane could not do that just now. Try again.";

  // Deciding, waking and watching sessions.
  WakeDispatcher& wake() { return *wake_; }
  const WakeDispatcher& wake() const { return *wake_; }

  // The model choice of each chat.
  ChatChoices& chatChoices() { return *chatChoices_; }
  static std::optional<std::string> threadKey(const ChatPlace& place) { return ChatChoices::threadKey(place); }

  // The state and its change notices, shared by every part.
  AgentsStore& store() { return *store_; }
  const AgentsStore& store() const { return *store_; }

  // Fields; main thread only.
  std::map<AgentKind, TaskHandle> listeners;
  std::map<AgentKind, std::string> tokens;
  // The session key each kind's sessions got last, so a trace never shows it.
  std::map<AgentKind, std::string> workerKeys;
  std::map<AgentKind, int> checkCount;
  std::map<AgentKind, TaskHandle> inboxLines;
  std::map<AgentKind, std::shared_ptr<AgentKick>> kicks;
  bool started = false;

  const Dependencies& dependencies() const { return deps_; }
  WakeEngine& engine() const { return *deps_.engine; }
  // Runs `task` as a task the model owns: cancelled with the model.
  TaskHandle own(Task<void> task);
  // Ends every task this model started (tests; the destructor).
  void cancelTasks();
  // For tests: how many of the model's tasks still run.
  size_t ownedTasks() const { return tasks_.size() + wake_->ownedTasks(); }

 private:
  explicit AgentsModel(Dependencies deps);

  // The store's fields under their own names, for the model's own steps.
  AgentsState& state;
  std::map<AgentKind, FoundAgent>& found;
  std::map<AgentKind, Row>& rows;
  std::map<AgentKind, std::vector<std::string>>& folderOptions;
  std::map<AgentKind, std::string>& wantedWorkers;
  std::map<AgentKind, ConnectForm>& connectForms;
  bool& loadingConnectForms;
  bool& finishedLooking;
  std::function<bool()>& connectWindowOpen;

  Row& row(AgentKind kind) { return store_->row(kind); }
  void setStatus(AgentKind kind, ListenStatus status) { store_->setStatus(kind, status); }
  void setMessage(AgentKind kind, std::optional<std::string> message) { store_->setMessage(kind, std::move(message)); }
  void changed() { store_->changed(); }
  void updateState() { store_->updateState(); }
  std::vector<AgentKind> offerableKinds() const { return store_->offerableKinds(); }
  Task<std::optional<std::string>> readStoredToken(AgentKind kind, VeltraneMCP::TokenItem item);
  void tellPagesChoiceChanged();

  static Task<void> readFolderOptions(std::weak_ptr<AgentsModel> weak,
                                      std::function<std::vector<std::string>(AgentKind)> folders);

  static Task<void> watchInboxStream(std::weak_ptr<AgentsModel> weak, AgentKind kind);
  static Task<void> listenLoop(std::weak_ptr<AgentsModel> weak, AgentKind kind, std::shared_ptr<AgentKick> kick);
  // Connecting and session keys.
  struct KeyFlight;
  static Task<void> flySessionKey(std::weak_ptr<AgentsModel> weak, AgentKind kind, std::shared_ptr<KeyFlight> flight);
  Task<std::optional<AgentSessionStarter::Identity>> fetchSessionKey(AgentKind kind);
  Task<void> connectSteps(AgentKind kind, std::string choice, bool newWorker, std::optional<NewWorker>& made);
  AgentConnection connectionFor(AgentKind kind, const std::string& workerId, const Person& person,
                                const nlohmann::json& me, const nlohmann::json& reply,
                                const std::optional<std::string>& tokenId) const;
  void deleteOnSiteLater(std::string tokenId, std::string what);
  static Task<void> deleteOnSite(std::weak_ptr<AgentsModel> weak, std::string tokenId, std::string what);
  static Task<void> openSessionTask(std::weak_ptr<AgentsModel> weak, WakeSession session, std::string path);

  Dependencies deps_;
  std::unique_ptr<ChatChoices> chatChoices_;
  // After the store and the dependencies, which it uses.
  std::shared_ptr<WakeDispatcher> wake_;
  std::map<AgentKind, std::shared_ptr<KeyFlight>> keyFlights_;
  // When each kind's key in `workerKeys` was last seen to work.
  std::map<AgentKind, std::chrono::steady_clock::time_point> keyCheckedAt_;
  TaskScope tasks_;
};

}  // namespace veltrane
