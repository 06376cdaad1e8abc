#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "agents/state/agents_state.h"
#include "agents/wake/agent_kick.h"
#include "agents/wake/agents_store.h"
#include "agents/wake/chat_choices.h"
#include "agents/wake/wake_dispatcher.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/url.h"

namespace veltrane {

class AgentTraceUploader;
class HttpClient;

// Listening, per connected kind: two tasks that share an `AgentKick`, the
// inbox event stream (a long GET whose "inbox" and "ready" events kick) and
// the listen loop (pages the inbox, decides, dispatches, watches sessions,
// then waits for a kick or its time). Keeps each kind's listener token.
// Main thread only.
//
// Its tasks hold it weakly and look for it again after every wait: an
// off-thread read cannot be cancelled, so a task may resume after the
// listener has gone, and then ends as cancelled.
class InboxListener : public std::enable_shared_from_this<InboxListener> {
 public:
  using ListenStatus = AgentsStore::ListenStatus;

  // Tests shorten them.
  struct Timings {
    std::chrono::milliseconds listenWait{10000};
    std::chrono::milliseconds backOffBase{10000};
    std::chrono::milliseconds backOffCap{300000};
    std::chrono::milliseconds streamBackOffUnit{1000};  // 2^n units, n <= 6
    std::chrono::milliseconds streamBackOffCap{60000};
    std::chrono::milliseconds streamGoneWait{600000};  // after 404 or 405
    std::chrono::milliseconds streamTimeout{60000};
    std::chrono::milliseconds streamIdle{75000};  // no line for this long: a new stream
  };

  static constexpr int kPageSize = 50;
  static constexpr int kFullCheckPeriod = 30;
  static constexpr size_t kSeenKept = 5000;
  // A check follows at most this many pages, so a server that keeps giving
  // a cursor cannot keep it paging for ever.
  static constexpr int kMostPages = 200;

  struct Dependencies {
    // The process's HTTP client, for the worker's calls and the inbox
    // stream; must outlive the listener's tasks.
    HttpClient* http = nullptr;
    // The site whose tools and inbox stream are read.
    Url siteURL;
    // Reads the kind's listener token from the keyring.
    std::function<Task<std::optional<std::string>>(AgentKind)> readToken;
    // Loaded when a kind starts listening.
    std::shared_ptr<AgentTraceUploader> uploader;
    Timings timings;
  };

  // `store`, `wake` and `choices` outlive the listener.
  static std::shared_ptr<InboxListener> make(AgentsStore& store, WakeDispatcher& wake, ChatChoices& choices,
                                             Dependencies deps);
  ~InboxListener();
  InboxListener(const InboxListener&) = delete;
  InboxListener& operator=(const InboxListener&) = delete;

  // Reads the kind's listener token and starts its two tasks; without a
  // token the row asks for a reconnect.
  Task<void> listen(AgentKind kind);
  void stopListening(AgentKind kind);
  // Ends every kind's tasks (quit); the tokens stay.
  void stopAll();
  // Stops the kind and forgets its token (a disconnect).
  void forget(AgentKind kind);
  // A reconnect's new token, for a kind that has one.
  void replaceToken(AgentKind kind, const std::string& token);

  bool isListening(AgentKind kind) const { return listening_.contains(kind); }
  std::vector<AgentKind> listeningKinds() const;
  std::optional<std::string> token(AgentKind kind) const;

  // Ends every task the listener started.
  void cancelTasks() { tasks_.cancelAll(); }
  size_t ownedTasks() const { return tasks_.size(); }

 private:
  InboxListener(AgentsStore& store, WakeDispatcher& wake, ChatChoices& choices, Dependencies deps);

  // The two tasks of a listening kind and the kick they share.
  struct Listening {
    TaskHandle loop;
    TaskHandle stream;
    std::shared_ptr<AgentKick> kick;
  };

  // The listener for one step of a task, held only for that step; once it
  // has gone, the task ends as cancelled.
  static std::shared_ptr<InboxListener> owner(const std::weak_ptr<InboxListener>& weak);
  static Task<void> listenSteps(std::weak_ptr<InboxListener> weak, AgentKind kind);
  static Task<void> watchInboxStream(std::weak_ptr<InboxListener> weak, AgentKind kind);
  static Task<void> listenLoop(std::weak_ptr<InboxListener> weak, AgentKind kind, std::shared_ptr<AgentKick> kick);
  static Task<void> pageInbox(std::weak_ptr<InboxListener> weak, AgentKind kind);
  void recordSeen(AgentKind kind, const std::vector<std::string>& seen, const std::optional<std::string>& lastSeenId);
  static std::optional<std::string> newestId(const std::vector<std::string>& ids);

  AgentsStore& store_;
  WakeDispatcher& wake_;
  ChatChoices& choices_;
  Dependencies deps_;
  std::map<AgentKind, Listening> listening_;
  std::map<AgentKind, std::string> tokens_;
  std::map<AgentKind, int> checkCount_;
  TaskScope tasks_;
};

}  // namespace veltrane
