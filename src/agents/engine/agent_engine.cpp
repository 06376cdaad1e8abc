#include "agents/engine/agent_engine.h"

#include <utility>

#include "agents/engine/claude_driver.h"
#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_driver.h"
#include "agents/engine/codex_server.h"
#include "agents/engine/engine_state_file.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/awaitables.h"
#include "runtime/child_processes.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

// ---- making ----

std::shared_ptr<AgentEngine> AgentEngine::make() { return make(Dependencies{}); }

std::shared_ptr<AgentEngine> AgentEngine::make(Dependencies deps) {
  auto engine = std::shared_ptr<AgentEngine>(new AgentEngine(std::move(deps)));
  // The drivers' runs and tasks hold them weakly: they are shared, owned
  // by the engine alone.
  engine->codex_ =
      std::make_shared<CodexDriver>(*engine->book_, *engine->file_, engine->deps_.timings, engine->hooks(),
                                    engine->deps_.siteURL);
  engine->claudes_ = std::make_shared<ClaudeDriver>(
      *engine->book_, engine->deps_.timings, engine->tasks_, engine->hooks(),
      ClaudeDriver::Dependencies{engine->deps_.isStillWorking, engine->deps_.stopClaudeJob, engine->deps_.siteURL});
  return engine;
}

AgentEngine::AgentEngine(Dependencies deps)
    : deps_(std::move(deps)),
      file_(std::make_unique<EngineStateFile>(deps_.stateFile)),
      book_(std::make_unique<TurnBook>(deps_.makeReporter, [this] { save(); },
                                       [this] { return deps_.timings.wallNow(); })) {}

// Reporters are released, not finished: a turn still running goes on after
// a restart under the same run. The state file writes what is queued.
AgentEngine::~AgentEngine() = default;

EngineHooks AgentEngine::hooks() {
  // The parts are the engine's own and go with it: plain calls back.
  EngineHooks hooks{[this] { save(); }, [this] { saveSoon(); }, [this] { startTending(); },
                    [this] {
                      save();
                      return file_->written(true);
                    }};
  hooks.journal = file_->journal();
  if (hooks.journal) {
    hooks.journaled = [marks = journalMarks_](std::uint64_t seq) { marks->seen = std::max(marks->seen, seq); };
    hooks.unbegun = [marks = journalMarks_](std::uint64_t seq) {
      marks->seen = std::max(marks->seen, seq);
      marks->unbegun.insert(seq);
    };
  }
  return hooks;
}

void AgentEngine::setOnTurnEnded(TurnEnded handler) { book_->setOnTurnEnded(std::move(handler)); }

std::filesystem::path AgentEngine::stateFile() const { return file_->path(); }

CodexServer* AgentEngine::codex() const { return codex_->server(); }

SerialLane& AgentEngine::stateQueue() const { return file_->queue(); }

ClaudeStream* AgentEngine::claude(const std::string& chatKey) const { return claudes_->stream(chatKey); }

const std::map<std::string, std::shared_ptr<AgentLiveReporter>>& AgentEngine::reporters() const {
  return book_->reporters();
}

const std::map<std::string, AgentEngine::Turn>& AgentEngine::turns() const { return book_->turns(); }

std::optional<AgentEngine::Turn> AgentEngine::turn(const std::string& chatKey) const {
  auto found = book_->turns().find(chatKey);
  if (found == book_->turns().end()) return std::nullopt;
  return found->second;
}

bool AgentEngine::isRunning(const std::string& chatKey) const { return book_->isRunning(chatKey); }

bool AgentEngine::hasRunningTurn() const {
  // Until the state file is read, a turn from before the restart may run.
  if (restoring_) return true;
  return book_->anyRunning();
}

void AgentEngine::endTurn(const std::string& chatKey, bool failed) { book_->end(chatKey, failed); }

// ---- turns ----

namespace {

// Runs the request with `driver` once the restore is done; neither wait
// keeps the driver or the engine. `pending` is held for as long as the run
// lasts (its frame keeps it, on the main thread).
// `unrecordable` tells, once the restore is done, that the start's records
// cannot be put on disk now: then nothing is launched or asked.
template <class Driver>
Task<std::string> runAfterRestore(Task<void> restoring, std::weak_ptr<Driver> driver, TurnRequest request,
                                  [[maybe_unused]] std::shared_ptr<void> pending, std::function<bool()> unrecordable) {
  co_await restoring;
  auto held = driver.lock();
  if (!held) throw Cancelled();
  if (unrecordable()) throw AgentSessionStarter::Failure(AgentSessionStarter::Failure::Case::notRecorded);
  auto running = held->run(std::move(request));
  held.reset();
  co_return co_await running;
}

}  // namespace

std::shared_ptr<void> AgentEngine::journalPending(const TurnRequest& request) {
  if (!request.journalWake || !file_->journal()) return nullptr;
  // From the moment the wake side numbered the start (the same main-loop
  // turn) until its run ends, the file counts no start from it on: its
  // entry may be written at any point of the run, and its turn saved later.
  // A counted start lets the file count further once its run is over: a
  // save follows (a run that began no turn may save nothing else).
  struct Pending {
    Pending(std::shared_ptr<JournalMarks> m, std::uint64_t s, std::weak_ptr<AgentEngine> e)
        : marks(std::move(m)), seq(s), engine(std::move(e)) {
      marks->pending.insert(seq);
    }
    ~Pending() {
      if (auto found = marks->pending.find(seq); found != marks->pending.end()) marks->pending.erase(found);
      if (seq <= marks->seen)
        if (auto held = engine.lock()) held->saveSoon();
    }
    Pending(const Pending&) = delete;
    Pending& operator=(const Pending&) = delete;
    std::shared_ptr<JournalMarks> marks;
    std::uint64_t seq;
    std::weak_ptr<AgentEngine> engine;
  };
  return std::make_shared<Pending>(journalMarks_, request.startSeq, weak_from_this());
}

Task<std::string> AgentEngine::runCodex(TurnRequest request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto pending = journalPending(request);
  auto unrecordable = unrecordableNow(request);
  return runAfterRestore(restored(), std::weak_ptr<CodexDriver>(codex_), std::move(request), std::move(pending),
                         std::move(unrecordable));
}

Task<std::string> AgentEngine::runClaude(TurnRequest request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto pending = journalPending(request);
  auto unrecordable = unrecordableNow(request);
  return runAfterRestore(restored(), std::weak_ptr<ClaudeDriver>(claudes_), std::move(request), std::move(pending),
                         std::move(unrecordable));
}

std::function<bool()> AgentEngine::unrecordableNow(const TurnRequest& request) {
  // A start the journal may take needs no state file; any other waits for
  // agent-engine.json while its writes fail (a full disk): launching an
  // agent or making a thread for it would come to nothing.
  if (request.journalWake && file_->journal()) return [] { return false; };
  return [weak = weak_from_this()] {
    auto engine = weak.lock();
    return engine && engine->file_->failing();
  };
}

Task<bool> AgentEngine::steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  auto restoring = restored();
  co_await restoring;
  auto engine = weak.lock();
  if (!engine) throw Cancelled();
  auto found = engine->book_->turns().find(chatKey);
  if (found == engine->book_->turns().end() || found->second.phase != Phase::running) co_return false;
  switch (found->second.kind) {
    case AgentKind::claude: break;
    case AgentKind::codex: {
      auto steering = engine->codex_->steer(std::move(chatKey), std::move(text), std::move(messageIds));
      engine.reset();  // the steer holds its driver weakly
      co_return co_await steering;
    }
  }
  auto steering = engine->claudes_->steer(std::move(chatKey), std::move(text), std::move(messageIds));
  engine.reset();
  co_return co_await steering;
}

Task<AgentEngine::SettledStart> AgentEngine::settle(std::string chatKey, std::string startId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  auto restoring = restored();
  co_await restoring;
  auto engine = weak.lock();
  if (!engine) throw Cancelled();
  auto matches = [&](const std::optional<std::string>& id) { return startId.empty() || id == startId; };
  auto* turn = engine->book_->find(chatKey);
  // A later start replaced its record once it had finished.
  if (turn && !startId.empty() && turn->startId != startId && turn->finishedBefore &&
      turn->finishedBefore->startId == startId)
    co_return SettledStart{StartFate::taken, Phase::finished, turn->finishedBefore->messageIds,
                           turn->finishedBefore->sessionId};
  if (!turn || !matches(turn->startId)) co_return SettledStart{engine->fileUnreadable_ ? StartFate::unknowable : StartFate::none};
  // Found not taken already (at the restore, or by a settling a kill cut
  // short): so it stays until the messages are started anew.
  if (turn->notTaken) co_return SettledStart{StartFate::notTaken, Phase::failed, {}, {}};
  StartFate fate = StartFate::taken;
  // Only a turn read from the state file and still running needs a look;
  // one begun by this run is its run's to judge.
  if (turn->phase == Phase::running && engine->book_->isRestored(chatKey)) {
    StartSettling settling = StartSettling::taken;
    switch (turn->kind) {
      case AgentKind::claude: {
        auto judging = engine->claudes_->settle(chatKey);
        engine.reset();
        settling = co_await judging;
        break;
      }
      case AgentKind::codex: {
        auto judging = engine->codex_->settle(chatKey);
        engine.reset();
        settling = co_await judging;
        break;
      }
    }
    engine = weak.lock();
    if (!engine) throw Cancelled();
    switch (settling) {
      case StartSettling::taken: break;
      case StartSettling::unknown: fate = StartFate::unknown; break;
      case StartSettling::notTaken: co_return SettledStart{StartFate::notTaken, Phase::failed, {}, {}};
    }
    turn = engine->book_->find(chatKey);
    if (!turn || !matches(turn->startId)) co_return SettledStart{};
  }
  co_return SettledStart{fate, turn->phase, turn->messageIds, turn->sessionId};
}

// ---- the state file ----

void AgentEngine::save() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (restoring_) return;  // the restore saves when it is done
  EngineSavedState state;
  state.codex = codex_->saved();
  state.claudes = claudes_->saved();
  state.turns = book_->turns();
  state.startsJournaled = journalMarks_->through();
  auto& unbegun = journalMarks_->unbegun;
  unbegun.erase(unbegun.begin(), unbegun.upper_bound(state.startsJournaled));
  state.startsUnbegun.assign(unbegun.begin(), unbegun.end());
  file_->write(std::move(state));
  // Not while the engine goes (its parts may save as they go, after its
  // task scope): nothing would be left to try again.
  auto weak = weak_from_this();
  if (!weak.expired() && !std::exchange(retryingSaves_, true)) tasks_.spawn(retryFailedSaves(std::move(weak)));
}

Task<void> AgentEngine::retryFailedSaves(std::weak_ptr<AgentEngine> weak) {
  struct Done {
    std::weak_ptr<AgentEngine> weak;
    ~Done() {
      if (auto engine = weak.lock()) engine->retryingSaves_ = false;
    }
  } done{weak};
  for (;;) {
    Task<bool> writing;
    {
      auto engine = weak.lock();
      if (!engine) co_return;
      writing = engine->file_->written();
    }
    bool onDisk = co_await writing;
    std::chrono::milliseconds pause{};
    {
      auto engine = weak.lock();
      if (!engine) co_return;
      if (!engine->file_->unsaved()) co_return;
      if (onDisk) continue;  // a newer state came meanwhile
      pause = engine->deps_.timings.saveRetry;
    }
    // The failure was logged (once, until a write succeeds again); the
    // next write hands in the state as it is then.
    auto sleeping = sleepFor(pause);
    co_await sleeping;
    auto engine = weak.lock();
    if (!engine) co_return;
    engine->save();
  }
}

void AgentEngine::saveSoon() {
  if (saveScheduled_) return;
  saveScheduled_ = true;
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  postToMain([weak] {
    auto engine = weak.lock();
    if (!engine) return;
    engine->saveScheduled_ = false;
    engine->save();
  });
}

void AgentEngine::flushSaves() {
  VELTRANE_ASSERT_MAIN_THREAD();
  file_->flush();
}

void AgentEngine::restore() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (restored_) return;
  restored_ = true;
  restoring_ = true;
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  auto task = [](std::weak_ptr<AgentEngine> weak, SerialLane* queue,
                 std::function<EngineRestoring()> read) -> Task<void> {
    // The queue lives as long as the engine, and the job always runs.
    auto reading = runOn(*queue, std::move(read));
    auto restoring = co_await reading;
    auto engine = weak.lock();
    if (!engine) co_return;
    engine->finishRestore(std::move(restoring));
  };
  tasks_.spawn(task(weak, &file_->queue(), file_->restoreReading()));
}

Task<void> AgentEngine::restored() {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  for (;;) {
    auto engine = weak.lock();
    if (!engine) throw Cancelled();
    if (!engine->restoring_) co_return;
    auto waiting = awaitCallback<void>([weak](Resolver<void> r) {
      if (auto engine = weak.lock()) engine->restoreWaiters_.push_back(std::move(r));
    });
    engine.reset();
    co_await waiting;
  }
}

void AgentEngine::finishRestore(EngineRestoring restoring) {
  VELTRANE_ASSERT_MAIN_THREAD();
  EngineSavedState& file = restoring.file;
  for (auto& stray : restoring.strays) {
    log::info("Veltrane stopped an agent process it had started but not recorded (" +
              std::to_string(stray->saved().pid) + ").");
    stray->killDelay = deps_.timings.killDelay;
    stray->stop();
  }
  fileUnreadable_ = restoring.unreadable;
  journalMarks_->seen = std::max(journalMarks_->seen, restoring.journalSeen);
  journalMarks_->unbegun.insert(file.startsUnbegun.begin(), file.startsUnbegun.end());
  if (auto journal = file_->journal(); journal && restoring.fileRead) {
    journal->onDisk.store(restoring.journaledInFile);
    journal->fileOnDisk.store(true);
  }
  book_->take(file.turns);
  // A claude gone while the application was down: what it wrote decides.
  // A turn it answered ends as its result said; one it began and never
  // ended failed; one it never began was not taken, and its record goes.
  for (const auto& [key, backlog] : restoring.goneClaudes) {
    auto* turn = book_->find(key);
    if (!turn || turn->kind != AgentKind::claude || turn->phase != Phase::running) continue;
    // Kept with the record: the session claude began is one to resume.
    if (backlog.begun) book_->markBegun(key);
    // A steered line claude began a turn for (or one after it) reached it,
    // as a live claude's turn shows.
    if (backlog.linesLeft) book_->steersReached(key, *backlog.linesLeft);
    if (backlog.endedFailed) {
      book_->end(key, *backlog.endedFailed);
    } else if (backlog.begun) {
      book_->end(key, true);
    } else {
      book_->markNotTaken(key);
    }
  }
  // A Codex server gone while the application was down: a turn its output
  // ended ends so; the others end failed when they are reattached.
  for (const auto& [key, failed] : restoring.goneCodexEnds)
    if (book_->isRunning(key)) book_->end(key, failed);

  if (file.codex && restoring.codexPipe) {
    restoring.codexPipe->killDelay = deps_.timings.killDelay;
    codex_->adopt(CodexServer::make(std::move(restoring.codexPipe), *file.codex));
    // A server that is ours but stuck (it could not write its output, say)
    // must not be taken on again: runs wait until it has answered.
    if (file.codex->initialized) codex_->checkAnswers(true);
  }
  for (auto& [key, pipe] : restoring.claudePipes)
    claudes_->restore(key, std::move(pipe), file.claudes.at(key), book_->isRunning(key));
  book_->reattach([this](const std::string& key, const Turn& turn) {
    switch (turn.kind) {
      case AgentKind::claude: return claudes_->isAlive(key);
      case AgentKind::codex: break;
    }
    return codex_->isAlive();
  });
  restoring_ = false;
  auto waiters = std::move(restoreWaiters_);
  restoreWaiters_.clear();
  for (auto& waiter : waiters) waiter.resolve();
  save();
  startTending();
}

// ---- tending and stopping ----

void AgentEngine::startTending() {
  if (tending_ && !tending_.isCancelled()) return;
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  auto loop = [](std::weak_ptr<AgentEngine> weak, std::chrono::milliseconds every) -> Task<void> {
    for (;;) {
      co_await sleepFor(every);
      auto engine = weak.lock();
      if (!engine) co_return;
      if (!engine->tendingPass()) {
        engine->tending_ = {};
        co_return;
      }
    }
  };
  tending_ = tasks_.spawn(loop(weak, deps_.timings.tending));
}

bool AgentEngine::tendingPass() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto now = std::chrono::steady_clock::now();
  std::vector<std::string> gone;
  for (const auto& [key, turn] : book_->turns()) {
    if (turn.phase != Phase::running) continue;
    bool alive = false;
    switch (turn.kind) {
      case AgentKind::claude:
        if (claudes_->isAwaitingStart(key)) continue;
        alive = claudes_->isAlive(key);
        break;
      case AgentKind::codex: alive = codex_->isAlive(); break;
    }
    if (!alive) gone.push_back(key);
  }
  for (const auto& key : gone) book_->end(key, true);

  claudes_->tend(now);
  codex_->tend(now);
  book_->prune(deps_.timings.pruneAge);
  save();
  return codex_->server() || !claudes_->empty() || hasRunningTurn();
}

void AgentEngine::stopIdle() {
  VELTRANE_ASSERT_MAIN_THREAD();
  claudes_->stopIdle();
  if (!book_->anyRunning(AgentKind::codex)) codex_->stop();
  save();
}

void AgentEngine::stopAtQuit() {
  VELTRANE_ASSERT_MAIN_THREAD();
  AllowBlockingForQuit quitting;
  codex_->quit();
  // Runs that had not sent their line go with the quit: their records go
  // first, so that their agents count as idle and stop, and the next launch
  // finds no record of a start the agent never had.
  book_->dropUnsent();
  stopIdle();
  // A stop's SIGKILL would otherwise die with this process: the stopped
  // agents get at most killDelay to end, then what is left of them is killed.
  ChildProcesses::finishPendingStopsBeforeQuit(deps_.timings.killDelay);
  tasks_.cancelAll();
  tending_ = {};
  // A launch or a write that hangs on the queue must not hold up the quit;
  // the file keeps its last whole state then.
  if (!file_->flushWithin(deps_.timings.quitFlush))
    log::error("Veltrane quit before agent-engine.json was written: the engine's queue was still busy after " +
               std::to_string(deps_.timings.quitFlush.count()) + " ms.");
}

void AgentEngine::stopIdleClaude(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!claudes_->stream(chatKey) || isRunning(chatKey)) return;
  claudes_->stop(chatKey);
}

}  // namespace veltrane
