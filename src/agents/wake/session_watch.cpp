// The session watch: keeps the wake sessions in step with what runs, takes
// up waiting items again and stops idle Claude background jobs.

#include <algorithm>
#include <cassert>
#include <csignal>
#include <filesystem>
#include <set>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "agents/tools/agent_folders.h"
#include "agents/tools/agent_process.h"
#include "agents/wake/agents_model.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

namespace {

bool isActive(const WakeSession& s) {
  return s.phase == WakeSession::Phase::running || s.phase == WakeSession::Phase::waitingForYou;
}

bool processLives(std::int32_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

Task<void> AgentsModel::watchSessions(AgentKind kind) {
  Date now = std::chrono::system_clock::now();
  bool changedEngine = false;
  std::vector<std::pair<WakeSession, bool>> engineEnds;
  for (auto& session : state.sessions) {
    if (session.kind != kind || session.engine != true || session.phase != WakeSession::Phase::running) continue;
    auto phase = engine().turnPhase(chatKey(kind, session.threadKey));
    WakeSession::Phase next = WakeSession::Phase::finished;
    if (phase == WakeEngine::TurnPhase::running) continue;
    if (phase == WakeEngine::TurnPhase::failed) next = WakeSession::Phase::failed;
    engineEnds.emplace_back(session, next == WakeSession::Phase::failed);
    session.phase = next;
    session.endedAt = now;
    session.continuing.reset();
    changedEngine = true;
  }
  if (changedEngine) updateState();
  for (const auto& [before, failed] : engineEnds) sessionEnded(before, failed, now, false);

  bool anyBackground = false, anyRunning = false;
  for (const auto& s : state.sessions) {
    if (s.kind != kind || !isActive(s) || s.engine == true) continue;
    anyBackground = true;
    if (s.phase == WakeSession::Phase::running) anyRunning = true;
  }
  auto readAt = sessionsReadAt.find(kind);
  bool read = anyRunning || (anyBackground && (readAt == sessionsReadAt.end() ||
                                               secondsBetween(readAt->second, now) > deps_.timings.rereadBackground));
  if (read) {
    Date readStart = std::chrono::system_clock::now();
    sessionsReadAt[kind] = readStart;
    std::optional<AgentSessionStarter::ClaudeJobs> jobs;
    std::map<std::string, AgentSessionStarter::CodexLog> logs;
    std::set<std::string> foreignLogs;
    if (kind == AgentKind::claude) {
      if (auto claude = found.find(AgentKind::claude); claude != found.end())
        jobs = co_await AgentSessionStarter::claudeJobs(claude->second.path, true, deps_.starterTiming);
    } else {
      std::vector<std::string> paths;
      for (const auto& s : state.sessions)
        if (s.kind == kind && isActive(s) && s.engine != true && s.logPath) paths.push_back(*s.logPath);
      std::string ours = (AgentsState::fileURL().parent_path() / "AgentLogs").string();
      for (const auto& path : paths) {
        // A log path comes from agents.json: only logs in our own folder are read or removed.
        auto checking = inBackground([path, ours] { return AgentConfig::isInsideFolder(path, ours); });
        bool inside = co_await checking;
        if (!inside) {
          foreignLogs.insert(path);
          if (foreignLogsTold_.insert(path).second)
            log::error("Veltrane left " + path + " alone: agents.json names it as a session log, but it is not in AgentLogs.");
          continue;
        }
        AgentSessionStarter::CodexLog before;
        if (auto it = codexLogs.find(path); it != codexLogs.end()) before = it->second;
        logs[path] = co_await AgentSessionStarter::readCodexLog(path, before);
      }
    }
    bool anyChange = false;
    std::vector<std::pair<WakeSession, bool>> ended;
    Date at = std::chrono::system_clock::now();
    for (size_t i = 0; i < state.sessions.size(); ++i) {
      WakeSession& s = state.sessions[i];
      if (s.kind != kind || !isActive(s) || s.engine == true || s.startedAt > readStart) continue;
      WakeSession before = s;
      std::optional<WakeSession::Phase> next;
      if (kind == AgentKind::claude) {
        // A list that could not be read this time is read again next time;
        // a session no list can name (no job id, or no claude to ask) is
        // missing for good, and so ends, or its thread would stay busy.
        if (!jobs && s.agentSessionId && found.contains(AgentKind::claude)) continue;
        std::optional<AgentSessionStarter::ClaudeJob> job;
        if (jobs && s.agentSessionId)
          if (auto it = jobs->find(*s.agentSessionId); it != jobs->end()) job = it->second;
        if (!job) {
          if (secondsBetween(s.startedAt, at) > deps_.timings.claudeMissingAfter) next = WakeSession::Phase::finished;
        } else {
          next = job->phase;
          if (recordChatSessionId(job->sessionId, s)) anyChange = true;
        }
      } else if (!s.logPath || foreignLogs.contains(*s.logPath)) {
        // Nothing of ours to follow: the session lasts as long as its process.
        if (!s.pid || !processLives(*s.pid)) next = WakeSession::Phase::failed;
      } else {
        auto result = logs.find(*s.logPath);
        if (result == logs.end()) continue;
        codexLogs[*s.logPath] = result->second;
        if (!s.agentSessionId && result->second.threadId) {
          s.agentSessionId = result->second.threadId;
          anyChange = true;
          recordChatSessionId(result->second.threadId, s);
        }
        if (result->second.finished) {
          next = result->second.failed ? WakeSession::Phase::failed : WakeSession::Phase::finished;
        } else if (!s.pid || !processLives(*s.pid)) {
          next = WakeSession::Phase::failed;
        }
        if (next) {
          codexLogs.erase(*s.logPath);
          std::error_code ec;
          std::filesystem::remove(*s.logPath, ec);
        }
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
    if (anyChange) updateState();
    for (const auto& [session, failed] : ended) sessionEnded(session, failed, at);
  }
  resumeWaiting(kind);
}

bool AgentsModel::recordChatSessionId(const std::optional<std::string>& id, const WakeSession& session) {
  if (!id) return false;
  auto chat = state.chats.find(chatKey(session.kind, session.threadKey));
  if (chat == state.chats.end() || chat->second.sessionId) return false;
  chat->second.sessionId = id;
  return true;
}

Task<void> AgentsModel::runQuietly(std::string path, std::vector<std::string> arguments, double timeout) {
  co_await AgentProcess::run(path, arguments, std::nullopt, timeout, true);
}

void AgentsModel::sessionEnded(const WakeSession& before, bool failed, Date at, bool mayRetry) {
  std::optional<WakeItem> item;
  if (auto it = startedItems.find(chatKey(before.kind, before.threadKey)); it != startedItems.end()) {
    item = it->second;
    startedItems.erase(it);
  }
  if (!failed) return;
  if (mayRetry && before.continuing &&
      secondsBetween(before.startedAt, at) < deps_.timings.retryContinuedWithin) {
    retryContinuedWake(before);
    return;
  }
  // Nothing more is tried: the person hears of it once and can start it again.
  if (item)
    holdWithNotice(*item, "agent-could-not-finish-", agentName(item->kind) + " could not finish",
                   agentName(item->kind) + " stopped before it finished. You can try again below.");
}

void AgentsModel::retryContinuedWake(const WakeSession& session) {
  if (!session.continuing) return;
  auto chat = state.chats.find(chatKey(session.kind, session.threadKey));
  if (session.kind == AgentKind::claude && chat != state.chats.end() && chat->second.shortId)
    if (auto claude = found.find(AgentKind::claude); claude != found.end())
      own(runQuietly(claude->second.path, {"rm", *chat->second.shortId}, deps_.starterTiming.stopSeconds));
  if (chat != state.chats.end()) {
    chat->second.sessionId.reset();
    chat->second.shortId.reset();
  }
  dispatch(*session.continuing);
}

void AgentsModel::resumeWaiting(AgentKind kind) {
  if (state.paused) return;
  auto waiting = state.waiting;
  for (const auto& item : waiting) {
    if (item.kind != kind) continue;
    if (isThreadBusy(kind, item.threadKey) || startingWakes.contains(item.item.id)) continue;
    dispatch(item);
  }
  clearLowMemoryNotice(kind);
}

Task<void> AgentsModel::stopIdleClaudeJobs() {
  auto claude = found.find(AgentKind::claude);
  if (claude == found.end()) co_return;
  std::string path = claude->second.path;
  Date now = std::chrono::system_clock::now();
  std::vector<WakeSession> candidates;
  for (const auto& s : state.sessions)
    if (s.kind == AgentKind::claude && s.engine != true && s.phase != WakeSession::Phase::running &&
        !s.idleStoppedAt && s.agentSessionId &&
        secondsBetween(s.endedAt.value_or(s.startedAt), now) >= deps_.timings.claudeIdleAfter)
      candidates.push_back(s);
  if (candidates.empty()) co_return;
  auto jobs = co_await AgentSessionStarter::claudeJobs(path, false, deps_.starterTiming);
  if (!jobs) co_return;
  auto markStopped = [this](const std::string& id) {
    auto it = std::find_if(state.sessions.begin(), state.sessions.end(), [&](const WakeSession& s) { return s.id == id; });
    if (it != state.sessions.end() && it->phase != WakeSession::Phase::running) {
      it->idleStoppedAt = std::chrono::system_clock::now();
      updateState();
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
    if (auto chat = state.chats.find(key); chat != state.chats.end() && chat->second.sessionId)
      sessionId = chat->second.sessionId;
    if (co_await AgentSessionStarter::hasInteractiveProcess(job->first, sessionId, deps_.starterTiming)) continue;
    auto now2 = std::find_if(state.sessions.begin(), state.sessions.end(),
                             [&](const WakeSession& s) { return s.id == candidate.id; });
    if (startingChats.contains(key) || (now2 != state.sessions.end() && now2->phase == WakeSession::Phase::running))
      continue;
    std::vector<std::string> arguments = {"stop", job->first};
    co_await runQuietly(path, std::move(arguments), deps_.starterTiming.stopSeconds);
    markStopped(candidate.id);
  }
}

void AgentsModel::startHeld(const WakeItem& item) {
  std::erase_if(state.held, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  row(item.kind).message.reset();
  updateState();
  dispatch(item);
}

void AgentsModel::trimSessions() {
  size_t ended = 0;
  std::erase_if(state.sessions, [&](const WakeSession& s) { return !isActive(s) && ++ended > kSessionsKept; });
}

void AgentsModel::showConnectWindowLater() {
  auto show = deps_.showConnectWindow;
  postToMain([show] { show(); });
}

}  // namespace veltrane
