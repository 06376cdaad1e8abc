// Start recovery: at launch, each engine session agents.json has starting or
// running is settled with the engine by its start id, before anything else
// may start, steer or retry in its chat.

#include <algorithm>

#include "agents/tools/rules/agent_kind_rules.h"
#include "agents/wake/wake_dispatcher.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

namespace {

bool isOpen(const WakeSession& s) {
  return s.engine == true && (s.phase == WakeSession::Phase::starting || s.phase == WakeSession::Phase::running);
}

}  // namespace

void WakeDispatcher::recoverStarts() {
  VELTRANE_ASSERT_MAIN_THREAD();
  for (const auto& session : store_.state.sessions) {
    if (!isOpen(session)) continue;
    std::string key = chatKey(session.kind, session.threadKey);
    if (!recoveringChats.insert(key).second) continue;
    // The chat is busy until it is settled: what comes for it meanwhile waits.
    startingChats.insert(key);
    tasks_.spawn(recoverStart(weak_from_this(), session.kind, key, session.id, session.startId.value_or("")));
  }
}

Task<void> WakeDispatcher::recoverStart(std::weak_ptr<WakeDispatcher> weak, AgentKind kind, std::string chatKey,
                                        std::string sessionId, std::string startId) {
  // The chat is free again once this ends, however it ends (and only
  // once: a start of its own may hold it by then).
  struct Release {
    std::weak_ptr<WakeDispatcher> owner;
    std::string chatKey;
    void now() const {
      if (auto self = owner.lock(); self && self->recoveringChats.erase(chatKey)) self->startingChats.erase(chatKey);
    }
    ~Release() { now(); }
  } release{weak, chatKey};

  WakeEngine::SettledStart settled;
  {
    Task<WakeEngine::SettledStart> settling;
    {
      auto self = owner(weak);
      settling = self->engine().settle(chatKey, startId);
    }
    try {
      settled = co_await settling;
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& error) {
      // Nothing can be learnt: as for a start the engine has no record of.
      log::error(std::string("Veltrane could not settle a start from before it restarted: ") + error.what());
      settled = {};
    }
  }
  {
    auto self = owner(weak);
    self->settleStart(chatKey, sessionId, settled);
  }
  // What was decided is on disk before anything acts on it: a kill from
  // here on repeats nothing. While it cannot be saved (a full disk) the
  // chat stays held; the store tries the save again.
  for (;;) {
    Task<bool> saving;
    double pause = 0;
    {
      auto self = owner(weak);
      saving = self->store_.saved();
      pause = self->deps_.timings.diskRetry;
    }
    bool onDisk = co_await saving;
    if (onDisk) break;
    auto sleeping = sleepFor(std::chrono::milliseconds(static_cast<long long>(pause * 1000)));
    co_await sleeping;
  }
  auto self = owner(weak);
  release.now();
  // The turn may have ended while the settling was being saved.
  const auto& sessions = self->store_.state.sessions;
  auto session = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) { return s.id == sessionId; });
  auto phase = self->engine().turnPhase(chatKey);
  if (session != sessions.end() && session->phase == WakeSession::Phase::running && phase &&
      *phase != WakeEngine::TurnPhase::running) {
    self->turnEnded(kind, session->threadKey, *phase == WakeEngine::TurnPhase::failed);
    co_return;
  }
  self->resumeWaiting(kind);
}

void WakeDispatcher::settleStart(const std::string& chatKey, const std::string& sessionId,
                                 const WakeEngine::SettledStart& settled) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& sessions = store_.state.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) { return s.id == sessionId; });
  if (it == sessions.end() || !isOpen(*it)) return;
  // Saved once, as a whole: no state between its steps may be the last.
  AgentsStore::Batch batch(store_);
  using Fate = WakeEngine::StartFate;
  Date now = std::chrono::system_clock::now();
  WakeSession before = *it;
  const bool taken = settled.fate == Fate::taken || settled.fate == Fate::unknown;

  if (settled.fate == Fate::notTaken || (settled.fate == Fate::none && before.phase == WakeSession::Phase::starting)) {
    // The agent never had it (or the engine never heard of it): the start
    // comes to nothing and its messages are sent again, once.
    log::info("Veltrane sends the message" + std::string(before.items.size() > 1 ? "s" : "") + " in " +
              before.place + " again: " + agentName(before.kind) + " did not have " +
              (before.items.size() > 1 ? "them" : "it") + " when Veltrane restarted.");
    std::vector<WakeItem> items = std::move(it->items);
    if (it->agentSessionId && it->phase == WakeSession::Phase::running) {
      it->phase = WakeSession::Phase::finished;
      it->endedAt = now;
      it->startId.reset();
      it->continuing.reset();
    } else {
      sessions.erase(it);
    }
    waitAgain(items);
    store_.updateState();
    return;
  }

  if (!taken) {
    // Running, and the engine has no record of it (its file was lost), or
    // its file could not be read: whether it was answered cannot be known,
    // so its messages are the person's to try again.
    log::info("Veltrane does not know how the turn in " + before.place +
              " ended: agent-engine.json has no record of it.");
    it->phase = WakeSession::Phase::failed;
    it->endedAt = now;
    it->continuing.reset();
    it->items.clear();
    store_.updateState();
    sessionEnded(before, true, now, false);
    return;
  }

  // Taken, or maybe taken: the session is that turn. Messages the engine's
  // record does not carry (steered into it, but never sent) wait again.
  std::vector<WakeItem> kept, again;
  for (const auto& item : before.items) {
    auto ids = messageIds(item);
    bool carried = settled.messageIds.empty() || std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return std::find(settled.messageIds.begin(), settled.messageIds.end(), id) != settled.messageIds.end();
    });
    (carried ? kept : again).push_back(item);
  }
  if (kept.empty() && !again.empty()) {
    // Only its first message counts as the start's own.
    kept.push_back(again.front());
    again.erase(again.begin());
  }
  before.items = kept;
  if (!settled.sessionId.empty() && !it->agentSessionId) it->agentSessionId = settled.sessionId;
  if (before.phase == WakeSession::Phase::starting && !settled.sessionId.empty()) {
    // Its start never got as far as the chat: it is recorded now.
    auto chat = store_.state.chats.find(chatKey);
    AgentChat updated;
    if (chat != store_.state.chats.end()) {
      updated = chat->second;
    } else {
      updated.kind = before.kind;
      updated.threadKey = before.threadKey;
    }
    updated.sessionId = settled.sessionId;
    updated.shortId.reset();
    if (!updated.folder) updated.folder = before.folder;
    updated.lastUsed = now;
    store_.state.rememberChat(updated);
  }
  switch (settled.phase) {
    case WakeEngine::TurnPhase::running:
      it->phase = WakeSession::Phase::running;
      it->items = kept;
      break;
    case WakeEngine::TurnPhase::finished:
    case WakeEngine::TurnPhase::failed:
      it->phase = settled.phase == WakeEngine::TurnPhase::failed ? WakeSession::Phase::failed
                                                                  : WakeSession::Phase::finished;
      it->endedAt = now;
      it->continuing.reset();
      it->items.clear();
      break;
  }
  waitAgain(again);
  store_.updateState();
  if (settled.phase != WakeEngine::TurnPhase::running)
    sessionEnded(before, settled.phase == WakeEngine::TurnPhase::failed, now, false);
}

}  // namespace veltrane
