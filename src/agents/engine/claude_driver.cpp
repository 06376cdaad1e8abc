#include "agents/engine/claude_driver.h"

#include <filesystem>
#include <utility>

#include "agents/engine/agent_launch.h"
#include "agents/engine/codex_server.h"
#include "agents/engine/engine_support.h"
#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"

namespace veltrane {

using nlohmann::json;
using MonoClock = std::chrono::steady_clock;
using Failure = AgentSessionStarter::Failure;
using engine::memberOr;
using engine::textAt;
using engine::throwIfGone;

ClaudeDriver::ClaudeDriver(TurnBook& book, const EngineTimings& timings, TaskScope& tasks, EngineHooks hooks,
                           Dependencies deps)
    : book_(book),
      launches_(std::make_unique<SerialLane>(lanePool(), "ai.veltrane.agent-launch.claude",
                                             SerialLane::AtEnd::leaveQueued)),
      timings_(timings),
      tasks_(tasks),
      hooks_(std::move(hooks)),
      deps_(std::move(deps)) {}

ClaudeDriver::~ClaudeDriver() = default;

ClaudeStream* ClaudeDriver::stream(const std::string& chatKey) const {
  auto found = streams_.find(chatKey);
  return found == streams_.end() ? nullptr : found->second.get();
}

bool ClaudeDriver::isAlive(const std::string& chatKey) const {
  auto* found = stream(chatKey);
  return found && found->isAlive();
}

bool ClaudeDriver::isAwaitingStart(const std::string& chatKey) const {
  auto* found = stream(chatKey);
  return found && found->awaitingStart();
}

std::map<std::string, ClaudeStream::Saved> ClaudeDriver::saved() const {
  std::map<std::string, ClaudeStream::Saved> out;
  for (const auto& [key, stream] : streams_) out[key] = stream->current();
  return out;
}

void ClaudeDriver::adopt(std::shared_ptr<ClaudeStream> stream, const std::string& chatKey) {
  streams_[chatKey] = stream;
  std::weak_ptr<ClaudeDriver> weak = weak_from_this();
  std::weak_ptr<ClaudeStream> weakStream = stream;
  stream->onMessage = [weak, weakStream, chatKey](const json& object) {
    auto driver = weak.lock();
    auto stream = weakStream.lock();
    if (!driver || !stream) return;
    // A stream replaced by a new launch no longer feeds the chat.
    auto current = driver->streams_.find(chatKey);
    if (current == driver->streams_.end() || current->second != stream) return;
    driver->handleMessage(chatKey, object);
  };
  stream->attach();
}

void ClaudeDriver::restore(const std::string& chatKey, std::shared_ptr<ProcessPipe> pipe,
                           const ClaudeStream::Saved& saved, bool running) {
  VELTRANE_ASSERT_MAIN_THREAD();
  pipe->killDelay = timings_.killDelay;
  auto stream = ClaudeStream::make(std::move(pipe), saved);
  stream->resumed = saved.resumed;
  if (saved.turns) {
    stream->restoreTurns(*saved.turns);
  } else {
    // A file of an older version: a turn found running is taken to be
    // claude's answer to our last line.
    stream->started = true;
    stream->initSeen = true;
    stream->ourTurnOpen = running;
  }
  // A steered end the last run had not decided is decided in this one, as
  // it would have been there: claude's output from the saved offset on is
  // read again, and the wait starts over.
  std::optional<bool> steeredEnd = running ? stream->steeredEndFailed : std::nullopt;
  if (!running) stream->steeredEndFailed.reset();
  // A line claude had not begun is timed from now, with the whole limit:
  // the time before the restart is not known on this clock. See tend. (Not
  // a steering line whose turn's end waits: that wait decides.)
  if (stream->pendingInputs > 0 && !steeredEnd) stream->lastSentAt = MonoClock::now();
  auto outputCount = stream->outputCount;
  adopt(std::move(stream), chatKey);
  if (steeredEnd) startSteeredEnd(chatKey, outputCount, *steeredEnd);
}

void ClaudeDriver::stop(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = streams_.find(chatKey);
  if (found == streams_.end()) return;
  auto stream = found->second;
  streams_.erase(found);
  stream->onMessage = nullptr;
  stream->pipe().stop();
  // The turn it was running cannot end by itself any more.
  auto* turn = book_.find(chatKey);
  if (turn && turn->kind == AgentKind::claude && turn->phase == EngineTurn::Phase::running) book_.end(chatKey, true);
  hooks_.save();
}

void ClaudeDriver::stopIdle() {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<std::string> idle;
  for (const auto& [key, stream] : streams_)
    if (!book_.isRunning(key)) idle.push_back(key);
  for (const auto& key : idle) stop(key);
}

void ClaudeDriver::tend(MonoClock::time_point now) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<std::string> toStop;
  for (const auto& [key, stream] : streams_) {
    if (stream->awaitingStart()) continue;
    if (!stream->isAlive()) {
      toStop.push_back(key);
    } else if (!book_.isRunning(key) && now - stream->lastUsed >= timings_.claudeIdle) {
      toStop.push_back(key);
    } else if (book_.isRunning(key) && stream->pendingInputs > 0 && !stream->ourTurnOpen &&
               stream->lastOutputAt < stream->lastSentAt) {
      // Not a line since our message, a whole request limit ago: a claude
      // that cannot write its output any more would hold the turn for ever.
      // Only the time it runs counts: a stopped one goes on once continued.
      auto pipe = stream->pipe().saved();
      if (processIsStopped(pipe.pid)) {
        stream->seenStopped = true;
        continue;
      }
      // Continued since the last pass: the whole limit again from now.
      if (std::exchange(stream->seenStopped, false)) stream->lastSentAt = now;
      if (now - stream->lastSentAt < timings_.request) continue;
      std::string text = "Veltrane stopped Claude (process " + std::to_string(pipe.pid) + ") for " + key +
                         ": it showed nothing in the " + limitText(timings_.request) +
                         " after it was sent a message.";
      std::string folder = std::filesystem::path(pipe.output).parent_path().string();
      launches_->async([text, folder] { log::error(text + fullDiskNote(folder)); });
      toStop.push_back(key);
    }
  }
  for (const auto& key : toStop) stop(key);
}

namespace {

// Marks a stream whose start a run still judges, for as long as it lives
// (a run that ends or is cancelled hands the stream to the tending).
class StartWatch {
 public:
  explicit StartWatch(std::shared_ptr<ClaudeStream> stream) : stream_(std::move(stream)) {
    stream_->startWatches += 1;
  }
  ~StartWatch() { stream_->startWatches -= 1; }
  StartWatch(const StartWatch&) = delete;
  StartWatch& operator=(const StartWatch&) = delete;

 private:
  std::shared_ptr<ClaudeStream> stream_;
};

}  // namespace

Task<void> ClaudeDriver::dropIfGivenUp(std::string chatKey, std::shared_ptr<ClaudeStream> stream) {
  auto state = co_await currentCancelState();
  if (!state || !state->isCancelled()) co_return;
  // The run was given up (the application quits) with its turn recorded and
  // its line not sent: the turn goes, so the next launch sends the line
  // instead of waiting on a claude that never had it.
  stream->pendingInputs -= 1;
  book_.dropSilently(chatKey);
  hooks_.save();
  throw Cancelled();
}

Task<std::string> ClaudeDriver::run(TurnRequest request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<ClaudeDriver> weak = weak_from_this();
  const std::string key = request.chatKey;
  std::string signature = AgentLaunch::claudeSignature(request);

  if (request.continuing) {
    auto isStillWorking = deps_.isStillWorking
                              ? deps_.isStillWorking
                              : [](std::string job, std::string session) -> Task<bool> {
      return AgentSessionStarter::hasInteractiveProcess(std::move(job), std::move(session));
    };
    auto asking = isStillWorking(request.legacyClaudeJob.value_or(""), *request.continuing);
    bool working = co_await asking;
    throwIfGone(weak);
    if (working) throw Failure(Failure::Case::stillWorking);
  }

  if (auto live = streams_.find(key); live != streams_.end()) {
    auto stream = live->second;
    if (request.continuing && stream->isAlive() && stream->saved.signature == signature &&
        stream->saved.sessionId == *request.continuing) {
      // As for a launch (below): this run judges its write from before its
      // turn is recorded, and the turn shows once its line reached claude.
      StartWatch watching(stream);
      // Counted before the record's first save, which names this start: a
      // claude restored from that save waits for the line's receipt, and
      // counts as not having it when none comes.
      stream->pendingInputs += 1;
      stream->steeredEndFailed.reset();
      auto turn = book_.begin(request, *request.continuing, false);
      book_.find(key)->outputOffset = stream->pipe().snapshot().read;
      hooks_.tend();
      // Both sides' records are on disk before the line goes (see the
      // launch below).
      auto saving = engine::bothRecordsSaved(weak, hooks_.saved(), request.startRecorded);
      bool onDisk = co_await saving;
      if (!book_.isRunning(key, turn)) {
        // Replaced meanwhile, its line unsent: that end was told.
        stream->pendingInputs -= 1;
        co_return *request.continuing;
      }
      if (!onDisk) {
        // A record not on disk (a full disk): the line does not go, and the
        // start waits until the saves succeed.
        stream->pendingInputs -= 1;
        book_.dropSilently(key);
        hooks_.save();
        throw Failure(Failure::Case::notRecorded);
      }
      co_await dropIfGivenUp(key, stream);
      book_.markSent(key);
      auto sending = stream->send(request.prompt);
      bool sent = co_await sending;
      throwIfGone(weak);
      if (!sent) {
        stream->pendingInputs -= 1;
        // Ended meanwhile (replaced by a newer run, or its process stopped
        // for one): that end was told, once.
        if (!book_.isRunning(key, turn)) co_return *request.continuing;
        book_.dropSilently(key);
        hooks_.save();
        throw Failure(Failure::Case::didNotStart);
      }
      if (book_.isRunning(key, turn)) book_.startReporting(key);
      co_return *request.continuing;
    }
    stop(key);
  }

  if (request.legacyClaudeJob) {
    auto stopJob = deps_.stopClaudeJob ? deps_.stopClaudeJob : [](std::string job, std::string path) -> Task<void> {
      return AgentSessionStarter::stopClaudeJob(std::move(job), std::move(path));
    };
    auto stopping = stopJob(*request.legacyClaudeJob, request.agentPath);
    co_await stopping;
    throwIfGone(weak);
  }

  bool resume = request.continuing.has_value();
  std::string sessionId = resume ? *request.continuing : engine::lowercased(randomUUID());
  // Both sides' records of the start go into the journal right after the
  // spawn, in one write: the line need not wait for the two state files.
  std::shared_ptr<StartJournalTarget> journal;
  if (request.journalWake && hooks_.journal && hooks_.journaled) journal = hooks_.journal;
  // The tool file is written (when it changed) and the FIFO made off the main loop.
  auto launching = runOn(*launches_, [site = deps_.siteURL, request, sessionId, resume, journal, signature,
                                      at = timings_.wallNow()] {
    std::shared_ptr<engine::LaunchedPipe> launched;
    // What claude writes goes to AgentLogs: with no room there its receipt
    // of our line could be lost, so it is not started.
    if (!hasRoomFor(AgentsState::fileURL().parent_path() / "AgentLogs")) {
      launched = engine::LaunchedPipe::of(nullptr);
      launched->noRoom = true;
      return launched;
    }
    try {
      launched = engine::LaunchedPipe::of(AgentLaunch::startClaudeProcess(site, request, sessionId, resume));
    } catch (const Failure& failure) {
      launched = engine::LaunchedPipe::of(nullptr);
      launched->failedBecause = failure.cause();
      return launched;
    }
    if (journal && launched->pipe) {
      // As the records stand once the turn is begun (below): our line
      // pending, nothing of claude's output read yet.
      auto turn = TurnBook::recordFor(request, sessionId, at);
      turn.outputOffset = 0;
      ClaudeStream::Saved::Turns counters;
      counters.pendingInputs = 1;
      ClaudeStream::Saved saved{launched->pipe->saved(), sessionId, signature, counters, resume};
      json entry = {{"wake", *request.journalWake},
                    {"turn", {{"key", request.chatKey}, {"record", turn}}},
                    {"claude", saved}};
      launched->journaled = journal->write(request.startSeq, entry);
    }
    return launched;
  });
  auto launched = co_await launching;
  throwIfGone(weak);
  // Given up meanwhile (the application quits): the process is stopped
  // unused (LaunchedPipe), before it could have any line.
  co_await checkCancellation();
  auto pipe = launched->claim();
  if (!pipe && launched->noRoom) throw Failure(Failure::Case::notRecorded);
  if (!pipe) throw Failure(Failure::Case::didNotStart, launched->failedBecause.value_or(""));
  auto stream =
      ClaudeStream::make(std::move(pipe), ClaudeStream::Saved{{}, sessionId, signature, std::nullopt, resume});
  stream->saved.pipe = stream->pipe().saved();
  // Another run for this chat launched while this one waited on the queue:
  // this launch replaces it, as it would have before the wait.
  if (streams_.count(key)) stop(key);
  stream->pipe().killDelay = timings_.killDelay;
  stream->resumed = resume;
  stream->pendingInputs = 1;  // counted before any output can be read
  adopt(stream, key);
  // This run, not the tending, decides what the launch came to until it
  // returns: from before its turn is recorded, so that no pass can find
  // claude gone in between and end (and report as failed) a turn that
  // never started.
  StartWatch watching(stream);
  // The turn is reported once its line reached claude, and a resumed
  // session only once it shows that it started: a resume claude refuses
  // starts a new session, and only that one is a run.
  auto turn = book_.begin(request, sessionId, false);
  book_.find(key)->outputOffset = stream->pipe().snapshot().read;
  if (launched->journaled) hooks_.journaled(request.startSeq);
  hooks_.tend();
  // The turn, for this start, is on disk before its line goes, and so is
  // the wake side's start: in the journal, or else in both state files (the
  // two saves run side by side). A relaunch after a kill in between settles
  // it by what claude wrote after it.
  if (launched->journaled) {
    hooks_.save();
  } else {
    auto saving = engine::bothRecordsSaved(weak, hooks_.saved(), request.startRecorded);
    bool onDisk = co_await saving;
    if (!onDisk && book_.isRunning(key, turn)) {
      // A record not on disk (a full disk): claude gets no line and is
      // stopped, and the start waits until the saves succeed.
      book_.dropSilently(key);
      if (this->stream(key) == stream.get()) stop(key);
      hooks_.save();
      throw Failure(Failure::Case::notRecorded);
    }
  }
  // Replaced meanwhile: that end was told, and the chat is another run's.
  if (!book_.isRunning(key, turn)) co_return sessionId;
  co_await dropIfGivenUp(key, stream);

  book_.markSent(key);
  auto sending = stream->send(request.prompt);
  bool sent = co_await sending;
  throwIfGone(weak);
  if (!sent) {
    // Replaced meanwhile: its turn was ended and told, and the chat's turn
    // is now another run's.
    if (!book_.isRunning(key, turn)) co_return sessionId;
    book_.dropSilently(key);
    if (this->stream(key) == stream.get()) stop(key);
    hooks_.save();
    throw Failure(Failure::Case::didNotStart);
  }
  if (!resume) {
    if (book_.isRunning(key, turn)) book_.startReporting(key);
    hooks_.save();
    co_return sessionId;
  }
  hooks_.save();

  // A resumed session first shows that it started, or that it could not.
  auto deadline = std::chrono::steady_clock::now() + timings_.resumeStartWait;
  for (;;) {
    // Ended meanwhile (replaced by a newer run): told then.
    if (!book_.isRunning(key, turn)) co_return sessionId;
    if (this->stream(key) != stream.get()) break;  // gone with the turn still ours: it did not start
    if (stream->resumeFailed) break;
    if (stream->started) {
      book_.startReporting(key);
      co_return sessionId;
    }
    if (!stream->isAlive()) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      book_.startReporting(key);
      co_return sessionId;
    }
    auto pause = sleepFor(timings_.resumeStartPoll);
    co_await pause;
    throwIfGone(weak);
  }
  book_.dropSilently(key);
  if (this->stream(key) == stream.get()) stop(key);
  hooks_.save();
  throw Failure(Failure::Case::didNotStart);
}

Task<bool> ClaudeDriver::steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<ClaudeDriver> weak = weak_from_this();
  auto found = streams_.find(chatKey);
  if (found == streams_.end() || !found->second->isAlive() || !found->second->started) co_return false;
  auto live = found->second;
  // The line counts as pending from before the record that names it is
  // saved: counters saved with it then expect its turn, and a claude gone
  // after the line is not read as having answered it. Taken back unless the
  // line went.
  struct Pending {
    std::shared_ptr<ClaudeStream> stream;
    bool kept = false;
    ~Pending() {
      if (!kept) stream->pendingInputs -= 1;
    }
  } pending{live};
  live->pendingInputs += 1;
  // The steered messages join the turn's record, on disk before the line
  // goes: a relaunch counts them as the turn's, never sends them again.
  if (!messageIds.empty()) {
    if (!book_.addMessages(chatKey, messageIds)) co_return false;
    // Until its write is over nothing shows that the line went: a relaunch
    // counts it answered only once claude shows it had it.
    book_.steerUnconfirmed(chatKey, messageIds);
    auto saving = hooks_.saved();
    bool onDisk = co_await saving;
    throwIfGone(weak);
    co_await checkCancellation();
    // Not on disk (a full disk): the line does not go.
    if (!onDisk || !book_.isRunning(chatKey) || this->stream(chatKey) != live.get() || !live->isAlive()) {
      book_.forgetMessages(chatKey, messageIds);
      co_return false;
    }
  }
  // From here the line may reach claude: a quit no longer takes it back.
  book_.steerSent(chatKey, messageIds);
  auto sending = live->send(std::move(text));
  bool sent = co_await sending;
  throwIfGone(weak);
  if (!sent) {
    if (!messageIds.empty()) book_.forgetMessages(chatKey, messageIds);
    co_return false;
  }
  pending.kept = true;
  live->steered = true;
  if (!messageIds.empty()) {
    book_.steerConfirmed(chatKey, messageIds);
    hooks_.save();
  }
  co_return true;
}

Task<StartSettling> ClaudeDriver::settle(std::string chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::weak_ptr<ClaudeDriver> weak = weak_from_this();
  auto found = streams_.find(chatKey);
  // No claude to ask: the restore has ended the turn by what it left.
  if (found == streams_.end()) co_return StartSettling::taken;
  auto stream = found->second;
  // This, not the tending, decides what the stream's silence means.
  StartWatch watching(stream);
  auto since = MonoClock::now();
  std::optional<MonoClock::time_point> goneAt;
  for (;;) {
    if (!book_.isRunning(chatKey) || this->stream(chatKey) != stream.get()) co_return StartSettling::taken;
    // claude began our line (an init past the record), or had before the
    // last save (a steered line it has not begun does not undo that): it
    // has it.
    if (stream->ourTurnOpen || stream->pendingInputs == 0) co_return StartSettling::taken;
    if (auto* turn = book_.find(chatKey); turn && turn->begun) co_return StartSettling::taken;
    auto now = MonoClock::now();
    // A claude that ended is given a few reads of what it wrote last.
    if (!stream->isAlive() && !goneAt) goneAt = now;
    bool gone = goneAt && now - *goneAt >= 2 * stream->pipe().tickInterval;
    // Only the time it runs counts: a stopped claude goes on once continued.
    if (!gone && processIsStopped(stream->pipe().saved().pid)) since = now;
    if (gone || now - since >= timings_.request) break;
    auto pause = sleepFor(timings_.resumeStartPoll);
    co_await pause;
    throwIfGone(weak);
  }
  // A claude that wrote no line for ours called no tool: nothing was
  // answered, and the message may be sent again, to another claude.
  auto pid = stream->pipe().saved().pid;
  log::info("Claude (process " + std::to_string(pid) +
            ") showed no sign of a message sent before Veltrane restarted; it is stopped and the message is sent "
            "anew.");
  book_.markNotTaken(chatKey);
  stop(chatKey);
  co_return StartSettling::notTaken;
}

void ClaudeDriver::handleMessage(const std::string& chatKey, const json& object) {
  auto streamFound = streams_.find(chatKey);
  if (streamFound == streams_.end()) return;
  auto stream = streamFound->second;
  stream->lastOutputAt = MonoClock::now();
  stream->outputCount += 1;
  hooks_.saveSoon();
  auto parent = textAt(object, "parent_tool_use_id");
  if (parent && !parent->empty()) return;  // a sub-agent's own output
  auto type = textAt(object, "type");
  if (!type) return;
  ClaudeStream& state = *stream;

  if (*type == "system") {
    auto subtype = textAt(object, "subtype");
    if (subtype == "task_notification") {
      state.selfStartNext = true;
    } else if (subtype == "init") {
      state.initSeen = true;
      stream->started = true;
      book_.startReporting(chatKey);
      if (state.selfStartNext || state.pendingInputs == 0) {
        // claude begins a turn of its own (a background task finished).
        state.selfStartNext = false;
        state.ourTurnOpen = false;
      } else {
        state.pendingInputs -= 1;
        state.ourTurnOpen = true;
        // A steering line's own turn: its result ends ours.
        state.steeredEndFailed.reset();
        book_.markBegun(chatKey);
        book_.steersReached(chatKey, state.pendingInputs);
      }
    }
    return;
  }
  if (*type == "result") {
    handleResult(chatKey, object);
    return;
  }
  // Steps of a turn claude began by itself are not ours to report.
  auto reporter = state.ourTurnOpen ? book_.reporter(chatKey) : nullptr;
  if (*type == "stream_event") {
    const json& event = memberOr(object, "event");
    auto eventType = textAt(event, "type");
    if (eventType == "message_start") {
      auto id = textAt(memberOr(event, "message"), "id");
      stream->messageId = id ? *id : engine::lowercased(randomUUID());
    } else if (eventType == "content_block_delta" && reporter) {
      const json& delta = memberOr(event, "delta");
      auto thinking = textAt(delta, "thinking");
      const json& index = memberOr(event, "index");
      if (textAt(delta, "type") == "thinking_delta" && thinking && index.is_number_integer()) {
        std::string id = stream->messageId.value_or("") + "-" + std::to_string(index.get<long long>());
        reporter->thoughtStreamed(id, *thinking);
      }
    }
    return;
  }
  // A tool called in our turn, reported or not: the turn acted on its messages.
  if (state.ourTurnOpen && *type == "assistant") {
    const json& content = memberOr(memberOr(object, "message"), "content");
    if (content.is_array() && std::any_of(content.begin(), content.end(), [](const json& block) {
          return textAt(block, "type") == std::optional<std::string>("tool_use");
        }))
      book_.markActed(chatKey);
  }
  if (!reporter) return;
  if (*type == "assistant") {
    const json& message = memberOr(object, "message");
    const json& content = memberOr(message, "content");
    if (!content.is_array() || content.empty()) return;
    std::string messageId = textAt(message, "id").value_or(stream->messageId.value_or("m"));
    for (std::size_t i = 0; i < content.size(); ++i) {
      const json& block = content[i];
      auto blockType = textAt(block, "type");
      if (blockType == "tool_use") {
        const json& input = memberOr(block, "input");
        reporter->toolStarted(textAt(block, "id").value_or(""), textAt(block, "name").value_or(""),
                              input.is_object() ? input : json::object());
      } else if (blockType == "thinking") {
        auto text = textAt(block, "thinking");
        if (!text || text->empty()) continue;
        long long index = static_cast<long long>(i);
        if (content.size() == 1)
          if (auto recorded = stream->lastIndexes.find(messageId); recorded != stream->lastIndexes.end())
            index = recorded->second;
        std::string id = messageId + "-" + std::to_string(index);
        reporter->thought(id, *text);
      }
    }
    return;
  }
  if (*type == "user") {
    const json& content = memberOr(memberOr(object, "message"), "content");
    if (!content.is_array()) return;
    for (const auto& block : content) {
      if (textAt(block, "type") != "tool_result") continue;
      auto id = textAt(block, "tool_use_id");
      if (!id) continue;
      const json& isError = memberOr(block, "is_error");
      reporter->toolEnded(*id, isError.is_boolean() && isError.get<bool>(), memberOr(block, "content"));
    }
  }
}

void ClaudeDriver::handleResult(const std::string& chatKey, const json& object) {
  auto stream = streams_.at(chatKey);
  ClaudeStream& state = *stream;
  const json& isError = memberOr(object, "is_error");
  bool failed = false;
  if (isError.is_boolean() && isError.get<bool>())
    failed = true;
  else if (auto subtype = textAt(object, "subtype"))
    failed = *subtype != "success";

  // A resumed process that ends before it ever began a turn could not resume
  // the session: the run reports that as did-not-start, not as a turn.
  if (state.resumed && !state.initSeen && !state.started && textAt(object, "subtype") == "error_during_execution") {
    state.resumeFailed = true;
    return;
  }

  bool ours = state.ourTurnOpen;
  if (!state.initSeen && state.pendingInputs > 0) {
    // A result with no init before it still answers our line.
    state.pendingInputs -= 1;
    ours = true;
    book_.markBegun(chatKey);
  }
  state.ourTurnOpen = false;
  stream->started = true;
  stream->lastUsed = MonoClock::now();
  if (!ours) return;  // the end of a turn claude began by itself

  if (state.pendingInputs > 0 || stream->steered) {
    // A steering line is still to be answered: claude begins another turn
    // for it, whose own result ends ours.
    stream->steered = false;
    stream->steeredEndFailed = failed;
    startSteeredEnd(chatKey, stream->outputCount, failed);
    return;
  }
  book_.end(chatKey, failed);
  hooks_.save();
  hooks_.tend();
}

void ClaudeDriver::startSteeredEnd(const std::string& chatKey, std::uint64_t outputCount, bool failed) {
  std::weak_ptr<ClaudeDriver> weak = weak_from_this();
  auto task = [](std::weak_ptr<ClaudeDriver> weak, std::string key, std::uint64_t seen, bool failed,
                 std::chrono::milliseconds wait) -> Task<void> {
    for (;;) {
      co_await sleepFor(wait);
      auto driver = weak.lock();
      if (!driver || !driver->book_.isRunning(key)) co_return;
      auto found = driver->streams_.find(key);
      if (found != driver->streams_.end()) {
        ClaudeStream& state = *found->second;
        // claude is answering the steering line: that answer's result ends the turn.
        if (state.ourTurnOpen) co_return;
        if (state.outputCount != seen) {
          seen = state.outputCount;
          continue;  // still writing: look again later
        }
        state.pendingInputs = 0;
        state.steeredEndFailed.reset();
      }
      driver->book_.end(key, failed);
      driver->hooks_.save();
      driver->hooks_.tend();
      co_return;
    }
  };
  tasks_.spawn(task(weak, chatKey, outputCount, failed, timings_.steeredEnd));
}

}  // namespace veltrane
