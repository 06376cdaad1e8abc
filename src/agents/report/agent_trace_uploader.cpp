/*
 * Keeps a list of agent runs, reads each run's session log in the background and uploads one trace
 * per posted message to the server. `load` reads agent-traces.json on the serial queue, and
 * `takeLoaded` merges it on the main thread with any runs recorded in the meantime. After that a
 * loop runs every `readEvery`: `tick` reads the due logs, `takeReads` queues new posts and drops
 * finished runs, and `flush` sends the posts one at a time through `postTask` and `finish`. Sent
 * message ids are kept so that no message is uploaded twice. Every change is saved as a snapshot
 * written atomically on the queue.
 */
#include "agents/report/agent_trace_uploader.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::system_clock;

// Turns fractional seconds into a Date offset; for example, later(now, 0.5) is half a second after
// now.
Date later(Date from, double seconds) {
  return from + std::chrono::duration_cast<Date::duration>(std::chrono::duration<double>(seconds));
}

// Builds the same key form that `AgentTraceSources::chatSessionId` expects: the kind's string,
// "|", then the thread key.
std::string chatKey(AgentKind kind, const std::string& threadKey) {
  return std::string(toString(kind)) + "|" + threadKey;
}

// On the uploader's queue: the file's folder (the application's, private)
// and the logs folder beside the file.
void makeLogsFolder(const fs::path& file) {
  // Uses mode 0700, so only the owning user can open these folders.
  makeFolders(file.parent_path(), 0700);
  makeFolders(file.parent_path() / "AgentLogs", 0700);
}

}  // namespace

// Dates are stored as reference seconds, and "until" is left out while a run is still open.
json AgentTraceUploader::Saved::toJSON() const {
  json list = json::array();
  for (const auto& run : runs) {
    json object{{"id", run.id},
                {"kind", toString(run.kind)},
                {"threadKey", run.threadKey},
                {"workerId", run.workerId},
                {"folder", run.folder},
                {"began", toReferenceSeconds(run.began)}};
    if (run.until) object["until"] = toReferenceSeconds(*run.until);
    list.push_back(std::move(object));
  }
  return json{{"runs", std::move(list)}, {"sent", sent}};
}

// Any malformed run or sent id rejects the whole file, and readSaved then moves the file aside
// instead of half-loading it. A missing or null "until" means the run is open.
std::optional<AgentTraceUploader::Saved> AgentTraceUploader::Saved::fromJSON(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto runs = value.find("runs");
  auto sent = value.find("sent");
  if (runs == value.end() || !runs->is_array() || sent == value.end() || !sent->is_array()) return std::nullopt;
  Saved saved;
  for (const auto& object : *runs) {
    if (!object.is_object()) return std::nullopt;
    Run run;
    // Reads the four required string fields through pointers into `run`.
    for (auto [key, field] : {std::pair{"id", &run.id}, {"threadKey", &run.threadKey}, {"workerId", &run.workerId},
                              {"folder", &run.folder}}) {
      auto it = object.find(key);
      if (it == object.end() || !it->is_string()) return std::nullopt;
      *field = it->get<std::string>();
    }
    auto kind = object.find("kind");
    if (kind == object.end() || !kind->is_string()) return std::nullopt;
    auto parsedKind = agentKindFromString(kind->get<std::string>());
    if (!parsedKind) return std::nullopt;
    run.kind = *parsedKind;
    auto began = object.find("began");
    if (began == object.end() || !began->is_number()) return std::nullopt;
    run.began = fromReferenceSeconds(began->get<double>());
    auto until = object.find("until");
    if (until != object.end() && !until->is_null()) {
      if (!until->is_number()) return std::nullopt;
      run.until = fromReferenceSeconds(until->get<double>());
    }
    saved.runs.push_back(std::move(run));
  }
  for (const auto& id : *sent) {
    if (!id.is_string()) return std::nullopt;
    saved.sent.push_back(id.get<std::string>());
  }
  return saved;
}

// Calls `new` directly because the constructor is private, which `std::make_shared` cannot reach.
std::shared_ptr<AgentTraceUploader> AgentTraceUploader::make(Dependencies deps) {
  return std::shared_ptr<AgentTraceUploader>(new AgentTraceUploader(std::move(deps)));
}

fs::path AgentTraceUploader::defaultFile() { return appSupportFolderPath() / "agent-traces.json"; }

// `workspaces_` is created here and shared with the live reporters through `workspaces()`.
AgentTraceUploader::AgentTraceUploader(Dependencies deps)
    : deps_(std::move(deps)),
      file_(deps_.file.empty() ? defaultFile() : deps_.file),
      workspaces_(std::make_shared<WorkerWorkspaces>(deps_.sources, deps_.tools)) {}

AgentTraceUploader::~AgentTraceUploader() { VELTRANE_ASSERT_MAIN_THREAD(); }

Task<std::optional<std::string>> AgentTraceUploader::workspaceId(AgentKind kind, std::string workerId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Copies the pointer so the workspaces stay alive across the await even if the uploader goes.
  auto workspaces = workspaces_;
  co_return co_await workspaces->workspaceId(kind, std::move(workerId));
}

void AgentTraceUploader::load() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (loadStarted_) return;
  loadStarted_ = true;
  // The queued job and the main thread share `loading_`; the job fills it and sets `done` before
  // it posts `takeLoaded`.
  loading_ = std::make_shared<Loaded>();
  // Queued at once, ahead of any write, so `waitForSaves` finds it.
  queue_.async([file = file_, loaded = loading_, weak = weak_from_this()] {
    Loaded read = readSaved(file);
    read.done = true;
    *loaded = std::move(read);
    // Uses a weak reference, so an uploader that is gone by then just drops what was read.
    postToMain([weak] {
      if (auto self = weak.lock()) self->takeLoaded();
    });
  });
}

// Runs on the uploader's queue. A file this version cannot read may still
// matter to a person or to a later version: it moves aside instead of being
// written over.
AgentTraceUploader::Loaded AgentTraceUploader::readSaved(const fs::path& file) {
  // A missing file returns with neither saved data nor a note, which counts as an empty start. A
  // file that can't be read or parsed goes on to be moved aside.
  Loaded loaded;
  makeLogsFolder(file);
  removeStaleTemporaries(file);
  ReadFailure why = ReadFailure::missing;
  std::string problem;  // why it could not be read at all
  if (auto bytes = readFile(file, kReadFileLimit, &why)) {
    // Parses without exceptions; a syntax error gives a discarded value and leaves `saved` empty.
    auto parsed = json::parse(*bytes, nullptr, false);
    if (!parsed.is_discarded()) loaded.saved = Saved::fromJSON(parsed);
  } else if (why == ReadFailure::missing) {
    return loaded;
  } else {
    problem = " (" + describeReadFailure(why) + ")";
  }
  if (loaded.saved) return loaded;
  auto aside = moveAsideUnreadable(file, "agent-traces");
  if (!aside)
    loaded.note = "Veltrane could not read " + file.string() + problem + " nor move it aside: " + std::strerror(errno);
  else
    loaded.note = "Veltrane could not read " + file.string() + problem + " and kept it as " + aside->string();
  return loaded;
}

// Merges what the file held under what was recorded meanwhile, once.
void AgentTraceUploader::takeLoaded() {
  // Both the posted callback and `waitForSaves` can get here, so this guard makes the merge happen
  // once, and only after the read is done.
  if (loaded_ || !loading_ || !loading_->done) return;
  loaded_ = true;
  Loaded loaded = std::move(*loading_);
  loading_.reset();
  if (!loaded.note.empty()) log::error(loaded.note);
  if (loaded.saved) {
    // The file's runs come first. Each run recorded meanwhile closes any open run of the same kind
    // and thread key at its own start, then is appended.
    auto recorded = std::move(runs_);
    runs_ = std::move(loaded.saved->runs);
    for (auto& run : recorded) {
      for (auto& old : runs_)
        if (old.kind == run.kind && old.threadKey == run.threadKey && !old.until) old.until = run.began;
      runs_.push_back(std::move(run));
    }
    // Sent ids go in file order first, then the ids marked since. The set drops duplicates and
    // keeps the first place each id was seen, before the oldest are trimmed.
    auto sentSince = std::move(sentOrder_);
    sentOrder_.clear();
    sent_.clear();
    for (auto& id : loaded.saved->sent)
      if (sent_.insert(id).second) sentOrder_.push_back(std::move(id));
    for (auto& id : sentSince)
      if (sent_.insert(id).second) sentOrder_.push_back(std::move(id));
    trimSent();
  }
  // A save that was asked for before the read finished now writes the merged state.
  if (savePending_) {
    savePending_ = false;
    save();
  }
  startLoop();
}

void AgentTraceUploader::record(AgentKind kind, const std::string& threadKey, const std::string& workerId,
                                const std::string& folder, Date began) {
  VELTRANE_ASSERT_MAIN_THREAD();
  load();
  // A new session closes the chat's open runs at its start time. `load` above makes sure the first
  // record also starts the file read.
  for (auto& run : runs_)
    if (run.kind == kind && run.threadKey == threadKey && !run.until) run.until = began;
  runs_.push_back(Run{randomUUID(), kind, threadKey, workerId, folder, began, std::nullopt});
  save();
  startLoop();
}

void AgentTraceUploader::startLoop() {
  // At most one loop runs, and only once the file is taken in and there is something to read or
  // send.
  if (loop_ || !loaded_ || (runs_.empty() && uploads_.empty())) return;
  loop_ = tasks_.spawn(loopTask(weak_from_this()));
}

Task<void> AgentTraceUploader::loopTask(std::weak_ptr<AgentTraceUploader> weak) {
  for (;;) {
    std::chrono::milliseconds pause;
    {
      auto self = weak.lock();
      if (!self) co_return;
      if (self->runs_.empty() && self->uploads_.empty()) {
        // Clears the handle when no work is left, so a later `startLoop` can spawn the loop again.
        self->loop_ = {};
        co_return;
      }
    }
    co_await tick(weak);
    {
      auto self = weak.lock();
      if (!self) co_return;
      self->flush();
      pause = self->deps_.timings.readEvery;
    }
    try {
      co_await sleepFor(pause);
    } catch (const Cancelled&) {
      co_return;  // the uploader is going away
    }
  }
}

// Holds the uploader only between its waits, not while the logs are read.
Task<void> AgentTraceUploader::tick(std::weak_ptr<AgentTraceUploader> weak) {
  Reads reads;
  if (auto self = weak.lock())
    reads = self->dueReads();
  else
    co_return;
  // Reads the logs off the main thread while no strong reference to the uploader is held.
  auto reading = TraceFile::read(reads.files);
  auto results = co_await reading;
  if (auto self = weak.lock()) self->takeReads(reads.runs, std::move(results));
}

AgentTraceUploader::Reads AgentTraceUploader::dueReads() {
  const Date now = Clock::now();
  const auto& timings = deps_.timings;
  const auto& sources = *deps_.sources;
  Reads reads;
  auto runs = runs_;
  for (const auto& run : runs) {
    // Trace files are kept per run id across ticks, so each one resumes where it stopped; finished
    // ones are skipped.
    auto& file = files_[run.id];
    if (!file) file = std::make_shared<TraceFile>(run.kind, run.began, run.folder);
    if (file->finished) continue;
    file->until = run.until;
    if (!file->sessionId) file->sessionId = sources.chatSessionId(chatKey(run.kind, run.threadKey));
    // A run is over once it is closed, its kind is no longer listening, or it has run `longestRun`
    // seconds (604800 by default, seven days).
    bool over = run.until || !sources.isListening(run.kind) || secondsBetween(run.began, now) >= timings.longestRun;
    std::optional<TracedSessionPhase> phase;
    if (!over) {
      phase = sources.sessionPhase(run.kind, run.threadKey);
      // When the model has no session for the chat, the run counts as over.
      over = !phase;
    }
    // `quietSince` resets while the session is running and records when it first stopped. `quiet`
    // turns true `readAfterEnd` seconds later (20 by default).
    if (phase == TracedSessionPhase::running)
      file->quietSince.reset();
    else if (!file->quietSince)
      file->quietSince = now;
    bool quiet = file->quietSince && secondsBetween(*file->quietSince, now) >= timings.readAfterEnd;
    // A session that is waiting for you and quiet is read at most every `readWaitingEvery` seconds
    // (60).
    if (phase == TracedSessionPhase::waitingForYou && quiet &&
        secondsBetween(file->lastRead, now) < timings.readWaitingEvery)
      continue;
    file->lastRead = now;
    // This read is the last one for the file; the next tick skips it. For example, a session seen
    // finished at t is last read at t+20 or later.
    if (quiet && (over || phase == TracedSessionPhase::finished || phase == TracedSessionPhase::failed))
      file->finished = true;
    // Secrets are refreshed on every read, so a changed worker key is hidden too.
    file->secrets.clear();
    if (auto key = sources.workerKey(run.kind)) file->secrets.push_back(*key);
    reads.files.push_back(file);
    reads.runs.push_back(run);
  }
  return reads;
}

void AgentTraceUploader::takeReads(const std::vector<Run>& readRuns,
                                   std::vector<std::vector<TraceFile::Post>> results) {
  // The results line up by index with the runs that `dueReads` returned.
  for (size_t i = 0; i < readRuns.size() && i < results.size(); ++i) {
    const auto& run = readRuns[i];
    for (auto& post : results[i]) {
      bool queued = std::any_of(uploads_.begin(), uploads_.end(),
                                [&](const Upload& u) { return u.post.messageId == post.messageId; });
      // Posts that were already sent or are already queued are skipped, so rereading a log does
      // not duplicate uploads.
      if (sent_.count(post.messageId) || queued) continue;
      uploads_.push_back(Upload{run.id, run.kind, run.workerId, std::move(post), Clock::now(), 0, Date{}});
    }
  }
  // A run is dropped once its file has finished and it has no uploads left; the shorter list is
  // then saved.
  auto done = [&](const Run& run) {
    auto file = files_.find(run.id);
    return file != files_.end() && file->second->finished &&
           std::none_of(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.runId == run.id; });
  };
  std::vector<std::string> gone;
  for (const auto& run : runs_)
    if (done(run)) gone.push_back(run.id);
  if (!gone.empty()) {
    std::erase_if(runs_, [&](const Run& run) { return std::count(gone.begin(), gone.end(), run.id) > 0; });
    for (const auto& id : gone) files_.erase(id);
    save();
  }
}

void AgentTraceUploader::flush() {
  const Date now = Clock::now();
  const auto& timings = deps_.timings;
  // A post with no answer after `answerWithin` seconds counts as one failed try, which frees the
  // queue for the next post.
  if (sending_ && secondsBetween(sending_->second, now) > timings.answerWithin)
    finish(sending_->first, PostOutcome{PostOutcome::Kind::failed, "no answer"}, false);
  if (sending_) return;
  auto queue = uploads_;
  // Iterates over a copy because `finish` erases from `uploads_`. Uploads queued longer than
  // `waitForSiteAtMost` (21600 s, six hours) are given up, without the recursive flush.
  for (const auto& upload : queue)
    if (secondsBetween(upload.queuedAt, now) > timings.waitForSiteAtMost)
      finish(upload.post.messageId, PostOutcome{PostOutcome::Kind::failed, "the site stayed away"}, true);
  if (sending_) return;
  // Nothing is posted until the signed-in page is loaded.
  if (!deps_.pageReady || !deps_.pageReady()) return;
  // Takes the first due upload in queue order. `sending_` keeps one post in flight and records
  // when it began.
  auto due = std::find_if(uploads_.begin(), uploads_.end(), [&](const Upload& u) { return u.nextTry <= now; });
  if (due == uploads_.end()) return;
  sending_ = std::pair{due->post.messageId, now};
  tasks_.spawn(postTask(weak_from_this(), *due));
}

// Holds the uploader only between its waits: an uploader that goes stops
// its chain of post, finish and the next post.
Task<void> AgentTraceUploader::postTask(std::weak_ptr<AgentTraceUploader> weak, Upload upload) {
  std::shared_ptr<WorkerWorkspaces> workspaces;
  std::shared_ptr<SiteRequests> site;
  if (auto self = weak.lock()) {
    workspaces = self->workspaces_;
    site = self->deps_.site;
  } else {
    co_return;
  }
  auto workspaceId = co_await workspaces->workspaceId(upload.kind, upload.workerId);
  // Checks for cancellation again, because the workspace lookup may have waited a long time.
  co_await checkCancellation();
  std::string path =
      "/api/connected-agents/" + upload.workerId + "/messages/" + upload.post.messageId + "/trace";
  json body{{"events", upload.post.events}, {"durationMs", upload.post.durationMs}};
  PostOutcome outcome;
  try {
    if (!site) throw std::runtime_error("no in-page client");
    // PUTs the events and their duration to the server, under the worker's workspace when there is
    // one.
    auto reply = co_await site->request("PUT", path, std::move(body), workspaceId);
    if (reply.status >= 200 && reply.status <= 299)
      outcome = PostOutcome{PostOutcome::Kind::sent, ""};
    else
      outcome = PostOutcome{PostOutcome::Kind::failed, "status " + std::to_string(reply.status)};
  } catch (const SiteRequestError& e) {
    // "Not ready" or "not signed in" means try again after `notNowDelay`, and this does not use up
    // a try.
    bool later = e.failure == SiteFailure::notReady || e.failure == SiteFailure::notSignedIn;
    outcome = later ? PostOutcome{PostOutcome::Kind::notNow, ""} : PostOutcome{PostOutcome::Kind::failed, "no answer"};
  } catch (const Cancelled&) {
    // Rethrows cancellation so a task being torn down ends without calling `finish`.
    throw;
  } catch (const std::exception& e) {
    outcome = PostOutcome{PostOutcome::Kind::failed, std::string("no answer (") + e.what() + ")"};
  }
  // `finish` calls `flush`, which starts the next post and so continues the chain.
  if (auto self = weak.lock()) self->finish(upload.post.messageId, outcome, false);
}

void AgentTraceUploader::finish(const std::string& messageId, const PostOutcome& outcome, bool giveUp) {
  // Clears `sending_` only when this message is the one in flight.
  if (sending_ && sending_->first == messageId) sending_.reset();
  auto upload = std::find_if(uploads_.begin(), uploads_.end(),
                             [&](const Upload& u) { return u.post.messageId == messageId; });
  if (upload == uploads_.end()) return;
  const Date now = Clock::now();
  switch (outcome.kind) {
    case PostOutcome::Kind::sent:
      uploads_.erase(upload);
      markSent(messageId);
      break;
    case PostOutcome::Kind::notNow:
      upload->nextTry = later(now, deps_.timings.notNowDelay);
      break;
    case PostOutcome::Kind::failed:
      upload->tries += 1;
      // A post that was given up is still marked sent, so it is never queued again.
      if (giveUp || upload->tries >= kTriesPerPost) {
        log::error("Veltrane could not save a worker's thinking on message " + messageId + ": " + outcome.message);
        uploads_.erase(upload);
        markSent(messageId);
      } else {
        // Waits firstRetry × 3^(tries−1) before retrying: 15, 45 and then 135 seconds by default,
        // and the fourth failure gives up.
        upload->nextTry = later(now, deps_.timings.firstRetry * std::pow(3.0, upload->tries - 1));
      }
      break;
  }
  // Skipped when giving up, because `flush` is the caller in that case and would otherwise
  // re-enter itself.
  if (!giveUp) flush();
}

void AgentTraceUploader::markSent(const std::string& messageId) {
  if (sent_.insert(messageId).second) sentOrder_.push_back(messageId);
  trimSent();
  save();
}

void AgentTraceUploader::trimSent() {
  if (sentOrder_.size() <= kSentKept) return;
  // Drops the oldest ids; for example, with 2003 kept, the first 3 leave both the set and the
  // order.
  auto drop = sentOrder_.size() - kSentKept;
  for (size_t i = 0; i < drop; ++i) sent_.erase(sentOrder_[i]);
  sentOrder_.erase(sentOrder_.begin(), sentOrder_.begin() + static_cast<long>(drop));
}

void AgentTraceUploader::save() {
  // Written over the file only once its content has been taken in.
  if (!loaded_) {
    savePending_ = true;
    return;
  }
  // The snapshot is a copy, so the queued write never touches main-thread state.
  Saved snapshot{runs_, sentOrder_};
  auto path = file_;
  queue_.async([snapshot = std::move(snapshot), path, failing = saveFailing_] {
    makeLogsFolder(path);
    // A failed write is tried again with the next save; it is logged once,
    // until a save succeeds again.
    std::string error;
    // Writes with mode 0600, and replaces invalid UTF-8 rather than failing the dump.
    if (writeFileAtomically(path, snapshot.toJSON().dump(-1, ' ', false, json::error_handler_t::replace), 0600,
                            &error)) {
      if (failing->exchange(false)) log::info("Veltrane could save " + path.filename().string() + " again.");
    } else if (!failing->exchange(true)) {
      log::error("Veltrane could not save " + path.filename().string() + " (" + error + ").");
    }
  });
}

void AgentTraceUploader::waitForSaves() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Waits for the queued read and writes. If the read is done but its posted callback hasn't run
  // yet, the result is taken in now and the save that follows is drained too.
  queue_.drain();
  if (!loaded_ && loading_ && loading_->done) {
    takeLoaded();
    queue_.drain();
  }
}

}  // namespace veltrane
