/*
 * Holds the agents state and each kind's row, and tells subscribed listeners of changes.
 * updateState saves agents.json in the background when this copy owns the folder, starts a single
 * retry task for failed saves, then notifies listeners; inside a Batch the call is put off until
 * the outermost batch ends. Listeners live in a shared map that each ChangeSubscription holds
 * weakly, so a subscription removes its entry when it ends and does nothing if the store went
 * first.
 */
#include "agents/wake/agents_store.h"

#include <utility>

#include "runtime/awaitables.h"
#include "runtime/main_loop.h"

namespace veltrane {

std::string_view toString(AgentsStore::ListenStatus status) {
  switch (status) {
    case AgentsStore::ListenStatus::stopped: return "stopped";
    case AgentsStore::ListenStatus::listening: return "listening";
    case AgentsStore::ListenStatus::cannotReach: return "cannotReach";
    case AgentsStore::ListenStatus::needsReconnect: return "needsReconnect";
  }
  // Reached only for a value outside the four enumerators.
  return "stopped";
}

void AgentsStore::setStatus(AgentKind kind, ListenStatus status) {
  row(kind).status = status;
  changed();
}

void AgentsStore::setMessage(AgentKind kind, std::optional<std::string> message) {
  row(kind).message = std::move(message);
  changed();
}

ChangeSubscription& ChangeSubscription::operator=(ChangeSubscription&& other) noexcept {
  if (this != &other) {
    // The current registration is dropped before taking over the other's, so a reassigned
    // subscription never leaves a stale listener behind.
    reset();
    listeners_ = std::move(other.listeners_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

void ChangeSubscription::reset() {
  // The lock fails once the store has gone, and an id of 0 marks an empty subscription; either way
  // there is nothing to erase.
  if (auto listeners = listeners_.lock(); listeners && id_) listeners->entries.erase(id_);
  listeners_.reset();
  id_ = 0;
}

ChangeSubscription AgentsStore::addChangeListener(std::function<void()> listener) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Ids start at 1 and only grow, so 0 never names an entry and a removed id is never reused.
  std::uint64_t id = listeners_->next++;
  listeners_->entries.emplace(id, std::move(listener));
  return ChangeSubscription(listeners_, id);
}

void AgentsStore::changed() {
  // The ids of this moment: a listener may add or remove others, and one
  // removed meanwhile is not called.
  std::vector<std::uint64_t> ids;
  for (const auto& [id, listener] : listeners_->entries) ids.push_back(id);
  for (auto id : ids) {
    auto it = listeners_->entries.find(id);
    if (it == listeners_->entries.end()) continue;
    // A copy, since the listener may end its own subscription.
    auto listener = it->second;
    listener();
  }
}

void AgentsStore::updateState() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (batching_ > 0) {
    updateOwed_ = true;
    return;
  }
  if (ownsFolder) {
    state.saveInBackground();
    // The exchange lets only one retry task run at a time; its Done guard clears retrying_ when
    // the task ends.
    if (!std::exchange(retrying_, true)) tasks_.spawn(retryFailedSaves(this, life_));
  }
  changed();
}

Task<void> AgentsStore::retryFailedSaves(AgentsStore* self, std::weak_ptr<int> life) {
  struct Done {
    AgentsStore* self;
    std::weak_ptr<int> life;
    // The guard runs on every exit from the coroutine. It touches the store only while life_ still
    // exists, since self is a raw pointer.
    ~Done() {
      if (!life.expired()) self->retrying_ = false;
    }
  } done{self, life};
  for (;;) {
    auto writing = AgentsState::written();
    bool onDisk = co_await writing;
    // Checked after each wait, because the store may have been destroyed meanwhile.
    if (life.expired()) co_return;
    if (onDisk) {
      if (!AgentsState::unsaved()) co_return;
      continue;  // a newer state came meanwhile
    }
    // The failure was logged (once, until a save succeeds again).
    auto pause = sleepFor(self->saveRetry);
    co_await pause;
    if (life.expired()) co_return;
    AgentsState::retryFailedSave();
  }
}

Task<bool> AgentsStore::saved() const {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A copy that does not own the folder saves nothing, so this is true at once.
  if (!ownsFolder) co_return true;
  auto written = AgentsState::written();
  bool onDisk = co_await written;
  co_return onDisk;
}

bool AgentsStore::isOfferable(AgentKind kind) const {
  return found.contains(kind) && !state.connections.contains(kind);
}

std::vector<AgentKind> AgentsStore::offerableKinds() const {
  std::vector<AgentKind> out;
  for (AgentKind kind : kAllAgentKinds)
    if (isOfferable(kind)) out.push_back(kind);
  return out;
}

}  // namespace veltrane
