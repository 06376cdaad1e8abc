#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/state/agents_state.h"
#include "agents/state/connect_form.h"
#include "agents/tools/local/agent_discovery.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"

namespace veltrane {

// A change listener's registration: the listener is called until this
// object goes (or is reset), and never after. Main thread only.
class ChangeSubscription {
 public:
  struct Listeners {
    std::map<std::uint64_t, std::function<void()>> entries;
    std::uint64_t next = 1;
  };

  ChangeSubscription() = default;
  ChangeSubscription(std::weak_ptr<Listeners> listeners, std::uint64_t id) : listeners_(std::move(listeners)), id_(id) {}
  ~ChangeSubscription() { reset(); }
  ChangeSubscription(ChangeSubscription&& other) noexcept
      : listeners_(std::move(other.listeners_)), id_(std::exchange(other.id_, 0)) {}
  ChangeSubscription& operator=(ChangeSubscription&& other) noexcept;
  ChangeSubscription(const ChangeSubscription&) = delete;
  ChangeSubscription& operator=(const ChangeSubscription&) = delete;

  void reset();

 private:
  std::weak_ptr<Listeners> listeners_;
  std::uint64_t id_ = 0;
};

// The agents side's state and its change notices: agents.json as it is
// now, the tools found, each kind's row, the connect forms. Every part of
// the model reads and changes it; `changed` tells the subscribed views.
// Main thread only.
class AgentsStore {
 public:
  enum class ListenStatus { stopped, listening, cannotReach, needsReconnect };

  struct Row {
    bool connecting = false;
    ListenStatus status = ListenStatus::stopped;
    std::optional<std::string> message;
    bool operator==(const Row&) const = default;
  };

  // A session the person asked to open that could not be, and why.
  struct SessionMessage {
    std::string sessionId;
    std::string text;
  };

  explicit AgentsStore(AgentsState initial) : state(std::move(initial)) {}
  AgentsStore(const AgentsStore&) = delete;
  AgentsStore& operator=(const AgentsStore&) = delete;

  AgentsState state;
  std::map<AgentKind, FoundAgent> found;
  bool finishedLooking = false;
  std::map<AgentKind, Row> rows;
  // The last session that could not be opened (the agents window shows
  // why under it), until a session opens.
  std::optional<SessionMessage> sessionMessage;
  std::map<AgentKind, std::vector<std::string>> folderOptions;
  // A worker the page asked to connect, chosen once the forms list it.
  std::map<AgentKind, std::string> wantedWorkers;
  // The forms of the kinds that can be connected; the connect window edits
  // them in place.
  std::map<AgentKind, ConnectForm> connectForms;
  bool loadingConnectForms = false;
  // Whether the connect window is open (its controller tells): no notice
  // offers to connect while the person is already there.
  std::function<bool()> connectWindowOpen;
  // False when another copy of the application holds the agents' folder:
  // nothing is saved, nobody listens and nothing connects.
  bool ownsFolder = true;

  Row& row(AgentKind kind) { return rows[kind]; }
  void setStatus(AgentKind kind, ListenStatus status);
  void setMessage(AgentKind kind, std::optional<std::string> message);
  // Tells every subscribed listener.
  void changed();
  // Saves agents.json off the main loop, then tells the listeners. Inside
  // a Batch, once, when the outermost batch ends.
  void updateState();
  // One change made of several steps (a session ended and its items held,
  // say): no state between them is saved, since a save may be the last
  // before a kill.
  class Batch {
   public:
    explicit Batch(AgentsStore& store) : store_(store) { ++store_.batching_; }
    ~Batch() {
      if (--store_.batching_ == 0 && std::exchange(store_.updateOwed_, false)) store_.updateState();
    }
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

   private:
    AgentsStore& store_;
  };
  // Ends once the saves queued so far have been tried, without holding up
  // the main loop: true when the newest state is on disk (at once when this
  // copy saves nothing), false when its save failed.
  Task<bool> saved() const;
  // How long after a failed save of agents.json it is tried again; tries
  // go on while a state is not on disk.
  std::chrono::milliseconds saveRetry{5000};
  bool isOfferable(AgentKind kind) const;
  std::vector<AgentKind> offerableKinds() const;

  // Observers of every change (the connect window, the status item): the
  // listener is called while the returned subscription lives.
  [[nodiscard]] ChangeSubscription addChangeListener(std::function<void()> listener);

 private:
  std::shared_ptr<ChangeSubscription::Listeners> listeners_ = std::make_shared<ChangeSubscription::Listeners>();
  // Tries a failed save again every saveRetry until the newest state is on
  // disk. One at a time.
  static Task<void> retryFailedSaves(AgentsStore* self, std::weak_ptr<int> life);
  int batching_ = 0;
  bool updateOwed_ = false;
  bool retrying_ = false;
  TaskScope tasks_;
  // The retry holds this weakly: it ends once the store has gone.
  std::shared_ptr<int> life_ = std::make_shared<int>(0);
};

std::string_view toString(AgentsStore::ListenStatus status);

}  // namespace veltrane
