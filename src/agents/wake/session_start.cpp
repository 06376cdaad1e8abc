// Session start: one dispatched wake item becomes an agent turn.

#include <algorithm>
#include <cassert>
#include <cstdlib>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "agents/report/agent_trace_uploader.h"
#include "agents/state/start_journal.h"
#include "agents/tools/rules/agent_kind_rules.h"
#include "agents/tools/rules/wake_item_rules.h"
#include "agents/wake/wake_dispatcher.h"
#include "runtime/main_loop.h"
#include "runtime/xdg_folders.h"

namespace veltrane {

using nlohmann::json;

namespace {

std::string newUUID() {
  char* text = g_uuid_string_random();
  std::string out = text;
  g_free(text);
  return out;
}

// The item's thread's session taken out of the list (a new one when it has
// none), running again for the item; the caller fills in how it runs and puts
// it back in front.
WakeSession takeRunningSession(std::vector<WakeSession>& sessions, const WakeItem& item) {
  WakeSession session;
  auto existing = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
    return s.kind == item.kind && s.threadKey == item.threadKey;
  });
  if (existing != sessions.end()) {
    session = *existing;
    sessions.erase(existing);
  } else {
    session.id = newUUID();
    session.kind = item.kind;
    session.threadKey = item.threadKey;
  }
  session.place = item.place;
  session.summary = summary(item);
  session.pid.reset();
  session.logPath.reset();
  session.phase = WakeSession::Phase::running;
  session.endedAt.reset();
  session.idleStoppedAt.reset();
  return session;
}

// Ends once the wake side's saves so far (a start's among them) have been
// tried: true when they are on disk.
Task<bool> startOnDisk(bool ownsFolder) {
  if (!ownsFolder) co_return true;
  auto written = AgentsState::written();
  bool onDisk = co_await written;
  co_return onDisk;
}

}  // namespace

WakeDispatcher::StartOutcome WakeDispatcher::waitForKey(const WakeItem& item) {
  VELTRANE_ASSERT_MAIN_THREAD();
  Date now = std::chrono::system_clock::now();
  auto waiting = std::find_if(store_.state.waiting.begin(), store_.state.waiting.end(),
                              [&](const WakeItem& w) { return w.item.id == item.item.id; });
  Date since = waiting != store_.state.waiting.end() && waiting->keyWaitingSince ? *waiting->keyWaitingSince : now;
  if (secondsBetween(since, now) < deps_.timings.keyWaitLongest) {
    if (waiting != store_.state.waiting.end()) waiting->keyWaitingSince = since;
    store_.setMessage(item.kind, kKeyNotice);
    return StartOutcome::wait("no session key from Veltrane yet");
  }
  notifyCouldNotStart(item, agentName(item.kind) +
                                " could not get its key from Veltrane, so the session did not start. Check you are "
                                "signed in, then try again below.");
  return StartOutcome::hold("no session key from Veltrane in time");
}

Task<WakeDispatcher::StartOutcome> WakeDispatcher::startSession(WakeItem item, std::string agentPath,
                                                                std::string agentVersion, AgentConnection connection,
                                                                std::string chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return startSessionSteps(weak_from_this(), std::move(item), std::move(agentPath), std::move(agentVersion),
                           std::move(connection), std::move(chatKey));
}

Task<WakeDispatcher::StartOutcome> WakeDispatcher::startSessionSteps(std::weak_ptr<WakeDispatcher> weak,
                                                                     WakeItem item, std::string agentPath,
                                                                     std::string agentVersion,
                                                                     AgentConnection connection,
                                                                     std::string chatKey) {
  auto keying = owner(weak)->deps_.sessionKey(item.kind);
  auto identity = co_await keying;
  if (!identity) co_return owner(weak)->waitForKey(item);

  Date now = std::chrono::system_clock::now();
  std::optional<AgentChat> chat;
  AgentSessionStarter::Timing timing;
  std::shared_ptr<WakeEngine> engine;
  {
    auto self = owner(weak);
    if (auto r = self->store_.rows.find(item.kind); r != self->store_.rows.end() && r->second.message == kKeyNotice)
      self->store_.setMessage(item.kind, std::nullopt);
    if (auto it = self->store_.state.chats.find(chatKey); it != self->store_.state.chats.end()) chat = it->second;
    timing = self->deps_.starterTiming;
    engine = self->deps_.engine;
  }
  bool newChat = !chat;
  std::optional<std::string> model, effort;
  if (chat) {
    model = chat->model;
    effort = chat->effort;
  } else if (item.choice) {
    model = item.choice->model;
    effort = item.choice->effort;
  } else {
    model = connection.model;
    effort = connection.effort;
  }
  if (!chat) {
    chat = AgentChat{};
    chat->kind = item.kind;
    chat->threadKey = item.threadKey;
    chat->lastUsed = now;
  }
  chat->model = model;
  chat->effort = effort;

  TurnRequest newRequest;
  newRequest.wake = item;
  newRequest.chatKey = chatKey;
  newRequest.folder = connection.folder;
  newRequest.prompt = firstPrompt(item);
  newRequest.model = model;
  newRequest.effort = effort;
  newRequest.access = connection.access;
  newRequest.approvals = effectiveApprovals(agentVersion, connection.approvals);
  newRequest.identity = *identity;
  newRequest.agentPath = agentPath;

  std::optional<TurnRequest> continued;
  if (chat->sessionId && chat->folder) {
    continued = newRequest;
    continued->continuing = chat->sessionId;
    continued->legacyClaudeJob = chat->shortId;
    continued->folder = *chat->folder;
    continued->prompt = followUpPrompt(item);
  } else if (!chat->sessionId && chat->shortId && item.kind == AgentKind::claude) {
    auto session = co_await AgentSessionStarter::waitForJobSession(*chat->shortId, agentPath, timing);
    owner(weak);  // No session starts for a dispatcher that has gone.
    if (session && chat->folder) {
      continued = newRequest;
      continued->continuing = session;
      continued->legacyClaudeJob = chat->shortId;
      continued->folder = *chat->folder;
      continued->prompt = followUpPrompt(item);
    }
  }

  // The start is on disk before the engine hears of it: its items leave
  // the waiting ones (nothing merges with them from now on) for a session
  // that is starting under a start id of its own, which the engine's
  // record carries too. A relaunch settles the start by that id.
  std::string startId = newUUID();
  newRequest.startId = startId;
  newRequest.messageIds = messageIds(item);
  if (continued) {
    continued->startId = startId;
    continued->messageIds = newRequest.messageIds;
  }
  std::optional<WakeSession> previous;
  {
    auto self = owner(weak);
    // The engine launches while that save is written, and records its turn
    // only once it is on disk; or it journals both records of the start at
    // once, ahead of the file (see StartJournal), when the slot the start's
    // number takes holds nothing agents.json lacks, and no change to the
    // sessions or held items waits to be written (taken in after a kill, the
    // journal's session would replace the thread's session as the file has
    // it, and a newer end of that one, with its items held, would be lost).
    bool owns = self->store_.ownsFolder;
    bool journal = owns && AgentsState::sessionsOnDisk();
    previous = self->recordStarting(item, startId, connection, chatKey);
    newRequest.startRecorded = [owns] { return startOnDisk(owns); };
    newRequest.startSeq = self->store_.state.startsJournaled;
    if (journal && newRequest.startSeq <= AgentsState::journaledOnDisk().load() + StartJournal::kSlots)
      newRequest.journalWake = json(self->store_.state.sessions.front());
    if (continued) {
      continued->startRecorded = newRequest.startRecorded;
      continued->startSeq = newRequest.startSeq;
      continued->journalWake = newRequest.journalWake;
    }
    // A start the journal cannot take waits for agents.json while its saves
    // fail (a full disk): the agent is not even launched.
    if (!newRequest.journalWake && owns && AgentsState::saveFailing()) {
      AgentsStore::Batch batch(self->store_);
      self->undoStarting(startId, previous, true);
      self->retryWhenSaved();
      auto outcome = StartOutcome::wait(
          AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::notRecorded).what());
      outcome.forDisk = true;
      co_return outcome;
    }
  }

  TurnRequest request = continued ? *continued : newRequest;
  bool newSession = !continued;
  for (;;) {
    std::string why;
    try {
      engine->restore();
      std::string sessionId = co_await engine->run(request);
      owner(weak)->recordStart(item, request, connection, chatKey, sessionId, newChat, newSession, now);
      co_return StartOutcome::start();
    } catch (const AgentSessionStarter::Failure& failure) {
      if (failure.which() == AgentSessionStarter::Failure::Case::didNotStart && !newSession) {
        request = newRequest;
        // The first try may have journaled this start: the second takes the
        // state files' way, so no entry of the number says two things.
        request.journalWake.reset();
        newSession = true;
        continue;
      }
      if (failure.which() == AgentSessionStarter::Failure::Case::notRecorded) {
        // Nothing reached the agent: the items wait, and start once the
        // saves (and the room for the agent's answer) are back.
        auto self = owner(weak);
        AgentsStore::Batch batch(self->store_);
        self->undoStarting(startId, previous, true);
        self->retryWhenSaved();
        auto outcome = StartOutcome::wait(failure.what());
        outcome.forDisk = true;
        co_return outcome;
      }
      if (failure.which() == AgentSessionStarter::Failure::Case::stillWorking) {
        auto self = owner(weak);
        AgentsStore::Batch batch(self->store_);
        self->recordStillWorking(item, connection, chatKey);
        // It waits until that session is done.
        auto& waiting = self->store_.state.waiting;
        if (std::none_of(waiting.begin(), waiting.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; }))
          waiting.push_back(item);
        self->store_.updateState();
        co_return StartOutcome::wait(failure.what());
      }
      if (failure.which() == AgentSessionStarter::Failure::Case::folderNotTrusted) {
        // The folder of the session that was refused: a continued chat
        // works in its own folder, not the connection's.
        auto self = owner(weak);
        AgentsStore::Batch batch(self->store_);
        self->undoStarting(startId, previous, false);
        self->notifyCouldNotStart(item, "Claude has not been allowed to work in " + withHomeAsTilde(request.folder) +
                                            " yet. Open it in a terminal once and say yes, or choose another "
                                            "folder.");
        co_return StartOutcome::hold(std::string(failure.what()) + " (" + request.folder + ")");
      }
      why = failure.what();
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      why = e.what();
    }
    {
      auto self = owner(weak);
      AgentsStore::Batch batch(self->store_);
      self->undoStarting(startId, previous, false);
      // The agent never began it: once the agent works again, it is tried
      // again (saved with the held item, by the notice's update).
      self->holdForAgent(item.item.id);
      self->notifyCouldNotStart(item, agentName(item.kind) + " could not start a session. You can try again below.");
    }
    co_return StartOutcome::hold(std::move(why));
  }
}

void WakeDispatcher::recordStart(const WakeItem& item, const TurnRequest& request,
                                 const AgentConnection& connection, const std::string& chatKey,
                                 const std::string& sessionId, bool newChat, bool newSession, Date now) {
  AgentChat chat;
  if (auto it = store_.state.chats.find(chatKey); it != store_.state.chats.end()) {
    chat = it->second;
  } else {
    chat.kind = item.kind;
    chat.threadKey = item.threadKey;
    chat.model = request.model;
    chat.effort = request.effort;
  }
  chat.sessionId = sessionId;
  chat.shortId.reset();
  chat.folder = request.folder;
  chat.ranModel = request.model;
  chat.ranEffort = request.effort;
  chat.ranAccess = connection.access;
  chat.ranWorkerId = request.identity.workerId;
  chat.lastUsed = now;
  store_.state.rememberChat(chat);
  // Saved together with the session, so that no saved state has the item
  // both started and still waiting (which a relaunch would wake again).
  std::erase_if(store_.state.held, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  std::erase_if(store_.state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  std::erase(store_.state.heldForAgent, item.item.id);

  WakeSession session = takeRunningSession(store_.state.sessions, item);
  session.folder = chat.folder.value_or(connection.folder);
  session.startedAt = now;
  session.agentSessionId = sessionId;
  session.engine = true;
  // Its items came with its start; a session made here has the one item.
  if (session.items.empty()) session.items = {item};
  // Only a session that went on with an earlier chat may be retried anew;
  // a new session that fails has nothing different left to try.
  if (newSession)
    session.continuing.reset();
  else
    session.continuing = item;
  store_.state.sessions.insert(store_.state.sessions.begin(), session);
  trimSessions();
  store_.updateState();
  if (deps_.uploader) deps_.uploader->record(item.kind, item.threadKey, connection.workerId, session.folder, now);
  if (newChat && deps_.choiceChanged) deps_.choiceChanged();
  if (newSession) {
    std::string id = session.id;
    std::weak_ptr<WakeDispatcher> weak = weak_from_this();
    deps_.notices->post("agent-session-" + id, agentName(item.kind) + " started a new session",
                        "In " + item.place + ": " + summary(item), [weak, id] {
                          postToMain([weak, id] {
                            auto self = weak.lock();
                            if (!self) return;
                            const auto& sessions = self->store_.state.sessions;
                            auto found = std::find_if(sessions.begin(), sessions.end(),
                                                      [&](const WakeSession& s) { return s.id == id; });
                            if (found != sessions.end() && self->deps_.openSession) self->deps_.openSession(*found);
                          });
                        });
  }
}

void WakeDispatcher::recordStillWorking(const WakeItem& item, const AgentConnection& connection,
                                        const std::string& chatKey) {
  std::optional<AgentChat> chat;
  if (auto it = store_.state.chats.find(chatKey); it != store_.state.chats.end()) chat = it->second;
  WakeSession session = takeRunningSession(store_.state.sessions, item);
  session.folder = chat && chat->folder ? *chat->folder : connection.folder;
  session.startedAt = std::chrono::system_clock::now();
  session.agentSessionId.reset();
  if (chat) {
    switch (item.kind) {
      case AgentKind::claude: session.agentSessionId = chat->shortId; break;
      case AgentKind::codex: session.agentSessionId = chat->sessionId; break;
    }
  }
  session.engine.reset();
  session.continuing.reset();
  session.startId.reset();
  session.items.clear();
  store_.state.sessions.insert(store_.state.sessions.begin(), session);
  trimSessions();
  store_.updateState();
}

std::vector<std::string> WakeDispatcher::messageIds(const WakeItem& item) { return messageIdsOf(item); }

std::optional<WakeSession> WakeDispatcher::recordStarting(const WakeItem& item, const std::string& startId,
                                                          const AgentConnection& connection,
                                                          const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& sessions = store_.state.sessions;
  std::optional<WakeSession> previous;
  auto existing = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
    return s.kind == item.kind && s.threadKey == item.threadKey;
  });
  if (existing != sessions.end()) previous = *existing;
  WakeSession session = takeRunningSession(sessions, item);
  session.phase = WakeSession::Phase::starting;
  session.startId = startId;
  session.items = {item};
  session.engine = true;
  session.continuing.reset();
  session.startedAt = std::chrono::system_clock::now();
  store_.state.startsJournaled += 1;
  auto chat = store_.state.chats.find(chatKey);
  session.folder = chat != store_.state.chats.end() && chat->second.folder ? *chat->second.folder : connection.folder;
  sessions.insert(sessions.begin(), session);
  std::erase_if(store_.state.waiting, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  std::erase_if(store_.state.held, [&](const WakeItem& w) { return w.item.id == item.item.id; });
  trimSessions();
  store_.updateState();
  return previous;
}

void WakeDispatcher::undoStarting(const std::string& startId, const std::optional<WakeSession>& previous,
                                  bool backToWaiting) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& sessions = store_.state.sessions;
  auto it = std::find_if(sessions.begin(), sessions.end(), [&](const WakeSession& s) {
    return s.startId == startId && s.phase == WakeSession::Phase::starting;
  });
  if (it == sessions.end()) return;
  std::vector<WakeItem> items = std::move(it->items);
  sessions.erase(it);
  if (previous) sessions.insert(sessions.begin(), *previous);
  if (backToWaiting) waitAgain(items);
  store_.updateState();
}

void WakeDispatcher::retryWhenSaved() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (diskRetry_.isActive()) return;
  std::weak_ptr<WakeDispatcher> weak = weak_from_this();
  auto after = std::chrono::milliseconds(static_cast<long long>(deps_.timings.diskRetry * 1000));
  diskRetry_.start(after, false, [weak] {
    auto self = weak.lock();
    if (!self) return;
    for (AgentKind kind : kAllAgentKinds) self->resumeWaiting(kind);
  });
}

void WakeDispatcher::waitAgain(const std::vector<WakeItem>& items) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& waiting = store_.state.waiting;
  for (const auto& item : items) {
    if (std::any_of(waiting.begin(), waiting.end(), [&](const WakeItem& w) { return w.item.id == item.item.id; }))
      continue;
    queueWaiting(item);
  }
}

}  // namespace veltrane
