#include "agents/engine/codex_driver.h"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <utility>

#include "agents/engine/agent_launch.h"
#include "agents/engine/codex_items.h"
#include "agents/engine/engine_state_file.h"
#include "agents/engine/engine_support.h"
#include "agents/report/trace_text.h"
#include "agents/tools/local/agent_config.h"
#include "agents/tools/rules/agent_kind_rules.h"
#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"
#include "runtime/text_cut.h"

namespace veltrane {

using nlohmann::json;
using Failure = AgentSessionStarter::Failure;
using engine::memberOr;
using engine::textAt;
using engine::throwIfGone;
using Phase = EngineTurn::Phase;

CodexDriver::CodexDriver(TurnBook& book, EngineStateFile& file, const EngineTimings& timings, EngineHooks hooks,
                         Url site)
    : book_(book),
      file_(file),
      timings_(timings),
      hooks_(std::move(hooks)),
      site_(std::move(site)),
      journal_(std::make_unique<SerialLane>(lanePool(), "ai.veltrane.agent-journal.codex",
                                            SerialLane::AtEnd::leaveQueued)) {}

CodexDriver::~CodexDriver() = default;

std::optional<CodexServer::Saved> CodexDriver::saved() const {
  if (!server_) return std::nullopt;
  auto saved = server_->saved();
  saved.pipe = server_->pipe().snapshot();
  return saved;
}

void CodexDriver::adopt(std::shared_ptr<CodexServer> server) {
  VELTRANE_ASSERT_MAIN_THREAD();
  server_ = server;
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  server->setOnNotification([weak](const std::string& method, const json& params) {
    if (auto driver = weak.lock()) driver->handleNotification(method, params);
  });
  std::weak_ptr<CodexServer> weakServer = server;
  server->setOnStalled([weak, weakServer](const CodexServer::Failure& failure) {
    auto driver = weak.lock();
    auto server = weakServer.lock();
    if (driver && server) driver->serverStalled(server, failure);
  });
  server->attach();
}

void CodexDriver::checkAnswers(bool holdRuns) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!server_ || checkingAnswers_ || startup_) return;
  checkingAnswers_ = true;
  std::shared_ptr<Startup> startup;
  if (holdRuns) {
    startup = std::make_shared<Startup>();
    startup->server = server_;
    startup_ = startup;
  }
  auto task = [](std::weak_ptr<CodexDriver> weak, std::shared_ptr<CodexServer> server,
                 std::shared_ptr<Startup> startup, std::chrono::milliseconds limit) -> Task<void> {
    // A time-out reaches serverStalled, which decides what becomes of the server.
    auto asking = server->answers(limit);
    co_await asking;
    auto driver = weak.lock();
    if (!driver) co_return;
    driver->checkingAnswers_ = false;
    if (startup) driver->release(startup);
  };
  tasks_.spawn(task(weak_from_this(), server_, std::move(startup), timings_.request));
}

void CodexDriver::serverStalled(const std::shared_ptr<CodexServer>& server, const CodexServer::Failure& failure) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (server_ != server) return;
  auto pipe = server->pipe().saved();
  // Stopped now, or seen stopped by a tending pass while the request waited
  // (continued just before the limit passed, it had no time to answer).
  bool wasStopped = lastSeenStopped_ && std::chrono::steady_clock::now() - *lastSeenStopped_ < timings_.request;
  if (wasStopped || processIsStopped(pipe.pid)) {
    // Stopped by someone (a debugger, a job control signal): it goes on
    // where it was once continued, turns and all.
    if (std::exchange(toldStoppedPid_, pipe.pid) != pipe.pid)
      log::info("Codex did not answer in time, and its process (" + std::to_string(pipe.pid) +
                ") is stopped; Veltrane waits for it to go on. " + failure.message());
    return;
  }
  std::string text = "Veltrane stopped the Codex server (process " + std::to_string(pipe.pid) +
                     ") because it stopped answering; the next message starts a new one. " + failure.message();
  // Whether its disk is full is read off the main loop; the line is logged there.
  std::string folder = std::filesystem::path(pipe.output).parent_path().string();
  file_.queue().async([text, folder] { log::error(text + fullDiskNote(folder)); });
  stalledOut_ = server;
  stop();
}

void CodexDriver::stop() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!server_) return;
  auto server = std::move(server_);
  server_.reset();
  server->stop();
  std::vector<std::string> running;
  for (const auto& [key, turn] : book_.turns())
    if (turn.kind == AgentKind::codex && turn.phase == Phase::running) running.push_back(key);
  for (const auto& key : running) book_.end(key, true);
  hooks_.save();
}

void CodexDriver::tend(std::chrono::steady_clock::time_point now) {
  VELTRANE_ASSERT_MAIN_THREAD();
  for (auto it = unknownSince_.begin(); it != unknownSince_.end();) {
    auto* turn = book_.find(it->first);
    if (!turn || turn->phase != Phase::running || turn->codexTurnId) {
      it = unknownSince_.erase(it);
      continue;
    }
    if (now - it->second < timings_.request) {
      ++it;
      continue;
    }
    std::string key = it->first;
    it = unknownSince_.erase(it);
    log::info("Codex showed nothing of a turn asked for before Veltrane restarted within " +
              limitText(timings_.request) + "; it ends as failed.");
    book_.end(key, true);
  }
  if (!server_) return;
  if (processIsStopped(server_->pipe().saved().pid)) lastSeenStopped_ = std::chrono::steady_clock::now();
  if (!server_->isAlive())
    stop();
  else if (!book_.anyRunning(AgentKind::codex) && now - server_->lastUsed() >= timings_.codexIdle)
    stop();
  else if (book_.anyRunning(AgentKind::codex) &&
           std::chrono::steady_clock::now() - server_->lastLineAt() >= timings_.request)
    // Quiet for a whole request limit during a turn: a server that cannot
    // write its output any more would hold the turn for ever.
    checkAnswers(false);
}

void CodexDriver::release(const std::shared_ptr<Startup>& startup) {
  if (startup_ == startup) startup_.reset();
  for (auto& waiter : startup->waiters) waiter.resolve();
  startup->waiters.clear();
}

Task<std::shared_ptr<CodexServer>> CodexDriver::ensureServer(TurnRequest request) {
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto print = keyPrint(request.identity.key);
  // A server whose handshake is under way is waited for, then judged.
  while (auto startup = startup_) {
    if (startup->server != server_) {
      startup_.reset();
      break;
    }
    auto waiting = awaitCallback<void>([startup](Resolver<void> r) { startup->waiters.push_back(std::move(r)); });
    co_await waiting;
    throwIfGone(weak);
  }
  if (server_) {
    if (server_->isAlive()) {
      bool sameKey = server_->saved().keyPrint == print;
      // A server that never finished its handshake cannot be trusted with a turn.
      if ((sameKey && server_->saved().initialized) || book_.anyRunning(AgentKind::codex)) co_return server_;
    }
    stop();
  }
  // Nothing is launched at quit: a server started now would outlive it.
  if (quitting_) throw Cancelled();
  // Announced before the launch, which waits on the queue: a second run
  // meanwhile waits for this server instead of starting one of its own.
  auto startup = std::make_shared<Startup>();
  startup_ = startup;
  std::shared_ptr<ProcessPipe> pipe;
  {
    auto launching = runOn(file_.queue(), [site = site_, path = request.agentPath] {
      return engine::LaunchedPipe::of(CodexServer::startProcess(site, path));
    });
    std::shared_ptr<engine::LaunchedPipe> launched;
    std::exception_ptr failed;
    try {
      launched = co_await launching;
    } catch (...) {
      failed = std::current_exception();  // handed on below, once the waiters are released
    }
    if (weak.expired()) {
      for (auto& waiter : startup->waiters) waiter.resolve();
      throw Cancelled();
    }
    if (failed) {
      release(startup);
      std::rethrow_exception(failed);
    }
    if (quitting_) {
      // The quit came while it was launched: left unclaimed, it is stopped.
      release(startup);
      throw Cancelled();
    }
    pipe = launched->claim();
  }
  if (!pipe) {
    release(startup);
    throw Failure(Failure::Case::didNotStart, "Codex could not be started: its pipe files in AgentLogs or its "
                                              "process could not be made.");
  }
  CodexServer::Saved fresh;
  fresh.pipe = pipe->saved();
  fresh.keyPrint = print;
  auto server = CodexServer::make(std::move(pipe), std::move(fresh));
  server->pipe().killDelay = timings_.killDelay;
  startup->server = server;
  adopt(server);
  // Recorded before it can do anything: a kill during the handshake must
  // not leave a server that no later launch knows about.
  hooks_.save();
  // The name is the client's identifier, which the other side may parse; the title is only shown.
  json params = {
      {"clientInfo", {{"name", "veltrane-mac"}, {"title", "Veltrane for Linux"}, {"version", appVersion()}}}};
  std::optional<std::string> refusal;
  try {
    auto answer = server->request("initialize", std::move(params), timings_.request);
    co_await answer;
  } catch (const Cancelled&) {
    if (!weak.expired()) {
      // Nobody takes on a server whose handshake was given up: left alone
      // it would run until it had been idle for long, and on past a quit.
      if (server_ == server) stop();
      release(startup);
    }
    throw;
  } catch (const std::exception& error) {
    refusal = error.what();
  }
  throwIfGone(weak);
  if (refusal) {
    log::error("Veltrane could not start a Codex server: its handshake failed (" + *refusal + ").");
    if (server_ == server) stop();
    release(startup);
    throw Failure(Failure::Case::didNotStart, "Codex's handshake failed: " + *refusal);
  }
  // Written before any thread request; whether it went is not looked at.
  auto initialized = server->notify("initialized", json::object());
  co_await initialized;
  throwIfGone(weak);
  server->saved().initialized = true;
  hooks_.save();
  release(startup);
  co_return server;
}

Task<std::string> CodexDriver::run(TurnRequest request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto attempt = std::make_shared<Attempt>();
  std::exception_ptr failed;
  try {
    auto starting = startTurn(request, attempt);
    co_return co_await starting;
  } catch (const CodexServer::Failure& failure) {
    // A request that never reached a turn, on a server the stall handling
    // stopped meanwhile (its own thread/start, or one it waited behind):
    // nothing of it can be answered, so the next server gets it, once. A
    // server stopped as idle or at quit hands nothing on, stalled or not.
    auto self = weak.lock();
    if (!self || self->quitting_ || failure.which() != CodexServer::Failure::Case::gone || !attempt->server ||
        attempt->turnAsked || attempt->server != self->stalledOut_.lock() || self->server_ == attempt->server)
      failed = std::current_exception();
  } catch (...) {
    failed = std::current_exception();
  }
  // Its entry says the turn runs; whatever comes next (a retry as a new
  // session, or on the next server) is recorded through the state files.
  if (attempt->early) {
    try {
      auto counting = countUnbegun(weak, attempt->early, request.chatKey, request.startId);
      co_await counting;
    } catch (...) {
      // Given up (the quit): the relaunch settles the entry's start.
    }
  }
  if (failed) std::rethrow_exception(failed);
  log::info("Codex stopped answering before it took a turn; the message goes to the next Codex server.");
  // Its entry was written for the first server: the second try takes the
  // state files' way.
  request.journalWake.reset();
  auto retrying = startTurn(std::move(request), std::make_shared<Attempt>());
  co_return co_await retrying;
}

struct CodexDriver::EarlyEntry {
  std::shared_ptr<StartJournalTarget> journal;
  std::uint64_t seq = 0;
  // Written on the driver's journal lane while thread/start or thread/resume
  // is under way; the thread a new one makes is named by the id of that
  // request (a relaunch finds its answer in the server's output).
  json entry;
  std::string clientMessageId;
  std::atomic<bool> written{false};
  // Whether the write is over, and the run that waits for it: the lane
  // wakes it directly.
  std::mutex mutex;
  bool done = false;
  std::optional<Resolver<void>> waiter;

  // On the lane.
  void write() {
    written = journal->write(seq, entry);
    std::optional<Resolver<void>> waiting;
    {
      std::lock_guard lock(mutex);
      done = true;
      waiting.swap(waiter);
    }
    if (waiting) waiting->resolve();
  }
  bool isOver() {
    std::lock_guard lock(mutex);
    return done;
  }
  // Ends once the write is over (a hop through the main loop: ask isOver first).
  CallbackAwaiter<void> over(const std::shared_ptr<EarlyEntry>& self) {
    return awaitCallback<void>([self](Resolver<void> r) {
      {
        std::lock_guard lock(self->mutex);
        if (!self->done) {
          self->waiter.emplace(std::move(r));
          return;
        }
      }
      r.resolve();
    });
  }
};

Task<void> CodexDriver::countUnbegun(std::weak_ptr<CodexDriver> weak, std::shared_ptr<EarlyEntry> early,
                                      std::string chatKey, std::string startId) {
  if (!early->isOver()) {
    auto over = early->over(early);
    co_await over;
  }
  auto self = weak.lock();
  if (!self || !early->written) co_return;
  // A record of the start in the book is the file's to tell; one never
  // made, or dropped since (its tool server failed, say), is not.
  if (auto* turn = self->book_.find(chatKey); turn && turn->startId == startId) co_return;
  self->hooks_.unbegun(early->seq);
  // On disk before the failure goes on to the wake side, which holds the
  // message and saves that.
  auto saving = self->hooks_.saved();
  self.reset();
  co_await saving;
}

Task<std::string> CodexDriver::startTurn(TurnRequest request, std::shared_ptr<Attempt> attempt) {
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto ensuring = ensureServer(request);
  auto server = co_await ensuring;
  throwIfGone(weak);
  attempt->server = server;
  {
    // Codex answers into its output file: with no room on that disk its
    // answers (the thread's id, our turn's receipt) could be lost, so it is
    // asked nothing.
    std::filesystem::path logs = std::filesystem::path(server->pipe().saved().output).parent_path();
    auto looking = inBackground([logs] { return logs.empty() || hasRoomFor(logs); });
    bool room = co_await looking;
    throwIfGone(weak);
    if (!room) throw Failure(Failure::Case::notRecorded);
  }

  json params = json::object();
  params["cwd"] = request.folder;
  params["sandbox"] = std::string(AgentLaunch::codexSandbox(request.access));
  auto approvals = codexSettings(request.access, request.approvals);
  params["approvalPolicy"] = approvals.approvalPolicy;
  if (approvals.reviewer) params["approvalsReviewer"] = *approvals.reviewer;
  params["developerInstructions"] = AgentLaunch::codexDeveloperInstructions();
  if (request.model) params["model"] = *request.model;
  params["config"] = CodexServer::threadConfig(request.identity.key);

  // Both sides' records of the start go into the journal while Codex makes
  // or loads the thread: turn/start can follow its answer at once.
  std::shared_ptr<EarlyEntry> early;
  if (request.journalWake && hooks_.journal && hooks_.journaled) {
    early = std::make_shared<EarlyEntry>();
    early->journal = hooks_.journal;
    early->seq = request.startSeq;
    auto turn = TurnBook::recordFor(request, request.continuing.value_or(""), timings_.wallNow());
    early->clientMessageId = engine::lowercased(randomUUID());
    turn.clientMessageId = early->clientMessageId;
    auto saved = server->saved();
    saved.pipe = server->pipe().snapshot();
    if (request.continuing) saved.chats[*request.continuing] = request.chatKey;
    early->entry = {{"wake", *request.journalWake}, {"turn", {{"key", request.chatKey}, {"record", turn}}},
                    {"codex", saved}};
    if (!request.continuing) early->entry["threadRequest"] = server->nextRequestId();
    journal_->async([early] { early->write(); });
    attempt->early = early;
  }

  std::string threadId;
  if (request.continuing) {
    // What an earlier load of the thread told of its tool server is old news.
    toolServerStarts_.erase(*request.continuing);
    params["threadId"] = *request.continuing;
    params["excludeTurns"] = true;
    try {
      auto resuming = server->request("thread/resume", std::move(params), timings_.request);
      co_await resuming;
    } catch (const CodexServer::Failure& failure) {
      if (failure.which() == CodexServer::Failure::Case::refused) throw Failure(Failure::Case::didNotStart);
      throw;
    }
    throwIfGone(weak);
    threadId = *request.continuing;
  } else {
    json answer;
    try {
      auto starting = server->request("thread/start", std::move(params), timings_.request);
      answer = co_await starting;
    } catch (const CodexServer::Failure& failure) {
      // The request carried the key; a refusal may quote it back, and its
      // text goes on to the log.
      if (failure.which() == CodexServer::Failure::Case::refused)
        throw CodexServer::Failure::refused(hideSecrets(failure.message(), {request.identity.key}));
      throw;
    }
    throwIfGone(weak);
    auto id = textAt(memberOr(answer, "thread"), "id");
    if (!id) throw Failure(Failure::Case::didNotStart);
    threadId = *id;
  }
  server->saved().chats[threadId] = request.chatKey;
  auto sending = sendTurn(std::move(request), std::move(server), std::move(threadId), std::move(attempt),
                          std::move(early));
  co_return co_await sending;
}

Task<std::string> CodexDriver::sendTurn(TurnRequest request, std::shared_ptr<CodexServer> server,
                                        std::string threadId, std::shared_ptr<Attempt> attempt,
                                        std::shared_ptr<EarlyEntry> early) {
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  // Until the run has looked at the thread's tool server, a failed start is
  // the run's to end; after, it is only told.
  struct Checking {
    std::weak_ptr<CodexDriver> driver;
    std::string threadId;
    ~Checking() {
      if (auto self = driver.lock()) self->checking_.erase(threadId);
    }
  } checkingGuard{weak, threadId};
  checking_.insert(threadId);

  json turnParams = json::object();
  turnParams["threadId"] = threadId;
  turnParams["input"] = json::array({{{"type", "text"}, {"text", request.prompt}}});
  turnParams["summary"] = "detailed";
  if (request.effort) turnParams["effort"] = *request.effort;

  // Recorded before it is sent: the first notifications find the turn. It
  // is reported once it has begun with its tool server (below). The record
  // is on disk before the line goes: after a kill in between, the relaunch
  // knows the turn may have reached Codex and asks the thread (the id of
  // its message tells our turn from the thread's others).
  std::string clientMessageId = early ? early->clientMessageId : engine::lowercased(randomUUID());
  // The journal's write, when it is still under way (its lane runs in order).
  if (early && !early->isOver()) {
    auto journaled = early->over(early);
    co_await journaled;
    throwIfGone(weak);
  }
  auto bookTurn = book_.begin(request, threadId, false);
  book_.find(request.chatKey)->clientMessageId = clientMessageId;
  hooks_.tend();
  // Both sides' records of the start are on disk before turn/start goes: in
  // the journal, or else in both state files (the two saves run side by side).
  if (early && early->written) {
    hooks_.journaled(request.startSeq);
    hooks_.save();
  } else {
    auto saving = engine::bothRecordsSaved(weak, hooks_.saved(), request.startRecorded);
    bool onDisk = co_await saving;
    if (!onDisk && book_.isRunning(request.chatKey, bookTurn)) {
      // A record not on disk (a full disk): turn/start does not go, and the
      // start waits until the saves succeed.
      book_.dropSilently(request.chatKey);
      hooks_.save();
      throw Failure(Failure::Case::notRecorded);
    }
  }
  // A run given up meanwhile (the application quits) asks for nothing: its
  // record is dropped at quit, and the next launch starts the message anew.
  co_await checkCancellation();
  // Ended meanwhile, before anything was sent (its server stopped, say):
  // that end was told, and this run has no turn left to ask for. Nor may
  // a retry on the next server ask for one: the message's failure has
  // been told, and what follows it decides.
  if (!book_.isRunning(request.chatKey, bookTurn)) {
    attempt->turnAsked = true;
    throw CodexServer::Failure::gone();
  }
  turnParams["clientUserMessageId"] = clientMessageId;
  attempt->turnAsked = true;
  book_.markSent(request.chatKey);
  json answer;
  try {
    auto starting = server->request("turn/start", std::move(turnParams), timings_.request);
    answer = co_await starting;
  } catch (const CodexServer::Failure& failure) {
    if (failure.timedOut() && failure.delivered()) {
      // The server has the turn and may have begun it, even answered: it
      // is not a turn that never started (a retry could answer twice). It
      // ends with the server, stopped for not answering, or by itself.
      log::info("Codex took a turn without confirming it in time; it counts as begun. " + failure.message());
      co_return threadId;
    }
    // The turn never began on the server's side: it ends here, and the
    // caller hears why from the error.
    if (!weak.expired()) book_.end(request.chatKey, true);
    throw;
  } catch (const Cancelled&) {
    // Given up once its line went (the application quits): Codex may have
    // the turn and answer it. It stays running, for Codex's own lines, the
    // tending or the relaunch's settling to end.
    throw;
  } catch (...) {
    if (!weak.expired()) book_.end(request.chatKey, true);
    throw;
  }
  throwIfGone(weak);
  auto turnId = textAt(memberOr(answer, "turn"), "id");
  if (turnId) {
    auto* found = book_.find(request.chatKey);
    if (found && found->phase == Phase::running && found->sessionId == threadId && !found->codexTurnId) {
      found->codexTurnId = *turnId;
      hooks_.save();
    }
  }

  // A thread whose tool server did not start has a model without Veltrane's
  // tools, which could never answer: the turn is stopped before it does
  // anything and counts as not started.
  auto checking = toolServerFailure(threadId, server);
  auto failure = co_await checking;
  throwIfGone(weak);
  checking_.erase(threadId);
  auto* turn = book_.find(request.chatKey);
  bool ours = turn && turn->phase == Phase::running && turn->sessionId == threadId;
  if (!failure) {
    if (ours) book_.startReporting(request.chatKey);
    co_return threadId;
  }
  // Dropped before anything else is awaited: the interrupted turn's end
  // that follows is no turn of ours to report or tell.
  if (ours) {
    book_.dropSilently(request.chatKey);
    hooks_.save();
  }
  // Codex may quote the header it sent: the key is hidden wherever it shows.
  std::string why = hideSecrets(*failure, {request.identity.key});
  // Codex's message names the cause at its end, after long type names.
  if (text::characterCount(why) > 300) {
    size_t tail = why.size() - std::min<size_t>(why.size(), 200);
    while (tail < why.size() && (static_cast<unsigned char>(why[tail]) & 0xC0) == 0x80) ++tail;
    why = text::firstCharacters(why, 80) + " ... " + why.substr(tail);
  }
  log::error("Codex could not connect to Veltrane's tools (" + why + "); the message waits for the next try.");
  if (ours && turnId) {
    json interrupt = {{"threadId", threadId}, {"turnId", *turnId}};
    try {
      auto stopping = server->request("turn/interrupt", std::move(interrupt), timings_.request);
      co_await stopping;
    } catch (const CodexServer::Failure&) {
      // Gone or refused: nothing more to stop.
    }
    throwIfGone(weak);
  }
  throw Failure(Failure::Case::didNotStart);
}

Task<StartSettling> CodexDriver::settle(std::string chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto* recorded = book_.find(chatKey);
  if (!recorded || recorded->phase != Phase::running) co_return StartSettling::taken;
  // The reattached output, handled before this could look, named Codex's
  // turn: Codex has it.
  if (recorded->codexTurnId) co_return StartSettling::taken;
  EngineTurn turn = *recorded;
  // An adopted server answers before anything is asked of it.
  while (auto startup = startup_) {
    if (startup->server != server_) break;
    auto waiting = awaitCallback<void>([startup](Resolver<void> r) { startup->waiters.push_back(std::move(r)); });
    co_await waiting;
    throwIfGone(weak);
  }
  std::optional<json> found;
  std::shared_ptr<CodexServer> asked;
  if (turn.clientMessageId && server_ && server_->isAlive() && server_->saved().chats.count(turn.sessionId)) {
    asked = server_;
    auto asking = turnWithMessage(server_, turn.sessionId, *turn.clientMessageId);
    found = co_await asking;
    throwIfGone(weak);
  }
  // The server asked was stopped for not answering, which ended the turn
  // (and told it): Codex never said whether it had the message.
  if (!found && asked && server_ != asked) co_return StartSettling::unknown;
  auto* now = book_.find(chatKey);
  // Ended or named meanwhile by Codex's own lines, or replaced.
  if (!now || now->startId != turn.startId || now->phase != Phase::running || now->codexTurnId)
    co_return StartSettling::taken;
  if (!found) {
    // Sent, maybe taken: a second turn could answer the message twice. It
    // counts as running until it shows a sign of life or its limit ends it.
    log::info("Veltrane could not learn whether Codex took a turn asked for before Veltrane restarted; it counts "
              "as begun, and ends as failed unless Codex shows it working within " +
              limitText(timings_.request) + ".");
    unknownSince_[chatKey] = std::chrono::steady_clock::now();
    hooks_.tend();
    co_return StartSettling::unknown;
  }
  if (!found->is_null()) {
    log::info("Codex had begun a turn asked for before Veltrane restarted; Veltrane follows it.");
    if (auto id = textAt(*found, "id")) now->codexTurnId = *id;
    auto status = textAt(*found, "status");
    if (status && *status != "inProgress") book_.end(chatKey, *status != "completed");
    hooks_.save();
    hooks_.tend();
    co_return StartSettling::taken;
  }
  log::info("Codex had not begun a turn asked for before Veltrane restarted; its message is asked for anew.");
  book_.markNotTaken(chatKey);
  co_return StartSettling::notTaken;
}

Task<std::optional<json>> CodexDriver::turnWithMessage(std::shared_ptr<CodexServer> server, std::string threadId,
                                                       std::string clientMessageId) {
  // The newest turns with their items: ours, when Codex has it, is among the
  // last ones (a turn begun after it would be one a run of ours asked for).
  json params = {{"threadId", threadId}, {"limit", 4}, {"sortDirection", "desc"}, {"itemsView", "full"}};
  json answer;
  try {
    auto listing = server->request("thread/turns/list", std::move(params), timings_.request);
    answer = co_await listing;
  } catch (const CodexServer::Failure& failure) {
    // A thread that never had a user message has no turns to list, and
    // Codex says so ("... is not materialized yet ...").
    if (failure.which() == CodexServer::Failure::Case::refused &&
        failure.message().find("not materialized") != std::string::npos)
      co_return json();
    log::info("Codex did not list the turns of a thread: " + std::string(failure.what()));
    co_return std::nullopt;
  }
  const json& turns = memberOr(answer, "data");
  if (!turns.is_array()) co_return std::nullopt;
  for (const auto& turn : turns) {
    const json& items = memberOr(turn, "items");
    if (!items.is_array()) continue;
    for (const auto& item : items)
      if (textAt(item, "type") == std::string("userMessage") && textAt(item, "clientId") == clientMessageId)
        co_return turn;
  }
  co_return json();
}

Task<std::optional<std::string>> CodexDriver::toolServerFailure(std::string threadId,
                                                               std::shared_ptr<CodexServer> server) {
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto deadline = std::chrono::steady_clock::now() + timings_.request;
  for (;;) {
    auto found = toolServerStarts_.find(threadId);
    // Nothing told: a Codex that does not report its tool servers' starts,
    // or a thread already loaded, which keeps its connection.
    if (found == toolServerStarts_.end()) co_return std::nullopt;
    ToolServerStart start = found->second;
    if (start.status != "starting" || std::chrono::steady_clock::now() >= deadline || server_ != server ||
        !server->isAlive()) {
      toolServerStarts_.erase(found);
      if (start.status == "failed" || start.status == "cancelled")
        co_return start.error.empty() ? "its connection " + start.status : start.error;
      co_return std::nullopt;
    }
    auto pause = sleepFor(kToolServerPoll);
    co_await pause;
    throwIfGone(weak);
  }
}

void CodexDriver::noteToolServerStart(const json& params) {
  if (textAt(params, "name") != std::string(AgentConfig::kServerName)) return;
  auto threadId = textAt(params, "threadId");
  auto status = textAt(params, "status");
  if (!threadId || !status) return;
  if (server_ && server_->saved().chats.count(*threadId) && !checking_.count(*threadId)) {
    // Told after the thread's run looked (or of a thread found at a
    // restart): the turn goes on, without Veltrane's tools.
    if (*status == "failed")
      log::error("Codex lost its connection to Veltrane's tools in a running turn; the turn goes on without them.");
    return;
  }
  // Kept until the thread's run looks; a thread nobody runs any more (a
  // late word) must not make the list grow for good.
  if (toolServerStarts_.size() >= kToolServerStartsKept && !toolServerStarts_.count(*threadId))
    toolServerStarts_.erase(toolServerStarts_.begin());
  toolServerStarts_[*threadId] = ToolServerStart{*status, textAt(params, "error").value_or("")};
}

Task<bool> CodexDriver::steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<CodexDriver> weak = weak_from_this();
  auto* recorded = book_.find(chatKey);
  if (!recorded || recorded->phase != Phase::running || !server_ || !server_->isAlive() || !recorded->codexTurnId)
    co_return false;
  auto server = server_;
  // The steered messages join the turn's record, on disk before the
  // request goes: a relaunch counts them as the turn's.
  auto forget = [this, &chatKey, &messageIds] { book_.forgetMessages(chatKey, messageIds); };
  if (!messageIds.empty()) {
    book_.addMessages(chatKey, messageIds);
    auto saving = hooks_.saved();
    bool onDisk = co_await saving;
    throwIfGone(weak);
    co_await checkCancellation();
    if (!onDisk) {
      // Not on disk (a full disk): the request does not go.
      forget();
      co_return false;
    }
  }
  auto* turn = book_.find(chatKey);
  if (!turn || turn->phase != Phase::running || !turn->codexTurnId || server_ != server || !server->isAlive()) {
    forget();
    co_return false;
  }
  // From here the request may reach Codex: a quit no longer takes it back.
  book_.steerSent(chatKey, messageIds);
  json params = {{"threadId", turn->sessionId},
                 {"expectedTurnId", *turn->codexTurnId},
                 {"input", json::array({{{"type", "text"}, {"text", text}}})}};
  try {
    auto steering = server->request("turn/steer", std::move(params), timings_.request);
    co_await steering;
  } catch (const CodexServer::Failure& failure) {
    if (failure.timedOut() && failure.delivered()) {
      // The line reached the turn, which may answer it: a turn of its own
      // could answer it a second time.
      log::info("Codex took a further message without confirming it in time. " + failure.message());
      co_return true;
    }
    // Not handed over: the caller starts a turn of its own instead.
    log::info(std::string("Codex did not take a further message: ") + failure.what());
    if (!weak.expired()) forget();
    co_return false;
  }
  co_return true;
}

void CodexDriver::handleNotification(const std::string& method, const json& params) {
  if (!server_) return;
  if (method == CodexServer::kToolServerStatus) {
    noteToolServerStart(params);
    return;
  }
  auto threadId = textAt(params, "threadId");
  if (!threadId) return;
  const auto& chats = server_->saved().chats;
  auto chat = chats.find(*threadId);
  if (chat == chats.end()) return;
  const std::string key = chat->second;
  hooks_.saveSoon();
  // A turn's own notice about the thread is a sign of life of a turn
  // Codex could not tell about; the thread's other notices are not.
  if (method.rfind("turn/", 0) == 0 || method.rfind("item/", 0) == 0) unknownSince_.erase(key);
  // The turn's steps show once its tool server is up (or nothing was told
  // of it). A thread whose tool server failed while its run looks is the
  // run's to end: not one of its notices counts.
  auto start = toolServerStarts_.find(*threadId);
  std::string toolServer = start == toolServerStarts_.end() ? "" : start->second.status;
  bool checking = checking_.count(*threadId) > 0;
  if (checking && (toolServer == "failed" || toolServer == "cancelled")) return;
  if (!checking || toolServer.empty() || toolServer == "ready") book_.startReporting(key);
  auto reporter = book_.reporter(key);
  auto* turnFound = book_.find(key);

  // Whether a turn notice is about the chat's running turn: once its Codex
  // turn id is known, another id is another turn.
  auto isOurs = [&](const std::optional<std::string>& turnId) {
    if (!turnFound) return false;
    const EngineTurn& turn = *turnFound;
    if (turn.sessionId != *threadId) return false;
    if (turnId && book_.isRetiredCodexTurn(*turnId)) return false;
    if (turn.codexTurnId && turnId && *turn.codexTurnId != *turnId) return false;
    return true;
  };

  if (method == "turn/started") {
    auto id = textAt(memberOr(params, "turn"), "id");
    if (id && isOurs(id) && turnFound->phase == Phase::running && !turnFound->codexTurnId) turnFound->codexTurnId = *id;
    return;
  }
  if (method == "turn/completed") {
    const json& turn = memberOr(params, "turn");
    auto id = textAt(turn, "id");
    if (!isOurs(id)) return;
    auto status = textAt(turn, "status");
    book_.end(key, !status || *status != "completed");
    hooks_.tend();
    return;
  }
  // A tool called in our turn, reported or not (the run may still be
  // checking the thread's tool server): the turn acted on its messages.
  if (method == "item/started" && turnFound && turnFound->phase == Phase::running &&
      isOurs(textAt(params, "turnId")) && codexToolCall(memberOr(params, "item")))
    book_.markActed(key);
  if (!reporter) return;
  if (method == "item/started") {
    const json& item = memberOr(params, "item");
    auto id = textAt(item, "id");
    if (!id) return;
    if (auto call = codexToolCall(item)) reporter->toolStarted(*id, call->first, call->second);
    return;
  }
  if (method == "item/reasoning/summaryTextDelta") {
    auto id = textAt(params, "itemId");
    auto delta = textAt(params, "delta");
    if (!id || !delta) return;
    if (!delta->empty()) book_.thoughts(key).insert(*id);
    reporter->thoughtStreamed(*id, *delta);
    return;
  }
  if (method == "item/reasoning/summaryPartAdded") {
    auto id = textAt(params, "itemId");
    if (!id) return;
    // Codex announces every part, the first included: only a part that
    // follows text opens a blank line, so a thought never starts with one.
    if (!book_.thoughts(key).count(*id)) return;
    reporter->thoughtStreamed(*id, "\n\n");
    return;
  }
  if (method != "item/completed") return;
  const json& item = memberOr(params, "item");
  auto id = textAt(item, "id");
  auto type = textAt(item, "type");
  if (!id || !type) return;
  auto status = textAt(item, "status");
  auto statusIs = [&](std::initializer_list<const char*> values) {
    return status && std::any_of(values.begin(), values.end(), [&](const char* v) { return *status == v; });
  };
  if (*type == "reasoning") {
    std::string text;
    const json& summary = memberOr(item, "summary");
    if (summary.is_array())
      for (const auto& part : summary)
        if (part.is_string()) text += (text.empty() ? "" : "\n\n") + part.get<std::string>();
    if (!text.empty()) {
      book_.thoughts(key).insert(*id);
      reporter->thought(*id, text);
    }
  } else if (*type == "commandExecution") {
    bool failed = statusIs({"failed", "declined"});
    const json& exitCode = memberOr(item, "exitCode");
    if (!failed && exitCode.is_number_integer()) failed = exitCode.get<std::int64_t>() != 0;
    reporter->toolEnded(*id, failed, memberOr(item, "aggregatedOutput"));
  } else if (*type == "mcpToolCall") {
    const json& error = memberOr(item, "error");
    const json& result = memberOr(item, "result");
    auto message = textAt(error, "message");
    const json& isError = memberOr(result, "isError");
    bool failed = statusIs({"failed"}) || message || (isError.is_boolean() && isError.get<bool>());
    json output = result.is_object() ? result : message ? json(*message) : json();
    reporter->toolEnded(*id, failed, output);
  } else if (*type == "fileChange") {
    reporter->toolEnded(*id, statusIs({"failed", "declined"}), json());
  } else if (*type == "webSearch" || *type == "dynamicToolCall") {
    const json& success = memberOr(item, "success");
    bool failed = statusIs({"failed"}) || (success.is_boolean() && !success.get<bool>());
    reporter->toolEnded(*id, failed, json());
  }
}

}  // namespace veltrane
