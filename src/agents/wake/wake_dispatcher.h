#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_session_starter.h"
#include "agents/wake/agent_notices.h"
#include "agents/wake/agents_store.h"
#include "agents/wake/wake_engine.h"
#include "runtime/task.h"
#include "runtime/url.h"
#include "runtime/task_scope.h"
#include "runtime/timer.h"

namespace veltrane {

class HttpClient;

class AgentTraceUploader;

// What becomes of a wake item: the decision whether it may wake the agent,
// dispatch (steer a running turn, wait, or start a session), session starts
// and the watch over the sessions that run. Main thread only.
//
// Its tasks hold it weakly and look for it again after every wait: an
// off-thread read cannot be cancelled, so a task may resume after the
// dispatcher has gone.
class WakeDispatcher : public std::enable_shared_from_this<WakeDispatcher> {
 public:
  // start, hold (each with the item) or ignore.
  struct Decision {
    enum class Kind { start, hold, ignore };
    Kind kind = Kind::ignore;
    std::optional<WakeItem> item;
    static Decision start(WakeItem w) { return {Kind::start, std::move(w)}; }
    static Decision hold(WakeItem w) { return {Kind::hold, std::move(w)}; }
    static Decision ignore() { return {Kind::ignore, std::nullopt}; }
  };

  // How a session start for a wake item ended. `waits`: the item stays
  // waiting and is tried again; `held`: it was held with a notice; either
  // way `reason` says why no session started (empty once one did).
  struct StartOutcome {
    enum class Kind { started, waits, held };
    Kind kind = Kind::started;
    std::string reason;
    static StartOutcome start() { return {Kind::started, {}}; }
    static StartOutcome wait(std::string why) { return {Kind::waits, std::move(why)}; }
    static StartOutcome hold(std::string why) { return {Kind::held, std::move(why)}; }
    // Waits because its start could not be put on disk (told once).
    bool forDisk = false;
    // Whether the item leaves the waiting ones.
    bool done() const { return kind != Kind::waits; }
  };

  // In seconds; tests shorten them.
  struct Timings {
    double lowMemoryLongest = 600;
    double keyWaitLongest = 300;
    double retryContinuedWithin = 60;
    double rereadBackground = 60;
    double claudeMissingAfter = 30;
    double claudeIdleAfter = 300;
    // After a start or a steer that could not be put on disk, when what
    // waits is tried again (while the saves fail, again and again).
    double diskRetry = 5;
  };

  struct Dependencies {
    std::shared_ptr<WakeEngine> engine;
    std::shared_ptr<AgentNotices> notices;
    // One key request per kind at a time (the connect flow's).
    std::function<Task<std::optional<AgentSessionStarter::Identity>>(AgentKind)> sessionKey;
    std::function<bool()> lowMemory;
    // Tells the pages that a chat's model choice may have changed.
    std::function<void()> choiceChanged;
    std::function<void(const WakeSession&)> openSession;
    std::function<void()> showConnectWindow;
    std::shared_ptr<AgentTraceUploader> uploader;
    AgentSessionStarter::Timing starterTiming;
    Timings timings;
  };

  static constexpr size_t kSessionsKept = 15;
  static constexpr const char* kLowMemoryNotice = "Waiting: this computer is low on memory";
  static constexpr const char* kKeyNotice = "Waiting: could not get this session's key from Veltrane";

  // `store` outlives the dispatcher.
  static std::shared_ptr<WakeDispatcher> make(AgentsStore& store, Dependencies deps);
  ~WakeDispatcher();
  WakeDispatcher(const WakeDispatcher&) = delete;
  WakeDispatcher& operator=(const WakeDispatcher&) = delete;

  // Deciding: reads the item's place and sender from `site` as the agent
  // (`token`); holds no state. `http` must outlive the decision.
  static Task<Decision> decide(HttpClient& http, Url site, InboxItem item, AgentKind kind, AgentConnection connection,
                               std::string token);

  // Waking.
  void dispatch(WakeItem item);
  bool isThreadBusy(AgentKind kind, const std::string& threadKey) const;
  WakeItem queueWaiting(const WakeItem& item);
  void notifyCouldNotStart(const WakeItem& item, const std::string& message);
  // Moves the item to the held ones, says why on its row and posts one notice.
  void holdWithNotice(const WakeItem& item, const std::string& noticePrefix, const std::string& title,
                      const std::string& message);
  // Says why on the kind's row and posts one notice, holding nothing.
  void tellOnRow(AgentKind kind, const std::string& identifier, const std::string& title, const std::string& message);
  void clearLowMemoryNotice(AgentKind kind);
  Task<StartOutcome> startSession(WakeItem item, std::string agentPath, std::string agentVersion,
                                  AgentConnection connection, std::string chatKey);
  StartOutcome waitForKey(const WakeItem& item);

  // Watching sessions.
  Task<void> watchSessions(AgentKind kind);
  Task<void> stopIdleClaudeJobs();
  // An engine turn of the kind's thread ended.
  void turnEnded(AgentKind kind, const std::string& threadKey, bool failed);
  bool recordChatSessionId(const std::optional<std::string>& id, const WakeSession& session);
  // After a session of the wake side ended (`before` as it stood): a
  // continued one that failed at once, its turn having called no tool, is
  // retried as new (when `mayRetry`); any other failed one holds its items
  // (from agents.json, so whichever run it ends in) with one notice,
  // nothing more being tried.
  void sessionEnded(const WakeSession& before, bool failed, Date at, bool mayRetry = true);
  // Holds the items of a finished session whose steer's line may never
  // have reached the agent (WakeEngine::turnUnanswered).
  void holdUnanswered(const WakeSession& before, const std::vector<WakeItem>& items);
  // At launch, once the engine's restore is under way: every engine session
  // agents.json has starting or running is settled with the engine by its
  // start id, each chat on its own, before anything else may start, steer
  // or retry in it (its key stays in startingChats until then).
  void recoverStarts();
  // The message ids an item answers: its earlier ones and its own (its
  // inbox id when it names no message).
  static std::vector<std::string> messageIds(const WakeItem& item);
  // Starts `items` of a continued `session` that failed at once again, in
  // one new session.
  void retryContinuedWake(const WakeSession& session, std::vector<WakeItem> items);
  void resumeWaiting(AgentKind kind);
  // The kind's agent works again (one of its turns finished, or this is
  // the run's first watch of the kind): each item held because the agent
  // did not start a session for it is tried once more, once only (the ids
  // are kept in agents.json, so a restart does not try them anew). At the
  // first watch only those held by an earlier run are tried.
  void retryHeldForAgent(AgentKind kind, bool earlierRunOnly = false);
  void startHeld(const WakeItem& item);
  void trimSessions();

  // Ends every task the dispatcher started.
  void cancelTasks() { tasks_.cancelAll(); }
  size_t ownedTasks() const { return tasks_.size(); }

  // Fields; main thread only.
  std::set<std::string> startingChats;
  std::set<std::string> startingWakes;
  // Steered items whose session ended while their steer was under way, and
  // whether it failed: the steer's answer settles them by that end.
  std::map<std::string, bool> steerEnds;
  // Chats whose start from before the launch is being settled (see
  // recoverStarts): the engine's ends told meanwhile are the settling's.
  std::set<std::string> recoveringChats;
  std::map<std::string, AgentSessionStarter::CodexLog> codexLogs;
  std::map<AgentKind, Date> sessionsReadAt;

 private:
  WakeDispatcher(AgentsStore& store, Dependencies deps);

  WakeEngine& engine() const { return *deps_.engine; }
  bool lowMemory() const;
  void showConnectWindowLater();

  // The dispatcher for one step of a task, held only for that step; once it
  // has gone, the task ends as cancelled.
  static std::shared_ptr<WakeDispatcher> owner(const std::weak_ptr<WakeDispatcher>& weak);
  static Task<StartOutcome> startSessionSteps(std::weak_ptr<WakeDispatcher> weak, WakeItem item,
                                              std::string agentPath, std::string agentVersion,
                                              AgentConnection connection, std::string chatKey);
  static Task<void> startTaskFor(std::weak_ptr<WakeDispatcher> weak, WakeItem item, std::string path,
                                 std::string version, AgentConnection connection, std::string chatKey);
  static Task<void> steerTurn(std::weak_ptr<WakeDispatcher> weak, std::string chatKey, WakeItem item);
  static Task<void> recoverStart(std::weak_ptr<WakeDispatcher> weak, AgentKind kind, std::string chatKey,
                                 std::string sessionId, std::string startId);
  // The settling's outcome for the chat's session: kept, ended or undone,
  // its items answered, held or waiting again.
  void settleStart(const std::string& chatKey, const std::string& sessionId, const WakeEngine::SettledStart& settled);
  static Task<void> watchSessionsSteps(std::weak_ptr<WakeDispatcher> weak, AgentKind kind);
  static Task<void> stopIdleClaudeJobsSteps(std::weak_ptr<WakeDispatcher> weak);
  static Task<void> runQuietly(std::string path, std::vector<std::string> arguments, double timeout);

  struct WhoIsWho {
    std::string ownHandle;
    std::set<std::string> workers;
  };
  static Task<nlohmann::json> readTicket(HttpClient& http, Url site, std::string token, std::string ticketId);
  static Task<std::string> conversationPlace(HttpClient& http, Url site, std::string conversationId, std::string token);
  static Task<std::optional<WhoIsWho>> whoIsWho(HttpClient& http, Url site, std::string token);
  static Task<Decision> mayWake(HttpClient& http, Url site, WakeItem item, std::vector<std::string> senders,
                                AgentConnection connection, std::string token);
  void recordStart(const WakeItem& item, const TurnRequest& request, const AgentConnection& connection,
                   const std::string& chatKey, const std::string& sessionId, bool newChat, bool newSession,
                   Date now);
  void recordStillWorking(const WakeItem& item, const AgentConnection& connection, const std::string& chatKey);
  // Before the engine is asked: the item leaves the waiting (and held)
  // ones for its thread's session, `starting` under `startId`, and the start
  // takes the next number of the journal (startsJournaled). The thread's
  // session as it was before, to put back when the start comes to nothing.
  std::optional<WakeSession> recordStarting(const WakeItem& item, const std::string& startId,
                                            const AgentConnection& connection, const std::string& chatKey);
  // A start that came to nothing: its session goes back to `previous` (or
  // goes), and its items wait again when `backToWaiting`.
  void undoStarting(const std::string& startId, const std::optional<WakeSession>& previous, bool backToWaiting);
  // The messages a session answers.
  static std::vector<WakeItem> itemsOf(const WakeSession& session);
  // Items back to the waiting ones (merged with what waits in their thread).
  void waitAgain(const std::vector<WakeItem>& items);
  // Notes in the state that the agent did not start the held item's session.
  void holdForAgent(const std::string& id);
  // What waits is dispatched again after timings.diskRetry: a start or a
  // steer found its records could not be put on disk.
  void retryWhenSaved();

  AgentsStore& store_;
  Dependencies deps_;
  // Session logs named in agents.json outside AgentLogs, already logged once.
  std::set<std::string> foreignLogsTold_;
  // Items held for the agent when this run began, and the kinds whose first
  // watch has tried them again.
  std::set<std::string> heldForAgentAtStart_;
  std::set<AgentKind> retriedAtStart_;
  // What waits for the disk: tried again on this timer, told once until a
  // start goes through.
  Timer diskRetry_;
  bool diskWaitTold_ = false;
  TaskScope tasks_;
};

}  // namespace veltrane
