#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "agents/state/connect_form.h"
#include "agents/tools/agent_discovery.h"
#include "agents/tools/agent_session_starter.h"
#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agent_kick.h"
#include "agents/wake/agent_notices.h"
#include "agents/wake/wake_engine.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "site/bridge_targets.h"
#include "site/site_requests.h"

namespace veltrane::platform {
class LoginItem;
}

namespace veltrane {

class AgentTraceUploader;

// The one main-thread object of the agents side: the persisted agents state,
// the per-kind rows, listening (inbox stream and listen loop), the wake
// decision, dispatch and steering, session starts and the session watch,
// and the per-chat model choices.
class AgentsModel : public std::enable_shared_from_this<AgentsModel> {
 public:
  enum class ListenStatus { stopped, listening, cannotReach, needsReconnect };

  struct Row {
    bool connecting = false;
    ListenStatus status = ListenStatus::stopped;
    std::optional<std::string> message;
    bool operator==(const Row&) const = default;
  };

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

  // start, hold (each with the item) or ignore.
  struct Decision {
    enum class Kind { start, hold, ignore };
    Kind kind = Kind::ignore;
    std::optional<WakeItem> item;
    static Decision start(WakeItem w) { return {Kind::start, std::move(w)}; }
    static Decision hold(WakeItem w) { return {Kind::hold, std::move(w)}; }
    static Decision ignore() { return {Kind::ignore, std::nullopt}; }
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
  static constexpr size_t kSessionsKept = 15;

  struct Dependencies {
    std::shared_ptr<WakeEngine> engine = std::make_shared<NoWakeEngine>();
    std::shared_ptr<AgentNotices> notices = std::make_shared<AgentNotices>();
    // Requests as the signed-in person (the in-page client); none answers
    // as a page that is not there.
    std::shared_ptr<SiteRequests> site;
    // The process's HTTP client, for the worker's calls and the inbox
    // stream; must be set and outlive the model's tasks.
    HttpClient* http = nullptr;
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
  static std::shared_ptr<AgentsModel> make(Dependencies deps);
  // The process's model, made on first use with `sharedDependencies` (set
  // by the composition root before; the defaults otherwise).
  static std::shared_ptr<AgentsModel> shared();
  static void setSharedDependencies(Dependencies deps);
  // Reads agents.json on the state queue for the process's model, unless
  // that model exists already; the agents side's start awaits it first.
  static Task<void> loadSharedState();
  ~AgentsModel();

  // Start-up and quit.
  Task<void> start();
  void stopAll();
  void updateState();
  Task<void> refreshFound();
  void refreshFolderOptions();
  bool isOfferable(AgentKind kind) const;
  std::vector<AgentKind> offerableKinds() const;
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

  // Deciding and waking.
  Task<Decision> decide(InboxItem item, AgentKind kind, AgentConnection connection, std::string token);
  void dispatch(WakeItem item);
  bool isThreadBusy(AgentKind kind, const std::string& threadKey) const;
  WakeItem queueWaiting(const WakeItem& item);
  void notifyCouldNotStart(const WakeItem& item, const std::string& message);
  // Moves the item to the held ones, says why on its row and posts one notice.
  void holdWithNotice(const WakeItem& item, const std::string& noticePrefix, const std::string& title,
                      const std::string& message);
  void clearLowMemoryNotice(AgentKind kind);
  Task<bool> startSession(WakeItem item, std::string agentPath, std::string agentVersion, AgentConnection connection,
                          std::string chatKey);
  bool waitForKey(const WakeItem& item);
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

  // Watching sessions.
  Task<void> watchSessions(AgentKind kind);
  Task<void> stopIdleClaudeJobs();
  bool recordChatSessionId(const std::optional<std::string>& id, const WakeSession& session);
  // After a session of the wake side ended: a continued one that failed at
  // once is retried as new (when `mayRetry`); any other failed one holds its
  // item with one notice, nothing more being tried.
  void sessionEnded(const WakeSession& before, bool failed, Date at, bool mayRetry = true);
  void retryContinuedWake(const WakeSession& session);
  void resumeWaiting(AgentKind kind);
  void startHeld(const WakeItem& item);
  void trimSessions();
  void showConnectWindowLater();

  // Chat places and choices.
  static std::optional<std::string> threadKey(const ChatPlace& place);
  std::optional<AgentKind> chatKind(const ChatPlace& place) const;
  AgentChatChoice chatChoice(const ChatPlace& place, AgentKind kind) const;
  void chooseChatModel(const std::optional<std::string>& model, const ChatPlace& place, AgentKind kind);
  void setChatChoice(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                     const ChatPlace& place, AgentKind kind);
  void noteMessageSent(const ChatPlace& place);
  std::optional<AgentChatChoice> applySentChoice(AgentKind kind, const std::string& conversationId);

  // The texts of this side.
  static std::string agentName(AgentKind kind);     // "Claude", "Codex"
  static std::string productName(AgentKind kind);   // "Claude Code", "Codex"
  static constexpr const char* kLowMemoryNotice = "Waiting: this computer is low on memory";
  static constexpr const char* kKeyNotice = "Waiting: could not get this session's key from Veltrane";

  // Fields; main thread only.
  AgentsState state;
  std::map<AgentKind, FoundAgent> found;
  bool finishedLooking = false;
  // Whether the connect window is open (its controller tells): no notice
  // offers to connect while the person is already there.
  std::function<bool()> connectWindowOpen;
  std::map<AgentKind, Row> rows;
  std::map<AgentKind, std::vector<std::string>> folderOptions;
  std::map<AgentKind, std::string> wantedWorkers;
  std::map<AgentKind, TaskHandle> listeners;
  std::map<AgentKind, std::string> tokens;
  // The session key each kind's sessions got last, so a trace never shows it.
  std::map<AgentKind, std::string> workerKeys;
  std::map<AgentKind, int> checkCount;
  std::set<std::string> startingChats;
  std::set<std::string> startingWakes;
  std::map<std::string, AgentSessionStarter::CodexLog> codexLogs;
  std::map<AgentKind, Date> sessionsReadAt;
  std::map<AgentKind, TaskHandle> inboxLines;
  std::map<AgentKind, std::shared_ptr<AgentKick>> kicks;
  // Per chat key, the item its running session was started for (this run's
  // sessions only), held with a notice when that session fails for good.
  std::map<std::string, WakeItem> startedItems;
  bool started = false;

  // Called after every change of a published field (rows, found, state).
  std::function<void()> onChange;
  // The forms of the kinds that can be connected; the connect window edits
  // them in place and calls `formsChanged`.
  std::map<AgentKind, ConnectForm> connectForms;
  bool loadingConnectForms = false;
  // More observers of the same changes (the connect window, the status item).
  void addChangeListener(std::function<void()> listener) { changeListeners_.push_back(std::move(listener)); }

  const Dependencies& dependencies() const { return deps_; }
  WakeEngine& engine() const { return *deps_.engine; }
  // Runs `task` as a task the model owns: cancelled with the model.
  TaskHandle own(Task<void> task);
  // Ends every task this model started (tests, quit).
  void cancelTasks();
  size_t ownedTasks() const { return tasks_.size(); }

 private:
  explicit AgentsModel(Dependencies deps);

  Row& row(AgentKind kind);
  void setStatus(AgentKind kind, ListenStatus status);
  void setMessage(AgentKind kind, std::optional<std::string> message);
  void changed();
  bool lowMemory() const;
  Task<std::optional<std::string>> readStoredToken(AgentKind kind, VeltraneMCP::TokenItem item);
  void tellPagesChoiceChanged();

  static Task<void> readFolderOptions(std::weak_ptr<AgentsModel> weak,
                                      std::function<std::vector<std::string>(AgentKind)> folders);

  static Task<void> startTask(std::shared_ptr<AgentsModel> self);
  static Task<void> watchInboxStream(std::weak_ptr<AgentsModel> weak, AgentKind kind);
  static Task<void> listenLoop(std::weak_ptr<AgentsModel> weak, AgentKind kind, std::shared_ptr<AgentKick> kick);
  static Task<void> startTaskFor(std::shared_ptr<AgentsModel> self, WakeItem item, std::string path,
                                 std::string version, AgentConnection connection, std::string chatKey);
  static Task<void> steerTurn(std::shared_ptr<AgentsModel> self, std::string chatKey, WakeItem item);
  static Task<void> runQuietly(std::string path, std::vector<std::string> arguments, double timeout);

  Task<nlohmann::json> readTicket(std::string token, std::string ticketId);
  Task<std::string> conversationPlace(std::string conversationId, std::string token);
  struct WhoIsWho {
    std::string ownHandle;
    std::set<std::string> workers;
  };
  Task<std::optional<WhoIsWho>> whoIsWho(std::string token);
  Task<Decision> mayWake(WakeItem item, std::vector<std::string> senders, AgentConnection connection,
                         std::string token);
  void recordStart(const WakeItem& item, const WakeRequest& request, const AgentConnection& connection,
                   const std::string& chatKey, const std::string& sessionId, bool newChat, bool newSession,
                   Date now);
  void recordStillWorking(const WakeItem& item, const AgentConnection& connection, const std::string& chatKey);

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
  std::map<AgentKind, std::shared_ptr<KeyFlight>> keyFlights_;
  // Session logs named in agents.json outside AgentLogs, already logged once.
  std::set<std::string> foreignLogsTold_;
  // When each kind's key in `workerKeys` was last seen to work.
  std::map<AgentKind, std::chrono::steady_clock::time_point> keyCheckedAt_;
  std::vector<std::function<void()>> changeListeners_;
  TaskScope tasks_;
};

std::string_view toString(AgentsModel::ListenStatus status);

}  // namespace veltrane
