// Dispatch: steer a running turn, wait, or start a session for a wake item.

#include <algorithm>

#include "agents/tools/rules/wake_item_rules.h"
#include "agents/wake/memory_pressure.h"
#include "agents/wake/wake_dispatcher.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

WakeDispatcher::WakeDispatcher(AgentsStore& store, Dependencies deps) : store_(store), deps_(std::move(deps)) {
  if (!deps_.engine) deps_.engine = std::make_shared<NoWakeEngine>();
  if (!deps_.notices) deps_.notices = std::make_shared<AgentNotices>();
  heldForAgentAtStart_.insert(store_.state.heldForAgent.begin(), store_.state.heldForAgent.end());
}

WakeDispatcher::~WakeDispatcher() { cancelTasks(); }

std::shared_ptr<WakeDispatcher> WakeDispatcher::make(AgentsStore& store, Dependencies deps) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return std::shared_ptr<WakeDispatcher>(new WakeDispatcher(store, std::move(deps)));
}

std::shared_ptr<WakeDispatcher> WakeDispatcher::owner(const std::weak_ptr<WakeDispatcher>& weak) {
  auto self = weak.lock();
  if (!self) throw Cancelled();
  return self;
}

bool WakeDispatcher::lowMemory() const { return deps_.lowMemory ? deps_.lowMemory() : MemoryPressure::isLow(); }

void WakeDispatcher::showConnectWindowLater() {
  auto show = deps_.showConnectWindow;
  if (show) postToMain([show] { show(); });
}

bool WakeDispatcher::isThreadBusy(AgentKind kind, const std::string& threadKey) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (startingChats.contains(chatKey(kind, threadKey))) return true;
  return std::any_of(store_.state.sessions.begin(), store_.state.sessions.end(), [&](const WakeSession& s) {
    return s.kind == kind && s.threadKey == threadKey &&
           (s.phase == WakeSession::Phase::running || s.phase == WakeSession::Phase::starting);
  });
}

WakeItem WakeDispatcher::queueWaiting(const WakeItem& item) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto sameThread = [&](const WakeItem& w) {
    return w.kind == item.kind && w.threadKey == item.threadKey && !startingWakes.contains(w.item.id);
  };
  std::vector<WakeItem> others;
  for (const auto& w : store_.state.waiting)
    if (sameThread(w)) others.push_back(w);
  WakeItem result = merged(item, others);
  std::erase_if(store_.state.waiting, sameThread);
  store_.state.waiting.push_back(result);
  store_.updateState();
  return result;
}

void WakeDispatcher::dispatch(WakeItem item) {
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
      steerEnds.erase(combined.item.id);  // only an end from now on settles this steer
      tasks_.spawn(steerTurn(weak_from_this(), key, combined));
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
      store_.setMessage(item.kind, kLowMemoryNotice);
      return;
    }
  }
  item.lowMemorySince.reset();

  auto agent = store_.found.find(item.kind);
  auto connection = store_.state.connections.find(item.kind);
  if (agent == store_.found.end() || connection == store_.state.connections.end()) {
    if (!store_.finishedLooking && connection != store_.state.connections.end()) {
      // At launch, before the agents have been looked for (a turn restored
      // from before the restart may end first, and take up what waits): the
      // item waits for its kind's first watch, which starts it.
      queueWaiting(item);
      return;
    }
    log::info("Veltrane held the message in " + item.place + ": " + productName(item.kind) +
              " is not available on this computer.");
    notifyCouldNotStart(item, productName(item.kind) + " is not available on this computer right now.");
    return;
  }
  WakeItem combined = queueWaiting(item);
  WakeItem handed = combined;
  handed.lowMemorySince.reset();
  std::string startKey = chatKey(combined.kind, combined.threadKey);
  startingChats.insert(startKey);
  startingWakes.insert(combined.item.id);
  tasks_.spawn(startTaskFor(weak_from_this(), handed, agent->second.path, agent->second.version,
                            connection->second, startKey));
}

Task<void> WakeDispatcher::startTaskFor(std::weak_ptr<WakeDispatcher> weak, WakeItem item, std::string path,
                                        std::string version, AgentConnection connection, std::string chatKey) {
  // The chat and the item are starting until this task ends, however it ends.
  struct Release {
    std::weak_ptr<WakeDispatcher> owner;
    std::string chatKey;
    std::string id;
    ~Release() {
      if (auto self = owner.lock()) {
        self->startingChats.erase(chatKey);
        self->startingWakes.erase(id);
        // An end seen while it was starting, not steering: nobody reads it.
        self->steerEnds.erase(id);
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
    // The dispatcher's scope cancels this task when the dispatcher goes.
    outcome = co_await starting;
  }
  auto self = weak.lock();
  // A start that waits for the disk is tried again and again: told once.
  bool told = outcome.forDisk && self && std::exchange(self->diskWaitTold_, true);
  if (!outcome.reason.empty() && !told)
    log::info("Veltrane did not start a session for " + item.place + ": " + outcome.reason);
  if (!self) co_return;
  if (outcome.kind == StartOutcome::Kind::started) self->diskWaitTold_ = false;
  if (outcome.done())
    std::erase_if(self->store_.state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  self->store_.updateState();
  self->clearLowMemoryNotice(item.kind);
  // A turn that ends at once can end before its run has returned: that end
  // found no session to end. Now that the session is recorded and the chat
  // is free for a retry, it is taken as if told now.
  auto phase = self->engine().turnPhase(chatKey);
  const auto& sessions = self->store_.state.sessions;
  bool recorded = std::any_of(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
    return s.kind == item.kind && s.threadKey == item.threadKey && s.engine == true &&
           s.phase == WakeSession::Phase::running;
  });
  if (recorded && phase && *phase != WakeEngine::TurnPhase::running)
    self->turnEnded(item.kind, item.threadKey, *phase == WakeEngine::TurnPhase::failed);
}

Task<void> WakeDispatcher::steerTurn(std::weak_ptr<WakeDispatcher> weak, std::string chatKey, WakeItem item) {
  auto sameId = [&](const WakeItem& w) { return w.item.id == item.item.id; };
  // The running session of the chat, found again after each wait.
  auto runningSession = [&](WakeDispatcher& self) -> WakeSession* {
    auto& sessions = self.store_.state.sessions;
    auto found = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
      return s.kind == item.kind && s.threadKey == item.threadKey && s.engine == true &&
             s.phase == WakeSession::Phase::running;
    });
    return found == sessions.end() ? nullptr : &*found;
  };
  bool ok = false;
  std::string why;
  // The start of the session the item joined: the thread may have a newer
  // one by the time the steer's answer comes.
  std::optional<std::string> joinedStart;
  try {
    // The item joins the running session's items before it goes: from
    // then on it is that session's, answered or held with it, whichever
    // run the session ends in.
    Task<bool> saving;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (auto* session = runningSession(*self)) {
        std::erase_if(self->store_.state.waiting, sameId);
        session->items.push_back(item);
        joinedStart = session->startId;
        self->store_.updateState();
      }
      saving = self->store_.saved();
    }
    bool onDisk = co_await saving;
    if (onDisk) {
      Task<bool> steering;
      {
        auto self = weak.lock();
        if (!self) co_return;
        steering = self->engine().steer(chatKey, followUpPrompt(item), messageIds(item));
      }
      ok = co_await steering;
    } else {
      // Its joining the session is not on disk (a full disk): it is not
      // handed over, and waits.
      why = "agents.json could not be saved";
      if (auto self = weak.lock()) self->retryWhenSaved();
    }
  } catch (const Cancelled&) {
    if (auto self = weak.lock()) {
      self->startingWakes.erase(item.item.id);
      self->steerEnds.erase(item.item.id);
    }
    throw;
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (!why.empty()) log::info("Veltrane could not steer the running turn of " + item.place + ": " + why);
  auto self = weak.lock();
  if (!self) co_return;
  self->startingWakes.erase(item.item.id);
  // How the session it joined ended, when that came first.
  std::optional<bool> endedFailed;
  if (auto end = self->steerEnds.find(item.item.id); end != self->steerEnds.end()) {
    endedFailed = end->second;
    self->steerEnds.erase(end);
  }
  if (ok) {
    auto* running = runningSession(*self);
    if (!endedFailed && running && running->startId == joinedStart &&
        std::any_of(running->items.begin(), running->items.end(), sameId)) {
      std::erase_if(self->store_.state.held, sameId);
    } else {
      // The turn took it and ended before this answer came: its end left
      // it waiting for the answer. A finished turn answered it; a failed
      // one holds it with the turn's other messages (and so does an end
      // this run did not see, of a session no longer listed).
      bool failedEnd = true;
      if (endedFailed) {
        failedEnd = *endedFailed;
      } else {
        const auto& sessions = self->store_.state.sessions;
        auto ended = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
          return s.kind == item.kind && s.threadKey == item.threadKey && (!joinedStart || s.startId == joinedStart);
        });
        failedEnd = !(ended != sessions.end() && ended->phase == WakeSession::Phase::finished);
      }
      auto& held = self->store_.state.held;
      if (failedEnd && std::none_of(held.begin(), held.end(), sameId)) held.push_back(item);
    }
    std::erase_if(self->store_.state.waiting, sameId);
    if (auto chat = self->store_.state.chats.find(chatKey); chat != self->store_.state.chats.end()) {
      AgentChat updated = chat->second;
      updated.lastUsed = std::chrono::system_clock::now();
      self->store_.state.rememberChat(updated);
    }
    self->store_.updateState();
    co_return;
  }
  // Not handed over: it is no session's, and waits for a turn of its own
  // (also when the turn it was meant for ended meanwhile and held it).
  if (auto* session = runningSession(*self)) std::erase_if(session->items, sameId);
  std::erase_if(self->store_.state.held, sameId);
  if (std::none_of(self->store_.state.waiting.begin(), self->store_.state.waiting.end(), sameId))
    self->store_.state.waiting.push_back(item);
  self->store_.updateState();
  if (!self->store_.state.paused && !self->isThreadBusy(item.kind, item.threadKey)) {
    auto waiting = std::find_if(self->store_.state.waiting.begin(), self->store_.state.waiting.end(), sameId);
    if (waiting != self->store_.state.waiting.end()) self->dispatch(*waiting);
  }
}

void WakeDispatcher::notifyCouldNotStart(const WakeItem& item, const std::string& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  holdWithNotice(item, "agent-could-not-start-", agentName(item.kind) + " could not start a session", message);
}

void WakeDispatcher::holdWithNotice(const WakeItem& item, const std::string& noticePrefix,
                                    const std::string& title, const std::string& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::erase_if(store_.state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  auto& held = store_.state.held;
  if (std::none_of(held.begin(), held.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; }))
    store_.state.held.push_back(item);
  tellOnRow(item.kind, noticePrefix + item.item.id, title, message);
}

void WakeDispatcher::tellOnRow(AgentKind kind, const std::string& identifier, const std::string& title,
                               const std::string& message) {
  VELTRANE_ASSERT_MAIN_THREAD();
  store_.row(kind).message = message;
  store_.updateState();
  std::weak_ptr<WakeDispatcher> weak = weak_from_this();
  deps_.notices->post(identifier, title, message, [weak] {
    if (auto self = weak.lock()) self->showConnectWindowLater();
  });
}

void WakeDispatcher::clearLowMemoryNotice(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (std::any_of(store_.state.waiting.begin(), store_.state.waiting.end(),
                  [&](const WakeItem& w) { return w.kind == kind && w.lowMemorySince; }))
    return;
  auto it = store_.rows.find(kind);
  if (it != store_.rows.end() && it->second.message == kLowMemoryNotice) store_.setMessage(kind, std::nullopt);
}

}  // namespace veltrane
