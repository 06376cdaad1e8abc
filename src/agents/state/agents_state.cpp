#include "agents/state/agents_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>

#include "agents/state/record_json.h"
#include "agents/state/start_journal.h"
#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/awaitables.h"
#include "runtime/serial_queue.h"

namespace veltrane {

using nlohmann::json;
using namespace record_json;

namespace fs = std::filesystem;

namespace {

// Far beyond what 500 chats and a few hundred sessions take; a larger file
// is not one this application wrote.
constexpr size_t kStateFileLimit = 32u << 20;

template <class T>
std::map<std::string, T> textKeyedMap(const json& o, const char* key) {
  std::map<std::string, T> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_object()) unreadable(std::string(key) + " is not an object");
  for (const auto& [k, v] : it->items()) out.emplace(k, Decode<T>::from(v, key));
  return out;
}

// A table keyed by agent kind is an array of alternating raw value and record.
std::map<AgentKind, AgentConnection> kindKeyedMap(const json& o, const char* key) {
  std::map<AgentKind, AgentConnection> out;
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return out;
  if (!it->is_array()) unreadable(std::string(key) + " is not a list of pairs");
  if (it->size() % 2 != 0) unreadable(std::string(key) + " has a key without a value");
  for (size_t i = 0; i < it->size(); i += 2)
    out.insert_or_assign(Decode<AgentKind>::from((*it)[i], key), Decode<AgentConnection>::from((*it)[i + 1], key));
  return out;
}

// agents.json files already checked (or written) by this process: a save
// never needs to look at them again.
// Never destroyed: a save still queued when the process exits reads them
// from the state queue's thread after static destruction has begun.
std::mutex& vettedMutex = *new std::mutex;
std::set<fs::path>& vettedFiles = *new std::set<fs::path>;

// Reads `file`; when it is there but unreadable it is kept aside. After this
// a save may write `file`.
std::optional<AgentsState> readVetting(const fs::path& file) {
  ReadFailure why = ReadFailure::missing;
  auto text = readFile(file, kStateFileLimit, &why);
  std::optional<AgentsState> state;
  std::optional<std::string> problem;
  if (text) {
    try {
      state = AgentsState::decode(*text);
    } catch (const std::exception& e) {
      problem = e.what();
    }
  } else if (why == ReadFailure::notAFile || why == ReadFailure::tooLarge) {
    // Reading it could hang or never end; what it is stays, beside the file.
    problem = describeReadFailure(why, kStateFileLimit);
  } else if (why == ReadFailure::unreadable) {
    // There but closed to us (a mode, an I/O error): not ours to move or replace.
    return std::nullopt;
  }
  if (problem) {
    auto kept = moveAsideUnreadable(file, "agents");
    if (kept)
      log::error("Veltrane could not read agents.json (" + *problem + ") and kept it as " +
                 kept->filename().string() + ".");
    else
      log::error("Veltrane could not read agents.json (" + *problem +
                 ") and could not set it aside; it will not be replaced.");
    if (!kept) return std::nullopt;  // not vetted: saves leave it alone
  }
  std::lock_guard lock(vettedMutex);
  vettedFiles.insert(file);
  if (!state) state.emplace();
  return state;
}

bool isVetted(const fs::path& file) {
  std::lock_guard lock(vettedMutex);
  return vettedFiles.count(file) > 0;
}

}  // namespace

void to_json(json& j, const AgentsState& v) {
  j = json::object();
  json connections = json::array();
  for (const auto& [kind, connection] : v.connections) {
    connections.push_back(kind);
    connections.push_back(connection);
  }
  j["connections"] = std::move(connections);
  j["sessions"] = v.sessions;
  j["held"] = v.held;
  j["waiting"] = v.waiting;
  j["paused"] = v.paused;
  j["offeredConnect"] = v.offeredConnect;
  j["chats"] = json::object();
  for (const auto& [k, chat] : v.chats) j["chats"][k] = chat;
  j["nextChats"] = json::object();
  for (const auto& [k, choice] : v.nextChats) j["nextChats"][k] = choice;
  j["sentChoices"] = json::object();
  for (const auto& [k, list] : v.sentChoices) j["sentChoices"][k] = list;
  if (!v.heldForAgent.empty()) j["heldForAgent"] = v.heldForAgent;
  if (!v.retriedForAgent.empty()) j["retriedForAgent"] = v.retriedForAgent;
  if (v.startsJournaled != 0) j["startsJournaled"] = v.startsJournaled;
}

void from_json(const json& j, AgentsState& v) {
  object(j, "agents state");
  v.connections = kindKeyedMap(j, "connections");
  v.sessions = orDefault<std::vector<WakeSession>>(j, "sessions", {});
  v.held = orDefault<std::vector<WakeItem>>(j, "held", {});
  v.waiting = orDefault<std::vector<WakeItem>>(j, "waiting", {});
  v.paused = orDefault<bool>(j, "paused", false);
  v.offeredConnect = orDefault<bool>(j, "offeredConnect", false);
  v.chats = textKeyedMap<AgentChat>(j, "chats");
  v.nextChats = textKeyedMap<AgentChatChoice>(j, "nextChats");
  v.sentChoices = textKeyedMap<std::vector<SentChatChoice>>(j, "sentChoices");
  v.heldForAgent = orDefault<std::vector<std::string>>(j, "heldForAgent", {});
  v.retriedForAgent = orDefault<std::vector<std::string>>(j, "retriedForAgent", {});
  if (auto it = j.find("startsJournaled"); it != j.end() && !it->is_null()) {
    if (!it->is_number_unsigned()) unreadable("startsJournaled is not a count");
    v.startsJournaled = it->get<std::uint64_t>();
  }
  auto& held = v.heldForAgent;
  if (held.size() > AgentsState::kHeldForAgentCap)
    held.erase(held.begin(), held.end() - static_cast<std::ptrdiff_t>(AgentsState::kHeldForAgentCap));
  // A tried id is kept while its item is held or waits (else a held item
  // would get a second try); past the cap, the others are let go, so the
  // list is no longer than those.
  auto& tried = v.retriedForAgent;
  if (tried.size() > AgentsState::kHeldForAgentCap) {
    std::set<std::string> about;
    for (const auto* items : {&v.held, &v.waiting})
      for (const auto& item : *items) about.insert(item.item.id);
    std::set<std::string> kept;
    std::erase_if(tried, [&](const std::string& id) { return !about.contains(id) || !kept.insert(id).second; });
  }
}

void AgentsState::rememberChat(const AgentChat& chat) {
  chats.insert_or_assign(chat.key(), chat);
  if (chats.size() <= kChatCap) return;
  std::vector<const AgentChat*> byUse;
  byUse.reserve(chats.size());
  for (const auto& [key, c] : chats) byUse.push_back(&c);
  std::nth_element(byUse.begin(), byUse.begin() + kChatCap, byUse.end(),
                   [](const AgentChat* a, const AgentChat* b) { return a->lastUsed > b->lastUsed; });
  std::vector<std::string> dropped;
  for (auto it = byUse.begin() + kChatCap; it != byUse.end(); ++it) dropped.push_back((*it)->key());
  for (const auto& key : dropped) chats.erase(key);
}

// Text that is not UTF-8 (a folder name in another encoding, say) is written
// with replacement characters: refusing it would stop every later save.
std::string AgentsState::encoded() const {
  return json(*this).dump(-1, ' ', false, json::error_handler_t::replace);
}

AgentsState AgentsState::decode(std::string_view text) {
  json j = json::parse(text, nullptr, false);
  if (j.is_discarded()) throw UnreadableRecord("not JSON");
  AgentsState state;
  from_json(j, state);
  return state;
}

fs::path AgentsState::fileURL() { return appSupportFolderPath() / "agents.json"; }

fs::path AgentsState::logsFolder() {
  fs::path folder = appSupportFolder() / "AgentLogs";  // both private
  makeFolders(folder, 0700);
  return folder;
}

SerialLane& AgentsState::queue() {
  // A lane of the shared pool: it owns no thread. Never destroyed, so a job
  // queued at exit is not waited for.
  static SerialLane* queue = new SerialLane("ai.veltrane.agents-state");
  return *queue;
}

AgentsState AgentsState::load() {
  // What killed writes of the agents side's files left beside them goes
  // first: full copies of the state, connections included.
  auto folder = appSupportFolder();  // made at the start, as before any save
  for (const char* name : {"agents.json", "agent-engine.json", "agent-traces.json"})
    removeStaleTemporaries(folder / name);
  auto state = readVetting(fileURL()).value_or(AgentsState{});
  journaledOnDisk().store(state.startsJournaled);
  auto entries = StartJournal::read(StartJournal::path());
  if (std::filesystem::exists(fileURL())) {
    state.takeInJournal(entries);
  } else {
    // The journal of a file set aside, or removed to begin again, is not
    // this state's; but its numbers are not used again, or the engine's
    // file, which is past them, would take a new start for an old one.
    for (const auto& entry : entries) state.startsJournaled = std::max(state.startsJournaled, entry.seq);
  }
  return state;
}

void AgentsState::takeInJournal(const std::vector<StartJournalEntry>& entries) {
  std::uint64_t through = startsJournaled;
  for (const auto& entry : entries) {
    if (entry.seq <= startsJournaled) continue;
    through = std::max(through, entry.seq);
    auto wake = entry.body.find("wake");
    if (wake == entry.body.end()) continue;
    WakeSession session;
    try {
      session = wake->get<WakeSession>();
    } catch (const std::exception& e) {
      log::error("Veltrane could not read a start of agent-starts.journal (" + std::string(e.what()) + ").");
      continue;
    }
    std::erase_if(sessions, [&](const WakeSession& s) { return s.kind == session.kind && s.threadKey == session.threadKey; });
    // The start's items, with the inbox items merged into them before that
    // change was saved (a reply that came while its thread's message waited,
    // or one inbox check's several items of a thread), and any item the file
    // keeps of the thread whose messages they all carry.
    std::vector<std::string> taken;
    std::set<std::string> carried;
    for (const auto& item : session.items) {
      taken.push_back(item.item.id);
      for (const auto& id : item.earlierItemIds.value_or(std::vector<std::string>{})) taken.push_back(id);
      for (auto& id : messageIdsOf(item)) carried.insert(std::move(id));
    }
    auto isTaken = [&](const WakeItem& w) {
      if (std::find(taken.begin(), taken.end(), w.item.id) != taken.end()) return true;
      if (w.kind != session.kind || w.threadKey != session.threadKey) return false;
      auto ids = messageIdsOf(w);
      return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) { return carried.count(id) > 0; });
    };
    for (auto* list : {&waiting, &held})
      for (const auto& w : *list)
        if (isTaken(w) && std::find(taken.begin(), taken.end(), w.item.id) == taken.end()) taken.push_back(w.item.id);
    std::erase_if(waiting, isTaken);
    std::erase_if(held, isTaken);
    // Decided before the kill: the listener must not decide them again.
    if (auto connection = connections.find(session.kind); connection != connections.end()) {
      auto& seen = connection->second.seen;
      for (const auto& id : taken)
        if (std::find(seen.begin(), seen.end(), id) == seen.end()) seen.push_back(id);
    }
    sessions.insert(sessions.begin(), std::move(session));
  }
  startsJournaled = through;
}

std::atomic<std::uint64_t>& AgentsState::journaledOnDisk() {
  static std::atomic<std::uint64_t> through{0};
  return through;
}

namespace {

std::atomic<bool>& saveFailingFlag() {
  static std::atomic<bool> failing{false};
  return failing;
}

}  // namespace

bool AgentsState::saveFailing() { return saveFailingFlag().load(); }

bool AgentsState::save() const {
  std::string text = encoded();
  fs::path file = appSupportFolder() / "agents.json";
  if (!isVetted(file) && !readVetting(file)) return false;
  // A failure is logged once, until a save succeeds again; the file keeps
  // its last whole state meanwhile.
  std::atomic<bool>& failing = saveFailingFlag();
  std::string error;
  if (writeFileAtomically(file, text, 0600, &error)) {
    journaledOnDisk().store(startsJournaled);
    if (failing.exchange(false)) log::info("Veltrane could save agents.json again.");
    return true;
  }
  if (!failing.exchange(true)) log::error("Veltrane could not save agents.json (" + error + ").");
  return false;
}

namespace {

// Saves handed in are numbered; these say which number last changed the
// sessions or the held items, the newest one handed in, and the newest one
// written.
std::atomic<std::uint64_t> sessionsChangedAt{0};
std::atomic<std::uint64_t> handedThrough{0};
std::atomic<std::uint64_t> writtenThrough{0};

// The newest state not yet written, and whether a job to write it is queued.
// A save that fails keeps its state here (unless a newer one came) for the
// next try.
struct Pending {
  std::mutex mutex;
  std::optional<AgentsState> state;
  std::uint64_t number = 0;
  bool queued = false;
};
Pending& pending = *new Pending;  // never destroyed, like the queue

void queueWrite() {
  AgentsState::savesUnwritten().fetch_add(1);
  AgentsState::queue().async([] {
    std::optional<AgentsState> newest;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(pending.mutex);
      newest.swap(pending.state);
      number = pending.number;
      pending.queued = false;
    }
    if (newest) {
      if (newest->save()) {
        writtenThrough.store(std::max(writtenThrough.load(), number));
      } else {
        std::lock_guard lock(pending.mutex);
        if (!pending.state) {
          pending.state = std::move(newest);
          pending.number = number;
        }
      }
    }
    AgentsState::savesUnwritten().fetch_sub(1);
  });
}

}  // namespace

bool AgentsState::sessionsOnDisk() { return writtenThrough.load() >= sessionsChangedAt.load(); }

bool AgentsState::unsaved() { return writtenThrough.load() < handedThrough.load(); }

Task<bool> AgentsState::written() {
  // Saves are handed in on the main thread: none can come in between.
  std::uint64_t wanted = handedThrough.load();
  if (writtenThrough.load() >= wanted) co_return true;
  if (savesUnwritten().load() > 0) {
    // The queue runs its jobs in order: this one ends after every save
    // queued before it.
    auto done = runOn(queue(), [] {});
    co_await done;
  }
  co_return writtenThrough.load() >= wanted;
}

bool AgentsState::retryFailedSave() {
  {
    std::lock_guard lock(pending.mutex);
    if (!pending.state) return false;
    if (pending.queued) return true;
    pending.queued = true;
  }
  queueWrite();
  return true;
}

void AgentsState::saveInBackground() const {
  // Saves coalesce: a state handed in while a save waits on the queue
  // replaces the one it holds, so a burst of changes costs one write and
  // one sync, and a save waited for waits behind at most one other.
  // The main thread's own: the count of saves handed in, and the sessions
  // and held items of the last one.
  struct Handed {
    std::uint64_t count = 0;
    std::vector<WakeSession> sessions;
    std::vector<WakeItem> held;
  };
  static Handed* handed = new Handed;
  handed->count += 1;
  if (handed->sessions != sessions || handed->held != held) {
    handed->sessions = sessions;
    handed->held = held;
    sessionsChangedAt.store(handed->count);
  }
  handedThrough.store(handed->count);
  {
    std::lock_guard lock(pending.mutex);
    pending.state = *this;
    pending.number = handed->count;
    if (pending.queued) return;
    pending.queued = true;
  }
  queueWrite();
}

std::atomic<int>& AgentsState::savesUnwritten() {
  static std::atomic<int> count{0};
  return count;
}

}  // namespace veltrane
