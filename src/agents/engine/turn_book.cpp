/*
 * Keeps the engine's turn records on the main thread, one per chat key. Beside each record it
 * holds the monotonic time the turn began, a per-key turn id, whether the turn's or its steers'
 * lines are still unsent, and the live reporter shown for a running turn. begin replaces a chat's
 * record, and end, markNotTaken and dropSilently close it; record changes such as these call
 * `changed_`, and a real end also calls `onTurnEnded_`. take loads records read from the file,
 * reattach restarts reporters for running turns whose agents live, and prune drops old ended ones.
 * to_json and from_json carry one record to and from JSON, reading the required fields strictly.
 */
#include "agents/engine/turn_book.h"

#include <algorithm>
#include <vector>

#include "agents/state/agent_records.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

namespace {

// An unknown phase text gives none, which from_json turns into an UnreadableRecord.
std::optional<EngineTurn::Phase> phaseFromString(std::string_view raw) {
  if (raw == "running") return EngineTurn::Phase::running;
  if (raw == "finished") return EngineTurn::Phase::finished;
  if (raw == "failed") return EngineTurn::Phase::failed;
  return std::nullopt;
}

}  // namespace

TurnBook::TurnBook(LiveReporterFactory makeReporter, std::function<void()> changed, std::function<Date()> wallNow)
    : makeReporter_(std::move(makeReporter)), changed_(std::move(changed)), wallNow_(std::move(wallNow)) {}

// No factory, or a turn whose kind, worker and thread do not parse to a place, gives no reporter,
// and the turn then goes without one.
std::shared_ptr<AgentLiveReporter> TurnBook::makeReporter(const Turn& turn, std::string runId, bool resumed,
                                                          std::optional<std::string> workerKey) {
  if (!makeReporter_) return nullptr;
  auto place = AgentLiveReporter::Place::parse(turn.kind, turn.workerId, turn.threadKey);
  if (!place) return nullptr;
  return makeReporter_(*place, std::move(runId), resumed, std::move(workerKey));
}

// Any reporter still waiting to be made is dropped too. The live one is taken out of the map
// before finish is called, so a lookup made during finish no longer finds it.
void TurnBook::finishReporter(const std::string& chatKey) {
  waitingReporters_.erase(chatKey);
  if (auto found = reporters_.find(chatKey); found != reporters_.end()) {
    auto reporter = found->second;
    reporters_.erase(found);
    reporter->finish();
  }
}

// Builds a fresh running record. startId and journalSeq stay unset when the request's are empty or
// 0, so they are not written to the file.
EngineTurn TurnBook::recordFor(const TurnRequest& request, const std::string& sessionId, Date at) {
  Turn turn;
  turn.kind = request.wake.kind;
  turn.threadKey = request.wake.threadKey;
  turn.workerId = request.identity.workerId;
  turn.sessionId = sessionId;
  turn.startedAt = at;
  turn.phase = Phase::running;
  if (!request.startId.empty()) turn.startId = request.startId;
  turn.messageIds = request.messageIds;
  if (request.startSeq != 0) turn.journalSeq = request.startSeq;
  return turn;
}

TurnBook::TurnId TurnBook::begin(const TurnRequest& request, const std::string& sessionId, bool reportNow) {
  VELTRANE_ASSERT_MAIN_THREAD();
  const std::string& key = request.chatKey;
  // A turn still running is ended, and told, before it is replaced.
  if (auto old = turns_.find(key); old != turns_.end() && old->second.phase == Phase::running) {
    // The replaced turn's Codex id is kept in retiredCodexTurns_ before that turn is ended as
    // failed.
    if (old->second.codexTurnId) retiredCodexTurns_.insert(*old->second.codexTurnId);
    end(key, true);
  }
  Turn turn = recordFor(request, sessionId, wallNow_());
  // Only a previous turn that finished with a start id hands its id, messages and session on as
  // finishedBefore. A turn just ended above is failed, so it never counts here.
  if (auto old = turns_.find(key); old != turns_.end() && old->second.phase == Phase::finished && old->second.startId)
    turn.finishedBefore = EngineTurn::FinishedStart{*old->second.startId, old->second.messageIds, old->second.sessionId};
  // The previous turn's reporter is finished and its thoughts are cleared before the new record
  // takes the key.
  finishReporter(key);
  thoughts_.erase(key);
  turns_[key] = turn;
  begunAt_[key] = std::chrono::steady_clock::now();
  // Ids grow by one with each begin, so isRunning(key, id) turns false once another turn has begun
  // for the key, even while that newer turn runs.
  TurnId id = ++lastId_;
  ids_[key] = id;
  // The turn counts as unsent until end or markNotTaken; until then, dropUnsent removes it
  // silently.
  unsent_.insert(key);
  // The reporter waits for startReporting, end or reportNow, and the worker key is kept to hand to
  // it.
  waitingReporters_[key] = request.identity.key;
  if (reportNow) makeWaitingReporter(key);
  changed_();
  return id;
}

// Makes the reporter at most once per begin. The waiting entry is taken out first, so a turn no
// longer running, or a factory that gives none, still uses it up.
bool TurnBook::makeWaitingReporter(const std::string& chatKey) {
  auto waiting = waitingReporters_.find(chatKey);
  if (waiting == waitingReporters_.end()) return false;
  std::string workerKey = std::move(waiting->second);
  waitingReporters_.erase(waiting);
  auto turn = turns_.find(chatKey);
  if (turn == turns_.end() || turn->second.phase != Phase::running) return false;
  auto reporter = makeReporter(turn->second, AgentLiveReporter::newRunId(), false, std::move(workerKey));
  if (!reporter) return false;
  // The run id goes into the record so that reattach after a restore uses the same id.
  turn->second.liveRunId = reporter->runId();
  reporters_[chatKey] = reporter;
  reporter->start();
  return true;
}

void TurnBook::startReporting(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (makeWaitingReporter(chatKey)) changed_();
}

void TurnBook::end(const std::string& chatKey, bool failed) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  // Does nothing for a missing or already ended turn, so a second end neither changes the phase
  // nor calls onTurnEnded_ again.
  if (found == turns_.end() || found->second.phase != Phase::running) return;
  // The turn began: its run shows, however short.
  makeWaitingReporter(chatKey);
  found->second.phase = failed ? Phase::failed : Phase::finished;
  unsent_.erase(chatKey);
  unsentSteers_.erase(chatKey);
  // Copied before thoughts and reporter go, so the handler gets this turn's kind and thread even
  // if it begins another turn for the key.
  Turn turn = found->second;
  thoughts_.erase(chatKey);
  finishReporter(chatKey);
  changed_();
  if (onTurnEnded_) {
    auto handler = onTurnEnded_;  // a copy: the handler may replace itself
    handler(turn.kind, turn.threadKey, failed);
  }
}

// Unlike end, leaves no record behind and calls neither changed_ nor onTurnEnded_.
void TurnBook::dropSilently(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  turns_.erase(chatKey);
  begunAt_.erase(chatKey);
  ids_.erase(chatKey);
  unsent_.erase(chatKey);
  unsentSteers_.erase(chatKey);
  thoughts_.erase(chatKey);
  finishReporter(chatKey);
}

void TurnBook::markActed(const std::string& chatKey) { markRunning(chatKey, &EngineTurn::acted); }

void TurnBook::markBegun(const std::string& chatKey) { markRunning(chatKey, &EngineTurn::begun); }

// Sets the flag once and only while the turn runs; a repeat, or a turn that has ended, calls no
// changed_.
void TurnBook::markRunning(const std::string& chatKey, bool EngineTurn::*mark) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || found->second.phase != Phase::running || found->second.*mark) return;
  found->second.*mark = true;
  changed_();
}

// Marks the turn failed and not taken whatever its phase, without calling onTurnEnded_; its begin
// time and id stay.
void TurnBook::markNotTaken(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end()) return;
  found->second.phase = Phase::failed;
  found->second.notTaken = true;
  unsent_.erase(chatKey);
  unsentSteers_.erase(chatKey);
  thoughts_.erase(chatKey);
  finishReporter(chatKey);
  changed_();
}

// Only a running turn takes more messages. The ids are also queued as unsent steers until
// steerSent reports that their line went.
bool TurnBook::addMessages(const std::string& chatKey, const std::vector<std::string>& ids) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || found->second.phase != Phase::running) return false;
  found->second.messageIds.insert(found->second.messageIds.end(), ids.begin(), ids.end());
  auto& unsent = unsentSteers_[chatKey];
  unsent.insert(unsent.end(), ids.begin(), ids.end());
  changed_();
  return true;
}

// Clears the sent ids from the pending steers. It has no main-thread check and calls no changed_,
// since the pending list is not part of the record.
void TurnBook::steerSent(const std::string& chatKey, const std::vector<std::string>& ids) {
  auto found = unsentSteers_.find(chatKey);
  if (found == unsentSteers_.end()) return;
  std::erase_if(found->second,
                [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  if (found->second.empty()) unsentSteers_.erase(found);
}

// Removes the ids from the pending steers, from the record's messages, and from any unconfirmed
// steer line equal to exactly this list; a line holding only some of them stays. changed_ is
// called whenever the turn exists and ids is not empty.
void TurnBook::forgetMessages(const std::string& chatKey, const std::vector<std::string>& ids) {
  VELTRANE_ASSERT_MAIN_THREAD();
  steerSent(chatKey, ids);
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || ids.empty()) return;
  std::erase_if(found->second.messageIds,
                [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); });
  std::erase(found->second.unconfirmedSteers, ids);
  changed_();
}

void TurnBook::steerUnconfirmed(const std::string& chatKey, const std::vector<std::string>& ids) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || ids.empty()) return;
  found->second.unconfirmedSteers.push_back(ids);
  changed_();
}

// Changes nothing, and calls no changed_, unless a line equal to `ids` was still unconfirmed.
void TurnBook::steerConfirmed(const std::string& chatKey, const std::vector<std::string>& ids) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || std::erase(found->second.unconfirmedSteers, ids) == 0) return;
  changed_();
}

void TurnBook::steersReached(const std::string& chatKey, int pending) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end()) return;
  // Lines are taken in the order written: only the last `pending` of them
  // may not have reached the agent.
  auto& unconfirmed = found->second.unconfirmedSteers;
  // With 3 unconfirmed lines and pending 1, the two oldest are dropped as reached and the newest
  // stays; a negative pending counts as 0.
  size_t keep = static_cast<size_t>(std::max(pending, 0));
  if (unconfirmed.size() <= keep) return;
  unconfirmed.erase(unconfirmed.begin(), unconfirmed.end() - static_cast<std::ptrdiff_t>(keep));
  changed_();
}

// Throws away the turns and steers whose lines never went, and returns the keys of the running
// turns dropped.
std::vector<std::string> TurnBook::dropUnsent() {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<std::string> keys;
  // An unsent key whose turn no longer runs is not dropped, only cleared from unsent_.
  for (const auto& key : unsent_)
    if (isRunning(key)) keys.push_back(key);
  for (const auto& key : keys) dropSilently(key);
  unsent_.clear();
  // A steer whose line has not gone answers for nothing: the next launch
  // finds its messages outside the record, and they wait again.
  auto steers = std::move(unsentSteers_);
  unsentSteers_.clear();
  // Each remaining unsent steer's ids leave the record's messages, and any unconfirmed line
  // holding even one of them goes whole.
  for (const auto& [key, ids] : steers)
    if (auto found = turns_.find(key); found != turns_.end()) {
      auto unsent = [&](const std::string& id) { return std::find(ids.begin(), ids.end(), id) != ids.end(); };
      std::erase_if(found->second.messageIds, unsent);
      std::erase_if(found->second.unconfirmedSteers, [&](const std::vector<std::string>& line) {
        return std::any_of(line.begin(), line.end(), unsent);
      });
    }
  if (!keys.empty() || !steers.empty()) changed_();
  return keys;
}

std::optional<std::chrono::steady_clock::time_point> TurnBook::begunAt(const std::string& chatKey) const {
  auto found = begunAt_.find(chatKey);
  if (found == begunAt_.end()) return std::nullopt;
  return found->second;
}

// Replaces every record with those read from the file. ids_ is cleared, so no TurnId handed out
// before take matches isRunning, and begin times are rebuilt from startedAt against the wall
// clock.
void TurnBook::take(std::map<std::string, Turn> turns) {
  VELTRANE_ASSERT_MAIN_THREAD();
  turns_ = std::move(turns);
  begunAt_.clear();
  ids_.clear();
  unsent_.clear();
  auto monoNow = std::chrono::steady_clock::now();
  Date wallNow = wallNow_();
  // Older than this counts as this old (far past any age the engine asks
  // about), so that no date read from the file takes the clock's arithmetic
  // out of range.
  constexpr std::chrono::hours kOldest(24 * 365);
  for (const auto& [key, turn] : turns_) {
    Date::duration age = Date::duration::zero();
    if (turn.startedAt <= wallNow - kOldest)
      age = kOldest;
    else if (turn.startedAt < wallNow)
      age = wallNow - turn.startedAt;
    // For example, a turn started 10 days ago gets a begin time 10 days before now. One dated in
    // the future gets age zero, and one more than a year old gets exactly a year.
    begunAt_[key] = monoNow - std::chrono::duration_cast<std::chrono::steady_clock::duration>(age);
  }
}

// Running turns the `alive` check rejects are ended as failed only after the loop, so end never
// changes the map while it is being walked.
void TurnBook::reattach(const std::function<bool(const std::string&, const Turn&)>& alive) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<std::string> dead;
  for (auto& [key, turn] : turns_) {
    if (turn.phase != Phase::running) continue;
    if (!alive(key, turn)) {
      dead.push_back(key);
      continue;
    }
    // A reattached reporter keeps the saved run id, or gets a new one that is then stored; it is
    // made as resumed, with no worker key.
    auto runId = turn.liveRunId.value_or(AgentLiveReporter::newRunId());
    if (auto reporter = makeReporter(turn, runId, true, std::nullopt)) {
      turn.liveRunId = runId;
      reporters_[key] = reporter;
      reporter->start();
    }
  }
  for (const auto& key : dead) end(key, true);
}

// Drops ended turns that began at least `age` ago; running turns, and those without a begin time,
// stay. This calls no changed_.
void TurnBook::prune(std::chrono::milliseconds age) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto now = std::chrono::steady_clock::now();
  for (auto it = turns_.begin(); it != turns_.end();) {
    auto begun = begunAt_.find(it->first);
    if (it->second.phase != Phase::running && begun != begunAt_.end() && now - begun->second >= age) {
      begunAt_.erase(begun);
      ids_.erase(it->first);
      it = turns_.erase(it);
    } else {
      ++it;
    }
  }
}

bool TurnBook::isRunning(const std::string& chatKey) const {
  auto found = turns_.find(chatKey);
  return found != turns_.end() && found->second.phase == Phase::running;
}

// True only for the very turn the id named, and only while it runs.
bool TurnBook::isRunning(const std::string& chatKey, TurnId turn) const {
  auto id = ids_.find(chatKey);
  return id != ids_.end() && id->second == turn && isRunning(chatKey);
}

bool TurnBook::anyRunning() const {
  return std::any_of(turns_.begin(), turns_.end(),
                     [](const auto& entry) { return entry.second.phase == Phase::running; });
}

bool TurnBook::anyRunning(AgentKind kind) const {
  return std::any_of(turns_.begin(), turns_.end(), [kind](const auto& entry) {
    return entry.second.kind == kind && entry.second.phase == Phase::running;
  });
}

TurnBook::Turn* TurnBook::find(const std::string& chatKey) {
  auto found = turns_.find(chatKey);
  return found == turns_.end() ? nullptr : &found->second;
}

std::shared_ptr<AgentLiveReporter> TurnBook::reporter(const std::string& chatKey) const {
  auto found = reporters_.find(chatKey);
  return found == reporters_.end() ? nullptr : found->second;
}

// A value outside the enum falls back to "failed".
std::string_view toString(EngineTurn::Phase phase) {
  switch (phase) {
    case EngineTurn::Phase::running: return "running";
    case EngineTurn::Phase::finished: return "finished";
    case EngineTurn::Phase::failed: return "failed";
  }
  return "failed";
}

// Optional fields are written only when set, non-empty or true, so a record's JSON holds just what
// the turn has.
void to_json(json& j, const EngineTurn& turn) {
  j = json::object();
  j["kind"] = std::string(toString(turn.kind));
  j["threadKey"] = turn.threadKey;
  j["workerId"] = turn.workerId;
  j["sessionId"] = turn.sessionId;
  j["startedAt"] = toReferenceSeconds(turn.startedAt);
  j["phase"] = std::string(toString(turn.phase));
  if (turn.liveRunId) j["liveRunId"] = *turn.liveRunId;
  if (turn.codexTurnId) j["codexTurnId"] = *turn.codexTurnId;
  if (turn.startId) j["startId"] = *turn.startId;
  if (!turn.messageIds.empty()) j["messageIds"] = turn.messageIds;
  if (turn.clientMessageId) j["clientMessageId"] = *turn.clientMessageId;
  if (turn.outputOffset) j["outputOffset"] = *turn.outputOffset;
  if (turn.notTaken) j["notTaken"] = true;
  if (turn.journalSeq) j["journalSeq"] = *turn.journalSeq;
  if (turn.acted) j["acted"] = true;
  if (turn.begun) j["begun"] = true;
  if (!turn.unconfirmedSteers.empty()) j["unconfirmedSteers"] = turn.unconfirmedSteers;
  if (turn.finishedBefore)
    j["finishedBefore"] = {{"startId", turn.finishedBefore->startId},
                           {"messageIds", turn.finishedBefore->messageIds},
                           {"sessionId", turn.finishedBefore->sessionId}};
}

void from_json(const json& j, EngineTurn& turn) {
  if (!j.is_object()) throw UnreadableRecord("a turn is not an object");
  // Six fields are required; kind, phase, threadKey, workerId and sessionId must be texts and
  // startedAt a number, or UnreadableRecord is thrown.
  for (const char* key : {"kind", "threadKey", "workerId", "sessionId", "startedAt", "phase"})
    if (!j.contains(key)) throw UnreadableRecord(std::string("a turn lacks ") + key);
  EngineTurn t;
  auto text = [&](const char* key) {
    if (!j.at(key).is_string()) throw UnreadableRecord(std::string(key) + " is not a text");
    return j.at(key).get<std::string>();
  };
  auto kind = agentKindFromString(text("kind"));
  auto phase = phaseFromString(text("phase"));
  if (!kind || !phase) throw UnreadableRecord("a turn has an unknown kind or phase");
  t.kind = *kind;
  t.phase = *phase;
  t.threadKey = text("threadKey");
  t.workerId = text("workerId");
  t.sessionId = text("sessionId");
  if (!j.at("startedAt").is_number()) throw UnreadableRecord("startedAt is not a number");
  t.startedAt = fromReferenceSeconds(j.at("startedAt").get<double>());
  // The optional texts may be absent or null; any other type that is not a text throws.
  for (auto [key, field] : {std::pair{"liveRunId", &t.liveRunId}, std::pair{"codexTurnId", &t.codexTurnId},
                            std::pair{"startId", &t.startId}, std::pair{"clientMessageId", &t.clientMessageId}}) {
    if (!j.contains(key) || j.at(key).is_null()) continue;
    *field = text(key);
  }
  if (j.contains("messageIds") && !j.at("messageIds").is_null()) {
    const json& ids = j.at("messageIds");
    if (!ids.is_array()) throw UnreadableRecord("messageIds is not a list");
    for (const auto& id : ids) {
      if (!id.is_string()) throw UnreadableRecord("a message id is not a text");
      t.messageIds.push_back(id.get<std::string>());
    }
  }
  // Flags of another type are read as false, not as an error.
  if (j.contains("notTaken") && j.at("notTaken").is_boolean()) t.notTaken = j.at("notTaken").get<bool>();
  if (j.contains("acted") && j.at("acted").is_boolean()) t.acted = j.at("acted").get<bool>();
  if (j.contains("begun") && j.at("begun").is_boolean()) t.begun = j.at("begun").get<bool>();
  // Read strictly: a list left out would count its messages as answered.
  if (j.contains("unconfirmedSteers") && !j.at("unconfirmedSteers").is_null()) {
    const json& lines = j.at("unconfirmedSteers");
    if (!lines.is_array()) throw UnreadableRecord("unconfirmedSteers is not a list");
    for (const auto& line : lines) {
      if (!line.is_array()) throw UnreadableRecord("an unconfirmed steer is not a list");
      std::vector<std::string> ids;
      for (const auto& id : line) {
        if (!id.is_string()) throw UnreadableRecord("a message id is not a text");
        ids.push_back(id.get<std::string>());
      }
      t.unconfirmedSteers.push_back(std::move(ids));
    }
  }
  // Only a help to the settling: one that does not read is left out.
  if (const json* before = j.contains("finishedBefore") ? &j.at("finishedBefore") : nullptr;
      before && before->is_object() && before->contains("startId") && before->at("startId").is_string()) {
    EngineTurn::FinishedStart f;
    f.startId = before->at("startId").get<std::string>();
    // Here a non-text id or sessionId is skipped rather than thrown on.
    if (before->contains("messageIds") && before->at("messageIds").is_array())
      for (const auto& id : before->at("messageIds"))
        if (id.is_string()) f.messageIds.push_back(id.get<std::string>());
    if (before->contains("sessionId") && before->at("sessionId").is_string())
      f.sessionId = before->at("sessionId").get<std::string>();
    t.finishedBefore = std::move(f);
  }
  if (j.contains("outputOffset") && !j.at("outputOffset").is_null()) {
    // outputOffset and journalSeq must be unsigned integers, so a negative or fractional number
    // throws.
    if (!j.at("outputOffset").is_number_unsigned()) throw UnreadableRecord("outputOffset is not a byte count");
    t.outputOffset = j.at("outputOffset").get<std::uint64_t>();
  }
  if (j.contains("journalSeq") && !j.at("journalSeq").is_null()) {
    if (!j.at("journalSeq").is_number_unsigned()) throw UnreadableRecord("journalSeq is not a number");
    t.journalSeq = j.at("journalSeq").get<std::uint64_t>();
  }
  // The target is assigned only once every field has been read, so a throw leaves it unchanged.
  turn = std::move(t);
}

}  // namespace veltrane
