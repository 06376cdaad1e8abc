// Dispatch: steer a running turn, wait, or start a session for a wake item.

#include <algorithm>

#include "agents/tools/wake_item_rules.h"
#include "agents/wake/agents_model.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

bool AgentsModel::isThreadBusy(AgentKind kind, const std::string& threadKey) const {
  if (startingChats.contains(chatKey(kind, threadKey))) return true;
  return std::any_of(state.sessions.begin(), state.sessions.end(), [&](const WakeSession& s) {
    return s.kind == kind && s.threadKey == threadKey && s.phase == WakeSession::Phase::running;
  });
}

WakeItem AgentsModel::queueWaiting(const WakeItem& item) {
  auto sameThread = [&](const WakeItem& w) {
    return w.kind == item.kind && w.threadKey == item.threadKey && !startingWakes.contains(w.item.id);
  };
  std::vector<WakeItem> others;
  for (const auto& w : state.waiting)
    if (sameThread(w)) others.push_back(w);
  WakeItem result = merged(item, others);
  std::erase_if(state.waiting, sameThread);
  state.waiting.push_back(result);
  updateState();
  return result;
}

void AgentsModel::dispatch(WakeItem item) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string key = chatKey(item.kind, item.threadKey);
  if (isThreadBusy(item.kind, item.threadKey)) {
    if (startingChats.contains(key)) {
      queueWaiting(item);
      return;
    }
    if (engine().isRunning(key)) {
      WakeItem combined = queueWaiting(item);
      startingWakes.insert(combined.item.id);
      own(steerTurn(weak_from_this(), key, combined));
      return;
    }
    queueWaiting(item);
    return;
  }

  if (lowMemory()) {
    Date now = std::chrono::system_clock::now();
    Date since = item.lowMemorySince.value_or(now);
    if (secondsBetween(since, now) < deps_.timings.lowMemoryLongest) {
      if (!item.lowMemorySince) {
        item.lowMemorySince = since;
        queueWaiting(item);
      }
      setMessage(item.kind, kLowMemoryNotice);
      return;
    }
  }
  item.lowMemorySince.reset();

  auto agent = found.find(item.kind);
  auto connection = state.connections.find(item.kind);
  if (agent == found.end() || connection == state.connections.end()) {
    notifyCouldNotStart(item, productName(item.kind) + " is not available on this computer right now.");
    return;
  }
  WakeItem combined = queueWaiting(item);
  WakeItem handed = combined;
  handed.lowMemorySince.reset();
  std::string startKey = chatKey(combined.kind, combined.threadKey);
  startingChats.insert(startKey);
  startingWakes.insert(combined.item.id);
  own(startTaskFor(weak_from_this(), handed, agent->second.path, agent->second.version, connection->second,
                   startKey));
}

Task<void> AgentsModel::startTaskFor(std::weak_ptr<AgentsModel> weak, WakeItem item, std::string path,
                                     std::string version, AgentConnection connection, std::string chatKey) {
  // The chat and the item are starting until this task ends, however it ends.
  struct Release {
    std::weak_ptr<AgentsModel> model;
    std::string chatKey;
    std::string id;
    ~Release() {
      if (auto self = model.lock()) {
        self->startingChats.erase(chatKey);
        self->startingWakes.erase(id);
      }
    }
  };
  StartOutcome outcome;
  {
    Release release{weak, chatKey, item.item.id};
    Task<StartOutcome> starting;
    {
      auto self = weak.lock();
      if (!self) co_return;
      starting = self->startSession(item, path, version, connection, chatKey);
    }
    // The model's scope cancels this task when the model goes.
    outcome = co_await starting;
  }
  if (!outcome.reason.empty())
    log::info("Veltrane did not start a session for " + item.place + ": " + outcome.reason);
  auto self = weak.lock();
  if (!self) co_return;
  if (outcome.done())
    std::erase_if(self->state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  self->updateState();
  self->clearLowMemoryNotice(item.kind);
  // A turn that ends at once can end before its run has returned: that end
  // found no session to end. Now that the session is recorded and the chat
  // is free for a retry, it is taken as if told now.
  auto phase = self->engine().turnPhase(chatKey);
  bool recorded = std::any_of(self->state.sessions.begin(), self->state.sessions.end(), [&](const WakeSession& s) {
    return s.kind == item.kind && s.threadKey == item.threadKey && s.engine == true &&
           s.phase == WakeSession::Phase::running;
  });
  if (recorded && phase && *phase != WakeEngine::TurnPhase::running)
    self->handleEngineEvent(item.kind, item.threadKey, *phase == WakeEngine::TurnPhase::failed);
}

Task<void> AgentsModel::steerTurn(std::weak_ptr<AgentsModel> weak, std::string chatKey, WakeItem item) {
  bool ok = false;
  std::string why;
  try {
    Task<bool> steering;
    {
      auto self = weak.lock();
      if (!self) co_return;
      steering = self->engine().steer(chatKey, followUpPrompt(item));
    }
    ok = co_await steering;
  } catch (const Cancelled&) {
    if (auto self = weak.lock()) self->startingWakes.erase(item.item.id);
    throw;
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) log::info("Veltrane could not steer the running turn of " + item.place + ": " + why);
  auto self = weak.lock();
  if (!self) co_return;
  self->startingWakes.erase(item.item.id);
  auto sameId = [&](const WakeItem& w) { return w.item.id == item.item.id; };
  if (ok) {
    std::erase_if(self->state.waiting, sameId);
    std::erase_if(self->state.held, sameId);
    if (auto chat = self->state.chats.find(chatKey); chat != self->state.chats.end()) {
      AgentChat updated = chat->second;
      updated.lastUsed = std::chrono::system_clock::now();
      self->state.rememberChat(updated);
    }
    self->updateState();
    co_return;
  }
  if (!self->isThreadBusy(item.kind, item.threadKey)) {
    auto waiting = std::find_if(self->state.waiting.begin(), self->state.waiting.end(), sameId);
    if (waiting != self->state.waiting.end()) self->dispatch(*waiting);
  }
}

void AgentsModel::notifyCouldNotStart(const WakeItem& item, const std::string& message) {
  holdWithNotice(item, "agent-could-not-start-", agentName(item.kind) + " could not start a session", message);
}

void AgentsModel::holdWithNotice(const WakeItem& item, const std::string& noticePrefix, const std::string& title,
                                 const std::string& message) {
  std::erase_if(state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  if (std::none_of(state.held.begin(), state.held.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; }))
    state.held.push_back(item);
  row(item.kind).message = message;
  updateState();
  std::weak_ptr<AgentsModel> weak = weak_from_this();
  deps_.notices->post(noticePrefix + item.item.id, title, message, [weak] {
    if (auto self = weak.lock()) self->showConnectWindowLater();
  });
}

void AgentsModel::clearLowMemoryNotice(AgentKind kind) {
  if (std::any_of(state.waiting.begin(), state.waiting.end(),
                  [&](const WakeItem& w) { return w.kind == kind && w.lowMemorySince; }))
    return;
  auto it = rows.find(kind);
  if (it != rows.end() && it->second.message == kLowMemoryNotice) setMessage(kind, std::nullopt);
}

}  // namespace veltrane
