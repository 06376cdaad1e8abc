// The session watch: keeps the wake sessions in step with what runs, takes
// up waiting items again and stops idle Claude background jobs.

#include <algorithm>
#include <cassert>
#include <csignal>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_folders.h"
#include "agents/tools/local/agent_process.h"
#include "agents/tools/rules/wake_item_rules.h"
#include "agents/wake/wake_dispatcher.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/thread_pool.h"

namespace veltrane {

namespace {

bool isActive(const WakeSession& s) {
  return s.phase == WakeSession::Phase::starting || s.phase == WakeSession::Phase::running ||
         s.phase == WakeSession::Phase::waitingForYou;
}

bool processLives(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

bool hasItem(const std::vector<WakeItem>& items, const std::string& id) {
  return std::any_of(items.begin(), items.end(), [&](const WakeItem& w) { return w.item.id == id; });
}

bool hasId(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Adds `id` at the end, keeping the newest `cap` ids.
void addId(std::vector<std::string>& ids, const std::string& id, size_t cap) {
  if (hasId(ids, id)) return;
  ids.push_back(id);
  if (ids.size() > cap) ids.erase(ids.begin(), ids.end() - static_cast<std::ptrdiff_t>(cap));
}

}  // namespace

Task<void> WakeDispatcher::watchSessions(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return watchSessionsSteps(weak_from_this(), kind);
}

Task<void> WakeDispatcher::watchSessionsSteps(std::weak_ptr<WakeDispatcher> weak, AgentKind kind) {
  Date now = std::chrono::system_clock::now();
  bool read = false;
  Date readStart;
  std::optional<std::string> claudePath;
  std::vector<std::string> paths;
  AgentSessionStarter::Timing timing;
  {
    auto self = owner(weak);
    auto& state = self->store_.state;
    bool changedEngine = false;
    std::vector<std::pair<WakeSession, bool>> engineEnds;
    for (auto& session : state.sessions) {
      if (session.kind != kind || session.engine != true || session.phase != WakeSession::Phase::running) continue;
      std::string key = chatKey(kind, session.threadKey);
      // A start being made or settled is that task's to judge.
      if (self->startingChats.contains(key) || self->recoveringChats.contains(key)) continue;
      auto phase = self->engine().turnPhase(key);
      if (phase == WakeEngine::TurnPhase::running) continue;
      // A turn the engine has no record of cannot be known to have
      // finished: its messages are held for the person.
      WakeSession::Phase next = WakeSession::Phase::failed;
      if (phase == WakeEngine::TurnPhase::finished) next = WakeSession::Phase::finished;
      engineEnds.emplace_back(session, next == WakeSession::Phase::failed);
      session.phase = next;
      session.endedAt = now;
      session.continuing.reset();
      session.items.clear();
      changedEngine = true;
    }
    {
      // Saved once, with the ended sessions' items already held.
      AgentsStore::Batch batch(self->store_);
      if (changedEngine) self->store_.updateState();
      for (const auto& [before, failed] : engineEnds) self->sessionEnded(before, failed, now, false);
    }

    bool anyBackground = false, anyRunning = false;
    for (const auto& s : state.sessions) {
      if (s.kind != kind || !isActive(s) || s.engine == true) continue;
      anyBackground = true;
      if (s.phase == WakeSession::Phase::running) anyRunning = true;
    }
    auto readAt = self->sessionsReadAt.find(kind);
    read = anyRunning ||
           (anyBackground && (readAt == self->sessionsReadAt.end() ||
                              secondsBetween(readAt->second, now) > self->deps_.timings.rereadBackground));
    if (read) {
      readStart = std::chrono::system_clock::now();
      self->sessionsReadAt[kind] = readStart;
      timing = self->deps_.starterTiming;
      switch (kind) {
        case AgentKind::claude:
          if (auto claude = self->store_.found.find(AgentKind::claude); claude != self->store_.found.end())
            claudePath = claude->second.path;
          break;
        case AgentKind::codex:
          for (const auto& s : state.sessions)
            if (s.kind == kind && isActive(s) && s.engine != true && s.logPath) paths.push_back(*s.logPath);
          break;
      }
    }
  }
  if (read) {
    std::optional<AgentSessionStarter::ClaudeJobs> jobs;
    std::map<std::string, AgentSessionStarter::CodexLog> logs;
    std::set<std::string> foreignLogs;
    switch (kind) {
      case AgentKind::claude:
        if (claudePath) jobs = co_await AgentSessionStarter::claudeJobs(*claudePath, true, timing);
        break;
      case AgentKind::codex: {
        std::string ours = (AgentsState::fileURL().parent_path() / "AgentLogs").string();
        for (const auto& path : paths) {
          // A log path comes from agents.json: only logs in our own folder are read or removed.
          auto checking = inBackground([path, ours] { return AgentConfig::isInsideFolder(path, ours); });
          bool inside = co_await checking;
          AgentSessionStarter::CodexLog before;
          {
            auto self = owner(weak);
            if (!inside) {
              foreignLogs.insert(path);
              if (self->foreignLogsTold_.insert(path).second)
                log::error("Veltrane left " + path +
                           " alone: agents.json names it as a session log, but it is not in AgentLogs.");
              continue;
            }
            if (auto it = self->codexLogs.find(path); it != self->codexLogs.end()) before = it->second;
          }
          logs[path] = co_await AgentSessionStarter::readCodexLog(path, before);
        }
        break;
      }
    }
    auto self = owner(weak);
    auto& state = self->store_.state;
    bool anyChange = false;
    std::vector<std::pair<WakeSession, bool>> ended;
    std::vector<std::string> finishedLogs;
    Date at = std::chrono::system_clock::now();
    for (size_t i = 0; i < state.sessions.size(); ++i) {
      WakeSession& s = state.sessions[i];
      if (s.kind != kind || !isActive(s) || s.engine == true || s.startedAt > readStart) continue;
      WakeSession before = s;
      std::optional<WakeSession::Phase> next;
      switch (kind) {
        case AgentKind::claude: {
          // A list that could not be read this time is read again next time;
          // a session no list can name (no job id, or no claude to ask) is
          // missing for good, and so ends, or its thread would stay busy.
          if (!jobs && s.agentSessionId && self->store_.found.contains(AgentKind::claude)) continue;
          std::optional<AgentSessionStarter::ClaudeJob> job;
          if (jobs && s.agentSessionId)
            if (auto it = jobs->find(*s.agentSessionId); it != jobs->end()) job = it->second;
          if (!job) {
            if (secondsBetween(s.startedAt, at) > self->deps_.timings.claudeMissingAfter)
              next = WakeSession::Phase::finished;
          } else {
            next = job->phase;
            if (self->recordChatSessionId(job->sessionId, s)) anyChange = true;
          }
          break;
        }
        case AgentKind::codex:
          if (!s.logPath || foreignLogs.contains(*s.logPath)) {
            // Nothing of ours to follow: the session lasts as long as its process.
            if (!s.pid || !processLives(*s.pid)) next = WakeSession::Phase::failed;
          } else {
            auto result = logs.find(*s.logPath);
            if (result == logs.end()) continue;
            self->codexLogs[*s.logPath] = result->second;
            if (!s.agentSessionId && result->second.threadId) {
              s.agentSessionId = result->second.threadId;
              anyChange = true;
              self->recordChatSessionId(result->second.threadId, s);
            }
            if (result->second.finished) {
              next = result->second.failed ? WakeSession::Phase::failed : WakeSession::Phase::finished;
            } else if (!s.pid || !processLives(*s.pid)) {
              next = WakeSession::Phase::failed;
            }
            if (next) {
              self->codexLogs.erase(*s.logPath);
              finishedLogs.push_back(*s.logPath);
            }
          }
          break;
      }
      if (next && *next != s.phase) {
        s.phase = *next;
        if (*next == WakeSession::Phase::running)
          s.endedAt.reset();
        else
          s.endedAt = at;
        if (*next == WakeSession::Phase::finished || *next == WakeSession::Phase::failed) {
          ended.emplace_back(before, *next == WakeSession::Phase::failed);
          s.continuing.reset();
        }
        anyChange = true;
      }
    }
    // A finished session's log goes off the main loop; nothing reads it again.
    if (!finishedLogs.empty())
      utilityPool().post([logs = std::move(finishedLogs)] {
        for (const auto& log : logs) {
          std::error_code ec;
          std::filesystem::remove(log, ec);
        }
      });
    {
      AgentsStore::Batch batch(self->store_);
      if (anyChange) self->store_.updateState();
      for (const auto& [session, failed] : ended) self->sessionEnded(session, failed, at);
    }
  }
  auto self = owner(weak);
  // The run's first watch of the kind: what an earlier run held because the
  // agent did not start it is tried again now, once, with nobody having to
  // send anything.
  if (!self->store_.state.paused && self->retriedAtStart_.insert(kind).second) self->retryHeldForAgent(kind, true);
  self->resumeWaiting(kind);
}

bool WakeDispatcher::recordChatSessionId(const std::optional<std::string>& id, const WakeSession& session) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!id) return false;
  auto chat = store_.state.chats.find(chatKey(session.kind, session.threadKey));
  if (chat == store_.state.chats.end() || chat->second.sessionId) return false;
  chat->second.sessionId = id;
  return true;
}

Task<void> WakeDispatcher::runQuietly(std::string path, std::vector<std::string> arguments, double timeout) {
  co_await AgentProcess::run(path, arguments, std::nullopt, timeout, true);
}

void WakeDispatcher::sessionEnded(const WakeSession& before, bool failed, Date at, bool mayRetry) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<WakeItem> items;
  for (auto& item : itemsOf(before)) {
    if (!startingWakes.contains(item.item.id)) {
      items.push_back(std::move(item));
      continue;
    }
    // Being steered into the turn that ended: it waits (its steer decides
    // what becomes of it, by this end), so no saved state leaves it nowhere.
    steerEnds[item.item.id] = failed;
    auto& waiting = store_.state.waiting;
    if (std::none_of(waiting.begin(), waiting.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; })) {
      waiting.push_back(item);
      store_.updateState();
    }
  }
  if (!failed) {
    if (!items.empty()) holdUnanswered(before, items);
    return;
  }
  // A new session whose first line the agent never began was never made:
  // the chat forgets its id, so the next start (the person's Start among
  // them) begins a new session at once instead of resuming nothing.
  if (before.engine == true && !before.continuing && before.agentSessionId &&
      engine().sessionNeverBegan(chatKey(before.kind, before.threadKey), *before.agentSessionId)) {
    auto chat = store_.state.chats.find(chatKey(before.kind, before.threadKey));
    if (chat != store_.state.chats.end() && chat->second.sessionId == before.agentSessionId) {
      chat->second.sessionId.reset();
      store_.updateState();
    }
  }
  const std::string title = agentName(before.kind) + " could not finish";
  const std::string message = agentName(before.kind) + " stopped before it finished. You can try again below.";
  if (items.empty()) {
    // A running session saved by an earlier version keeps neither a start
    // id nor its items: nothing can be held, but the person is told, so
    // they know to look at the thread.
    if (before.engine == true && !before.startId && itemsOf(before).empty()) {
      log::info("Veltrane cannot hold the messages of the failed turn in " + before.place +
                ": an earlier version saved its session without them.");
      // Nothing is held below to try again: the notice says only what happened.
      tellOnRow(before.kind, "agent-could-not-finish-" + before.id, title,
                agentName(before.kind) + " stopped before it finished.");
    }
    return;
  }
  // A continued chat that failed at once gets a second chance as a new
  // session, unless its turn had acted on the messages (called a tool):
  // then a second turn could answer them twice, and they are held instead.
  bool acted = before.engine == true && engine().turnActed(chatKey(before.kind, before.threadKey));
  if (mayRetry && before.continuing && !acted &&
      secondsBetween(before.startedAt, at) < deps_.timings.retryContinuedWithin) {
    retryContinuedWake(before, std::move(items));
    return;
  }
  // Nothing more is tried: the person hears of it once and can start it again.
  const WakeItem& first = items.front();
  // The engine's log says why the agent stopped, where it knows.
  log::info("Veltrane held the message" + std::string(items.size() > 1 ? "s" : "") + " in " + first.place + ": " +
            agentName(first.kind) + " ended its turn as failed, so it is not tried again by itself.");
  for (size_t i = 1; i < items.size(); ++i) {
    const WakeItem& item = items[i];
    auto& held = store_.state.held;
    std::erase_if(store_.state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
    if (std::none_of(held.begin(), held.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; }))
      held.push_back(item);
  }
  holdWithNotice(first, "agent-could-not-finish-", title, message);
}

void WakeDispatcher::holdUnanswered(const WakeSession& before, const std::vector<WakeItem>& items) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A steered message whose line a restart cut, with nothing from the agent
  // to show it had it: the turn that finished is not counted as its answer.
  if (before.engine != true) return;
  auto unanswered = engine().turnUnanswered(chatKey(before.kind, before.threadKey), before.startId.value_or(""));
  if (unanswered.empty()) return;
  for (const auto& item : items) {
    auto ids = messageIds(item);
    if (std::none_of(ids.begin(), ids.end(), [&](const std::string& id) {
          return std::find(unanswered.begin(), unanswered.end(), id) != unanswered.end();
        }))
      continue;
    std::string agent = agentName(item.kind);
    log::info("Veltrane held a message in " + item.place + ": it restarted while handing the message to " + agent +
              ", and " + agent + " showed no sign of having it.");
    holdWithNotice(item, "agent-may-not-have-seen-", agent + " may not have seen a message",
                   "Veltrane restarted while it was handing this message to " + agent +
                       ", and it is not known whether " + agent + " got it. You can try again below.");
  }
}

void WakeDispatcher::retryContinuedWake(const WakeSession& session, std::vector<WakeItem> items) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!session.continuing || items.empty()) return;
  auto chat = store_.state.chats.find(chatKey(session.kind, session.threadKey));
  if (session.kind == AgentKind::claude && chat != store_.state.chats.end() && chat->second.shortId)
    if (auto claude = store_.found.find(AgentKind::claude); claude != store_.found.end())
      tasks_.spawn(runQuietly(claude->second.path, {"rm", *chat->second.shortId}, deps_.starterTiming.stopSeconds));
  if (chat != store_.state.chats.end()) {
    chat->second.sessionId.reset();
    chat->second.shortId.reset();
  }
  // Every message the session answered (steered ones too, but for those
  // whose steer is still under way: it decides), in one turn:
  // waiting now, so that the state saved with the session's end has them,
  // and started once the end is told (not while the agents are paused).
  std::vector<WakeItem> earlier(items.begin(), items.end() - 1);
  WakeItem all = earlier.empty() ? items.back() : merged(items.back(), earlier);
  WakeItem combined = queueWaiting(all);
  std::weak_ptr<WakeDispatcher> weak = weak_from_this();
  postToMain([weak, id = combined.item.id, kind = combined.kind] {
    auto self = weak.lock();
    if (!self || self->store_.state.paused) return;
    auto& waiting = self->store_.state.waiting;
    auto found = std::find_if(waiting.begin(), waiting.end(), [&](const WakeItem& w) { return w.item.id == id; });
    if (found != waiting.end() && !self->isThreadBusy(kind, found->threadKey) && !self->startingWakes.contains(id))
      self->dispatch(*found);
  });
}

std::vector<WakeItem> WakeDispatcher::itemsOf(const WakeSession& session) {
  // A background session keeps only the item it continued.
  if (session.items.empty() && session.continuing) return {*session.continuing};
  return session.items;
}

void WakeDispatcher::resumeWaiting(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (store_.state.paused) return;
  auto waiting = store_.state.waiting;
  for (const auto& item : waiting) {
    if (item.kind != kind) continue;
    if (isThreadBusy(kind, item.threadKey) || startingWakes.contains(item.item.id)) continue;
    dispatch(item);
  }
  clearLowMemoryNotice(kind);
}

void WakeDispatcher::turnEnded(AgentKind kind, const std::string& threadKey, bool failed) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Told while the chat's start from before the launch is being settled:
  // the settling reads how the turn stands when it is done.
  if (recoveringChats.contains(chatKey(kind, threadKey))) return;
  auto& sessions = store_.state.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
    return s.kind == kind && s.threadKey == threadKey && s.engine == true && s.phase == WakeSession::Phase::running;
  });
  if (it != sessions.end()) {
    // Saved once, with the session's items already held or waiting.
    AgentsStore::Batch batch(store_);
    WakeSession before = *it;
    Date now = std::chrono::system_clock::now();
    it->phase = failed ? WakeSession::Phase::failed : WakeSession::Phase::finished;
    it->endedAt = now;
    it->continuing.reset();
    it->items.clear();
    store_.updateState();
    sessionEnded(before, failed, now);
  }
  if (!failed) retryHeldForAgent(kind);
  resumeWaiting(kind);
}

void WakeDispatcher::holdForAgent(const std::string& id) {
  VELTRANE_ASSERT_MAIN_THREAD();
  addId(store_.state.heldForAgent, id, AgentsState::kHeldForAgentCap);
}

void WakeDispatcher::retryHeldForAgent(AgentKind kind, bool earlierRunOnly) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& state = store_.state;
  // Nothing starts by itself while the agents are paused: the try waits
  // for a turn that finishes, or the first check, after they go on.
  if (state.paused) return;
  // Ids of items that are neither held nor waiting any more (answered, or
  // dropped as gone from the inbox) are let go, so the lists stay small.
  size_t before = state.heldForAgent.size() + state.retriedForAgent.size();
  std::erase_if(state.heldForAgent, [&](const std::string& id) { return !hasItem(state.held, id); });
  std::erase_if(state.retriedForAgent, [&](const std::string& id) {
    return !hasItem(state.held, id) && !hasItem(state.waiting, id) && !startingWakes.contains(id);
  });
  bool pruned = state.heldForAgent.size() + state.retriedForAgent.size() != before;
  std::vector<std::string> ids;
  for (const auto& held : state.held)
    if (held.kind == kind && hasId(state.heldForAgent, held.item.id) && !hasId(state.retriedForAgent, held.item.id) &&
        (!earlierRunOnly || heldForAgentAtStart_.contains(held.item.id)))
      ids.push_back(held.item.id);
  if (pruned) store_.updateState();
  if (ids.empty()) return;
  // After the step that told of it: this may be inside a session's start.
  std::weak_ptr<WakeDispatcher> weak = weak_from_this();
  postToMain([weak, ids] {
    auto self = weak.lock();
    if (!self) return;
    auto& state = self->store_.state;
    for (const auto& id : ids) {
      auto found =
          std::find_if(state.held.begin(), state.held.end(), [&](const WakeItem& w) { return w.item.id == id; });
      // Started by hand meanwhile, dropped, or tried already: nothing to do.
      if (found == state.held.end() || !hasId(state.heldForAgent, id) || hasId(state.retriedForAgent, id)) continue;
      WakeItem item = *found;
      // Remembered before it starts (and saved by the start's update):
      // however this try ends, it is the only one. Kept, whatever the
      // count, for as long as its item is held, waits or starts (the
      // prune above lets it go after), so the list is bounded by those.
      state.retriedForAgent.push_back(id);
      log::info("Veltrane tries the held message in " + item.place + " once more: " + agentName(item.kind) +
                " works again.");
      self->startHeld(item);
    }
  });
}

Task<void> WakeDispatcher::stopIdleClaudeJobs() {
  VELTRANE_ASSERT_MAIN_THREAD();
  return stopIdleClaudeJobsSteps(weak_from_this());
}

Task<void> WakeDispatcher::stopIdleClaudeJobsSteps(std::weak_ptr<WakeDispatcher> weak) {
  std::string path;
  std::vector<WakeSession> candidates;
  AgentSessionStarter::Timing timing;
  {
    auto self = owner(weak);
    auto claude = self->store_.found.find(AgentKind::claude);
    if (claude == self->store_.found.end()) co_return;
    path = claude->second.path;
    timing = self->deps_.starterTiming;
    Date now = std::chrono::system_clock::now();
    for (const auto& s : self->store_.state.sessions)
      if (s.kind == AgentKind::claude && s.engine != true && s.phase != WakeSession::Phase::running &&
          !s.idleStoppedAt && s.agentSessionId &&
          secondsBetween(s.endedAt.value_or(s.startedAt), now) >= self->deps_.timings.claudeIdleAfter)
        candidates.push_back(s);
  }
  if (candidates.empty()) co_return;
  auto jobs = co_await AgentSessionStarter::claudeJobs(path, false, timing);
  if (!jobs) co_return;
  auto markStopped = [&weak](const std::string& id) {
    auto self = owner(weak);
    auto& sessions = self->store_.state.sessions;
    auto it = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) { return s.id == id; });
    if (it != sessions.end() && it->phase != WakeSession::Phase::running) {
      it->idleStoppedAt = std::chrono::system_clock::now();
      self->store_.updateState();
    }
  };
  for (const auto& candidate : candidates) {
    std::string key = chatKey(AgentKind::claude, candidate.threadKey);
    auto job = jobs->find(*candidate.agentSessionId);
    if (job == jobs->end()) {
      markStopped(candidate.id);
      continue;
    }
    if (job->second.phase == WakeSession::Phase::running) continue;
    std::optional<std::string> sessionId = job->second.sessionId;
    {
      auto self = owner(weak);
      auto& chats = self->store_.state.chats;
      if (auto chat = chats.find(key); chat != chats.end() && chat->second.sessionId)
        sessionId = chat->second.sessionId;
    }
    if (co_await AgentSessionStarter::hasInteractiveProcess(job->first, sessionId, timing)) continue;
    {
      auto self = owner(weak);
      auto& sessions = self->store_.state.sessions;
      auto now2 = std::find_if(sessions.begin(), sessions.end(),
                               [&](const WakeSession& s) { return s.id == candidate.id; });
      if (self->startingChats.contains(key) || (now2 != sessions.end() && now2->phase == WakeSession::Phase::running))
        continue;
    }
    std::vector<std::string> arguments = {"stop", job->first};
    co_await runQuietly(path, std::move(arguments), timing.stopSeconds);
    markStopped(candidate.id);
  }
}

void WakeDispatcher::startHeld(const WakeItem& item) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::erase(store_.state.heldForAgent, item.item.id);
  std::erase_if(store_.state.held, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  store_.row(item.kind).message.reset();
  store_.updateState();
  dispatch(item);
}

void WakeDispatcher::trimSessions() {
  VELTRANE_ASSERT_MAIN_THREAD();
  size_t ended = 0;
  std::erase_if(store_.state.sessions, [&](const WakeSession& s) { return !isActive(s) && ++ended > kSessionsKept; });
}

}  // namespace veltrane
