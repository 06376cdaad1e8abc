// The listen loop of one agent kind and the paging of its inbox.

#include <algorithm>
#include <unordered_set>

#include <nlohmann/json.hpp>

#include "agents/tools/server/veltrane_mcp.h"
#include "agents/tools/rules/wake_item_rules.h"
#include "agents/wake/inbox_listener.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

Task<void> InboxListener::listenLoop(std::weak_ptr<InboxListener> weak, AgentKind kind,
                                     std::shared_ptr<AgentKick> kick) {
  int failures = 0;
  // The stream announced something that a failed check could not fetch:
  // until a check succeeds, look again at the ordinary pace, not after the
  // back-off, so the announced message is not left for minutes.
  bool kicked = false, owed = false;
  // Each step is begun with the listener held for that moment only; the
  // listener's scope cancels this task (and the step it awaits) when it
  // goes. A step's off-thread reads are not cancellable and resume the
  // step, which then finds the listener gone and ends as cancelled.
  auto step = [&weak](auto begin) -> decltype(begin(std::declval<InboxListener&>())) {
    return begin(*owner(weak));
  };
  for (;;) {
    co_await checkCancellation();
    Timings timings;
    bool paused = false;
    {
      auto self = weak.lock();
      if (!self) co_return;
      timings = self->deps_.timings;
      paused = self->store_.state.paused;
    }
    std::chrono::milliseconds wait = timings.listenWait;
    if (!paused) {
      std::optional<ListenStatus> status;
      try {
        auto paging = pageInbox(weak, kind);
        co_await paging;
        failures = 0;
        owed = false;
        status = ListenStatus::listening;
      } catch (const VeltraneMCP::Failure& failure) {
        if (failure.kind == VeltraneMCP::Failure::Kind::refused) {
          if (auto self = weak.lock()) self->store_.setStatus(kind, ListenStatus::needsReconnect);
          co_return;
        }
        ++failures;
      } catch (const Cancelled&) {
        throw;
      } catch (const std::exception&) {
        // Counted: the row says the site cannot be reached, and the wait backs off.
        ++failures;
      }
      if (failures > 0) {
        status = ListenStatus::cannotReach;
        wait = std::min(timings.backOffBase * (1 << std::min(failures, 5)), timings.backOffCap);
        owed = owed || kicked;
        if (owed) wait = std::min(wait, timings.listenWait);
      }
      auto self = weak.lock();
      if (!self) co_return;
      // A check that finds the loop listening, as it was, tells no change:
      // every change rebuilds what shows the model (the status-area menu goes
      // out over D-Bus anew each time), and an idle check every few seconds
      // changes nothing.
      if (*status != ListenStatus::listening || self->store_.row(kind).status != ListenStatus::listening)
        self->store_.setStatus(kind, *status);
    }
    auto watching = step([kind](InboxListener& l) { return l.wake_.watchSessions(kind); });
    co_await watching;
    switch (kind) {
      case AgentKind::claude: {
        auto stopping = step([](InboxListener& l) { return l.wake_.stopIdleClaudeJobs(); });
        co_await stopping;
        break;
      }
      case AgentKind::codex: break;
    }
    co_await kick->wait(wait);
    kicked = kick->lastWaitKicked();
  }
}

std::optional<std::string> InboxListener::newestId(const std::vector<std::string>& ids) {
  if (ids.empty()) return std::nullopt;
  return *std::max_element(ids.begin(), ids.end());
}

Task<void> InboxListener::pageInbox(std::weak_ptr<InboxListener> weak, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string token;
  AgentConnection connection;
  HttpClient* http = nullptr;
  Url site;
  {
    auto self = owner(weak);
    auto tokenIt = self->tokens_.find(kind);
    auto connectionIt = self->store_.state.connections.find(kind);
    if (tokenIt == self->tokens_.end() || connectionIt == self->store_.state.connections.end()) co_return;
    token = tokenIt->second;
    connection = connectionIt->second;
    http = self->deps_.http;
    site = self->deps_.siteURL;
  }

  if (!connection.workerActorId) {
    try {
      json me = co_await VeltraneMCP::call(*http, site, "veltrane_me", json::object(), token);
      auto worker = me.find("worker");
      if (worker != me.end() && worker->is_object()) {
        auto actor = worker->find("actorId");
        if (actor != worker->end() && actor->is_string()) {
          auto self = owner(weak);
          auto& connections = self->store_.state.connections;
          if (auto live = connections.find(kind); live != connections.end()) {
            live->second.workerActorId = actor->get<std::string>();
            connection.workerActorId = live->second.workerActorId;
            self->store_.updateState();
            self->choices_.tellPagesChoiceChanged();
          }
        }
      }
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception& e) {
      // The actor id is only a help for the model menu; the check goes on.
      log::info(std::string("Veltrane could not read this worker's actor id: ") + e.what());
    }
  }

  bool full = false;
  std::optional<std::string> cursor;
  {
    auto self = owner(weak);
    int n = self->checkCount_[kind];
    self->checkCount_[kind] = n + 1;
    full = !connection.ready || n % kFullCheckPeriod == 0;
    cursor = full ? std::nullopt : connection.lastSeenId;
  }

  std::vector<InboxItem> gathered;
  std::set<std::string> cursorsSeen;
  for (int page = 1;; ++page) {
    json arguments = {{"operation", "list"}, {"limit", kPageSize}};
    if (cursor) arguments["after"] = *cursor;
    json result = co_await VeltraneMCP::call(*http, site, "veltrane_inbox", arguments, token);
    auto events = result.find("events");
    if (events != result.end() && events->is_array())
      for (const auto& event : *events)
        if (auto item = InboxItem::fromJSON(event)) gathered.push_back(std::move(*item));
    auto next = result.find("nextCursor");
    if (next == result.end() || !next->is_string()) break;
    std::string nextCursor = next->get<std::string>();
    // An empty cursor, or one given before in this check, leads nowhere new.
    if (nextCursor.empty() || !cursorsSeen.insert(nextCursor).second || page >= kMostPages) break;
    cursor = nextCursor;
  }

  std::vector<std::string> ids;
  ids.reserve(gathered.size());
  for (const auto& item : gathered) ids.push_back(item.id);
  std::optional<std::string> lastSeen = connection.lastSeenId;
  if (auto m = newestId(ids); m && *m > connection.lastSeenId.value_or("")) lastSeen = m;

  {
    auto self = owner(weak);
    AgentsState& state = self->store_.state;
    if (full) {
      std::unordered_set<std::string> present(ids.begin(), ids.end());
      size_t before = state.held.size();
      std::erase_if(state.held,
                    [&](const WakeItem& held) { return held.kind == kind && !present.contains(held.item.id); });
      if (state.held.size() != before) self->store_.updateState();
    }

    if (!connection.ready) {
      if (!state.paused) self->recordSeen(kind, ids, lastSeen);
      co_return;
    }
  }

  std::vector<std::string> seen = connection.seen;
  std::unordered_set<std::string> seenSet(seen.begin(), seen.end());
  // The remembered ids are capped, so on a full check an item older than
  // every remembered one was taken up long ago: it is not decided again.
  std::optional<std::string> oldestRemembered;
  if (full && seen.size() >= kSeenKept) oldestRemembered = *std::min_element(seen.begin(), seen.end());
  std::map<std::string, WakeItem> starts;
  std::vector<std::string> order;
  for (const auto& item : gathered) {
    if (seenSet.contains(item.id)) continue;
    if (oldestRemembered && item.id < *oldestRemembered) continue;
    WakeDispatcher::Decision decision = co_await WakeDispatcher::decide(*http, site, item, kind, connection, token);
    seen.push_back(item.id);
    seenSet.insert(item.id);
    auto self = owner(weak);
    AgentsState& state = self->store_.state;
    switch (decision.kind) {
      case WakeDispatcher::Decision::Kind::hold:
        if (std::none_of(state.held.begin(), state.held.end(),
                         [&](const WakeItem& h) { return h.item.id == decision.item->item.id; })) {
          state.held.push_back(*decision.item);
          self->store_.changed();
        }
        break;
      case WakeDispatcher::Decision::Kind::ignore:
        break;
      case WakeDispatcher::Decision::Kind::start: {
        WakeItem wake = *decision.item;
        if (isThreadRoot(wake) && wake.item.conversationId)
          wake.choice = self->choices_.applySentChoice(kind, *wake.item.conversationId);
        auto at = starts.find(wake.threadKey);
        if (at != starts.end()) {
          at->second = merged(wake, {at->second});
        } else {
          order.push_back(wake.threadKey);
          starts.emplace(wake.threadKey, std::move(wake));
        }
        break;
      }
    }
  }
  if (owner(weak)->store_.state.paused) co_return;
  co_await checkCancellation();
  if (seen.size() > kSeenKept) seen.erase(seen.begin(), seen.end() - static_cast<std::ptrdiff_t>(kSeenKept));
  auto self = owner(weak);
  // Dispatch first: an item is waiting (and saved so) before it is saved as
  // seen, so a kill between the two writes cannot lose it; deciding it again
  // after such a kill merges it into its own waiting entry.
  for (const auto& key : order) self->wake_.dispatch(starts.at(key));
  self->recordSeen(kind, seen, lastSeen);
}

void InboxListener::recordSeen(AgentKind kind, const std::vector<std::string>& seen,
                               const std::optional<std::string>& lastSeenId) {
  auto it = store_.state.connections.find(kind);
  if (it == store_.state.connections.end()) return;
  AgentConnection& connection = it->second;
  if (connection.ready && connection.seen == seen && connection.lastSeenId == lastSeenId) return;
  connection.ready = true;
  connection.seen = seen;
  connection.lastSeenId = lastSeenId;
  store_.updateState();
}

}  // namespace veltrane
