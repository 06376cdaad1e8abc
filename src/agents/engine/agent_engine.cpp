#include "agents/engine/agent_engine.h"

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>

#include "agents/engine/agent_launch.h"
#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_items.h"
#include "agents/engine/codex_server.h"
#include "agents/state/agents_state.h"
#include "agents/tools/agent_kind_rules.h"
#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/child_processes.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

using nlohmann::json;
using Clock = std::chrono::system_clock;
using Failure = AgentSessionStarter::Failure;

namespace {

std::optional<std::string> textAt(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

const json& memberOr(const json& object, const char* key) {
  static const json null;
  if (!object.is_object()) return null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

std::optional<AgentEngine::Phase> phaseFromString(std::string_view raw) {
  if (raw == "running") return AgentEngine::Phase::running;
  if (raw == "finished") return AgentEngine::Phase::finished;
  if (raw == "failed") return AgentEngine::Phase::failed;
  return std::nullopt;
}

// The file's record: {"codex"?, "claudes", "turns"}, keys in that order.
struct SavedFile {
  std::optional<CodexServer::Saved> codex;
  std::map<std::string, ClaudeStream::Saved> claudes;
  std::map<std::string, AgentEngine::Turn> turns;
};

std::string encode(const SavedFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto pipe = [](const AgentPipe::Saved& p) {
    nlohmann::ordered_json j;
    to_json(j, p);
    return j;
  };
  if (file.codex) {
    nlohmann::ordered_json codex = nlohmann::ordered_json::object();
    codex["pipe"] = pipe(file.codex->pipe);
    codex["keyPrint"] = file.codex->keyPrint;
    codex["initialized"] = file.codex->initialized;
    codex["chats"] = nlohmann::ordered_json::object();
    for (const auto& [thread, chat] : file.codex->chats) codex["chats"][thread] = chat;
    out["codex"] = std::move(codex);
  }
  out["claudes"] = nlohmann::ordered_json::object();
  for (const auto& [key, stream] : file.claudes) {
    nlohmann::ordered_json s = nlohmann::ordered_json::object();
    s["pipe"] = pipe(stream.pipe);
    s["sessionId"] = stream.sessionId;
    s["signature"] = stream.signature;
    if (stream.turns) {
      json turns = *stream.turns;
      s["turns"] = nlohmann::ordered_json::parse(turns.dump());
    }
    out["claudes"][key] = std::move(s);
  }
  out["turns"] = nlohmann::ordered_json::object();
  for (const auto& [key, turn] : file.turns) {
    json plain = turn;
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    for (const char* field : {"kind", "threadKey", "workerId", "sessionId", "startedAt", "phase", "liveRunId",
                              "codexTurnId"})
      if (plain.contains(field)) t[field] = nlohmann::ordered_json::parse(plain[field].dump());
    out["turns"][key] = std::move(t);
  }
  return out.dump();
}

SavedFile decode(const std::string& text) {
  json j = json::parse(text);  // throws on bad JSON
  if (!j.is_object()) throw UnreadableRecord("not an object");
  if (!j.contains("claudes") || !j.contains("turns")) throw UnreadableRecord("claudes or turns missing");
  if (!j["claudes"].is_object() || !j["turns"].is_object()) throw UnreadableRecord("claudes or turns not objects");
  SavedFile file;
  if (j.contains("codex") && !j["codex"].is_null()) file.codex = j["codex"].get<CodexServer::Saved>();
  for (auto& [key, value] : j["claudes"].items()) file.claudes[key] = value.get<ClaudeStream::Saved>();
  for (auto& [key, value] : j["turns"].items()) file.turns[key] = value.get<AgentEngine::Turn>();
  return file;
}

// Every "pid" a text names, for the log line of a file that does not read.
void collectPids(const json& value, std::vector<std::int64_t>& out) {
  if (value.is_object()) {
    for (auto& [key, member] : value.items()) {
      if (key == "pid" && member.is_number_integer()) out.push_back(member.get<std::int64_t>());
      collectPids(member, out);
    }
  } else if (value.is_array()) {
    for (const auto& member : value) collectPids(member, out);
  }
}

// The agent processes of pipes in our own logs folder that `named` does not
// list: started just before a kill, before their launch reached the state
// file. Each is known by its standard input being the pipe's FIFO; pipes
// whose process is gone come back with pid 0.
std::vector<AgentPipe::Saved> unknownPipes(const std::filesystem::path& folder, const std::set<std::string>& named) {
  namespace fs = std::filesystem;
  std::vector<AgentPipe::Saved> found;
  std::map<std::pair<dev_t, ino_t>, std::size_t> byFifo;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("live-", 0) != 0 || it->path().extension() != ".in") continue;
    std::string input = it->path().string();
    if (named.count(input)) continue;
    struct stat st {};
    if (::lstat(input.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    AgentPipe::Saved saved;
    saved.input = input;
    saved.output = (it->path().parent_path() / it->path().stem()).string() + ".out";
    byFifo[{st.st_dev, st.st_ino}] = found.size();
    found.push_back(std::move(saved));
  }
  if (found.empty()) return found;
  for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    struct stat st {};
    if (::stat(("/proc/" + name + "/fd/0").c_str(), &st) != 0) continue;
    auto match = byFifo.find({st.st_dev, st.st_ino});
    if (match != byFifo.end()) found[match->second].pid = std::stoi(name);
  }
  return found;
}

}  // namespace

// What only the engine's own code uses: the Codex and Claude turn logic,
// kept out of the header so the public interface stays small.
struct AgentEngine::Internals {
  // A Codex server being launched and initialised: later turns wait for it
  // instead of taking its unfinished handshake for a dead one.
  struct CodexStartup {
    std::shared_ptr<CodexServer> server;
    std::vector<Resolver<void>> waiters;
  };

  static Task<std::shared_ptr<CodexServer>> ensureCodexServer(std::shared_ptr<AgentEngine> self, Request request);
  static void adoptCodex(AgentEngine& self, std::shared_ptr<CodexServer> server);
  static void stopCodexServer(AgentEngine& self);
  static void handleCodexNotification(AgentEngine& self, const std::string& method, const json& params);

  static void adoptClaude(AgentEngine& self, std::shared_ptr<ClaudeStream> stream, const std::string& chatKey);
  static void handleClaudeMessage(AgentEngine& self, const std::string& chatKey, const json& object);
  static void claudeResult(AgentEngine& self, const std::string& chatKey, const json& object);
  static void stopClaude(AgentEngine& self, const std::string& chatKey);
  static void dropTurnSilently(AgentEngine& self, const std::string& chatKey);

  static void beginTurn(AgentEngine& self, const Request& request, const std::string& sessionId);
  static void startTending(AgentEngine& self);
  static void startSteeredEnd(AgentEngine& self, const std::string& chatKey, std::uint64_t outputCount, bool failed);
  static std::shared_ptr<AgentLiveReporter> makeReporter(AgentEngine& self, const Turn& turn, std::string runId,
                                                         bool resumed, std::optional<std::string> key);
  static bool anyCodexRunning(const AgentEngine& self);
  struct Restoring;
  static Restoring readForRestore(const std::filesystem::path& path);
  static void finishRestore(AgentEngine& self, Restoring restoring);
  // Saves once the lines being handed over now have been handled: the saved
  // read offsets follow what was handled, so a kill re-handles (and shows
  // again) next to nothing. Calls in one main-loop turn make one save.
  static void saveSoon(AgentEngine& self);
};

struct AgentEngine::Private {
  std::shared_ptr<Internals::CodexStartup> codexStartup;
  // Codex turn ids of turns replaced while running: their late notices
  // must not touch the chat's new turn.
  std::set<std::string> retiredCodexTurns;
  // The thoughts of each chat's running turn that have text: a Codex
  // summary part opens a blank line only after text. The text itself is
  // the reporter's, streamed to it piece by piece.
  std::map<std::string, std::set<std::string>> thoughts;
  bool saveScheduled = false;
  // The state file is being read: saves wait (they would write an empty
  // state over it), and so do new turns.
  bool restoring = false;
  std::vector<Resolver<void>> restoreWaiters;
  // The newest state not yet taken by a write on the queue: saves made while
  // one waits replace it, so a slow disk costs writes, never a backlog.
  struct PendingWrite {
    std::mutex mutex;
    std::optional<SavedFile> file;
  };
  std::shared_ptr<PendingWrite> pendingWrite = std::make_shared<PendingWrite>();
};

// A process started on the engine's queue, until the main loop claims it:
// when the run that asked for it is gone by then, nobody will, and it is
// stopped instead of being left to run unknown.
struct LaunchedPipe {
  std::shared_ptr<AgentPipe> pipe;
  static std::shared_ptr<LaunchedPipe> of(std::shared_ptr<AgentPipe> pipe) {
    auto launched = std::make_shared<LaunchedPipe>();
    launched->pipe = std::move(pipe);
    return launched;
  }
  std::shared_ptr<AgentPipe> claim() { return std::exchange(pipe, nullptr); }
  LaunchedPipe() = default;
  LaunchedPipe(const LaunchedPipe&) = delete;
  LaunchedPipe& operator=(const LaunchedPipe&) = delete;
  ~LaunchedPipe() {
    if (pipe) pipe->stop();
  }
};

// ---- making ----

std::shared_ptr<AgentEngine> AgentEngine::make() { return make(Dependencies{}); }

std::shared_ptr<AgentEngine> AgentEngine::make(Dependencies deps) {
  return std::shared_ptr<AgentEngine>(new AgentEngine(std::move(deps)));
}

AgentEngine::AgentEngine(Dependencies deps)
    : deps_(std::move(deps)),
      queue_(std::make_unique<SerialQueue>("ai.veltrane.agent-engine")),
      private_(std::make_unique<Private>()) {}

// Reporters are released, not finished: a turn still running goes on after
// a restart under the same run. queue_'s destructor writes what is queued.
AgentEngine::~AgentEngine() = default;

std::filesystem::path AgentEngine::stateFile() const {
  if (deps_.stateFile.empty()) {
    AgentsState::logsFolder();  // makes the application's folder and its logs folder, once
    deps_.stateFile = appSupportFolder() / "agent-engine.json";
  }
  return deps_.stateFile;
}

ClaudeStream* AgentEngine::claude(const std::string& chatKey) const {
  auto found = claudes_.find(chatKey);
  return found == claudes_.end() ? nullptr : found->second.get();
}

std::optional<AgentEngine::Turn> AgentEngine::turn(const std::string& chatKey) const {
  auto found = turns_.find(chatKey);
  if (found == turns_.end()) return std::nullopt;
  return found->second;
}

bool AgentEngine::isRunning(const std::string& chatKey) const {
  auto found = turns_.find(chatKey);
  return found != turns_.end() && found->second.phase == Phase::running;
}

bool AgentEngine::hasRunningTurn() const {
  // Until the state file is read, a turn from before the restart may run.
  if (private_->restoring) return true;
  return std::any_of(turns_.begin(), turns_.end(), [](const auto& entry) { return entry.second.phase == Phase::running; });
}

bool AgentEngine::Internals::anyCodexRunning(const AgentEngine& self) {
  return std::any_of(self.turns_.begin(), self.turns_.end(), [](const auto& entry) {
    return entry.second.kind == AgentKind::codex && entry.second.phase == Phase::running;
  });
}

// ---- turns ----

std::shared_ptr<AgentLiveReporter> AgentEngine::Internals::makeReporter(AgentEngine& self, const Turn& turn,
                                                                        std::string runId, bool resumed,
                                                                        std::optional<std::string> key) {
  if (!self.deps_.makeReporter) return nullptr;
  auto place = AgentLiveReporter::Place::parse(turn.kind, turn.workerId, turn.threadKey);
  if (!place) return nullptr;
  return self.deps_.makeReporter(*place, std::move(runId), resumed, std::move(key));
}

void AgentEngine::Internals::beginTurn(AgentEngine& self, const Request& request, const std::string& sessionId) {
  const std::string& key = request.chatKey;
  // A turn still running is ended, and told, before it is replaced.
  if (auto old = self.turns_.find(key); old != self.turns_.end() && old->second.phase == Phase::running) {
    if (old->second.codexTurnId) self.private_->retiredCodexTurns.insert(*old->second.codexTurnId);
    self.endTurn(key, true);
  }
  Turn turn;
  turn.kind = request.wake.kind;
  turn.threadKey = request.wake.threadKey;
  turn.workerId = request.identity.workerId;
  turn.sessionId = sessionId;
  turn.startedAt = Clock::now();
  turn.phase = Phase::running;
  if (auto old = self.reporters_.find(key); old != self.reporters_.end()) {
    auto reporter = old->second;
    self.reporters_.erase(old);
    reporter->finish();
  }
  self.private_->thoughts.erase(key);
  if (auto reporter = makeReporter(self, turn, AgentLiveReporter::newRunId(), false, request.identity.key)) {
    turn.liveRunId = reporter->runId();
    self.reporters_[key] = reporter;
    self.turns_[key] = turn;
    reporter->start();
  } else {
    self.turns_[key] = turn;
  }
  self.save();
  startTending(self);
}

void AgentEngine::endTurn(const std::string& chatKey, bool failed) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || found->second.phase != Phase::running) return;
  found->second.phase = failed ? Phase::failed : Phase::finished;
  Turn turn = found->second;
  private_->thoughts.erase(chatKey);
  if (auto reporter = reporters_.find(chatKey); reporter != reporters_.end()) {
    auto r = reporter->second;
    reporters_.erase(reporter);
    r->finish();
  }
  save();
  if (onTurnEnded_) {
    auto handler = onTurnEnded_;
    handler(turn.kind, turn.threadKey, failed);
  }
}

// A turn whose start failed with didNotStart: the caller hears of it through
// that error, so no turn-ended callback follows.
void AgentEngine::Internals::dropTurnSilently(AgentEngine& self, const std::string& chatKey) {
  self.turns_.erase(chatKey);
  self.private_->thoughts.erase(chatKey);
  if (auto reporter = self.reporters_.find(chatKey); reporter != self.reporters_.end()) {
    auto r = reporter->second;
    self.reporters_.erase(reporter);
    r->finish();
  }
}

// ---- the state file ----

void AgentEngine::save() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (private_->restoring) return;  // the restore saves when it is done
  SavedFile file;
  if (codex_) {
    file.codex = codex_->saved();
    file.codex->pipe = codex_->pipe().snapshot();
  }
  for (const auto& [key, stream] : claudes_) file.claudes[key] = stream->current();
  file.turns = turns_;
  auto path = stateFile();
  auto pending = private_->pendingWrite;
  bool queued;
  {
    std::lock_guard lock(pending->mutex);
    queued = pending->file.has_value();
    pending->file = std::move(file);
  }
  if (queued) return;  // the write already queued takes this state
  queue_->async([pending, path] {
    SavedFile newest;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->file) return;
      newest = std::move(*pending->file);
      pending->file.reset();
    }
    std::string text;
    try {
      text = encode(newest);
    } catch (...) {
      return;
    }
    writeFileAtomically(path, text, 0600);
  });
}

void AgentEngine::Internals::saveSoon(AgentEngine& self) {
  if (self.private_->saveScheduled) return;
  self.private_->saveScheduled = true;
  std::weak_ptr<AgentEngine> weak = self.weak_from_this();
  postToMain([weak] {
    auto engine = weak.lock();
    if (!engine) return;
    engine->private_->saveScheduled = false;
    engine->save();
  });
}

void AgentEngine::flushSaves() { queue_->drain(); }

bool AgentEngine::saveIsDue() const { return private_->saveScheduled; }

// What the restore reads and checks off the main loop: the file, and a
// pipe for each saved process that is still ours (the files of the others
// are removed there too).
struct AgentEngine::Internals::Restoring {
  SavedFile file;
  std::shared_ptr<AgentPipe> codexPipe;
  std::map<std::string, std::shared_ptr<AgentPipe>> claudePipes;
  // Agents nobody recorded, to be stopped.
  std::vector<std::shared_ptr<AgentPipe>> strays;
};

AgentEngine::Internals::Restoring AgentEngine::Internals::readForRestore(const std::filesystem::path& path) {
  Restoring out;
  SavedFile& file = out.file;
  ReadFailure why = ReadFailure::missing;
  auto text = readFile(path, kReadFileLimit, &why);
  if (!text && (why == ReadFailure::notAFile || why == ReadFailure::tooLarge)) {
    // Not read (it could hang or never end) and not written over.
    auto moved = moveAsideUnreadable(path, "agent-engine");
    log::error("Veltrane could not read agent-engine.json (" + describeReadFailure(why) + "); it was kept as " +
               (moved ? moved->filename().string() : std::string("it is")) + ".");
  }
  if (text) {
    try {
      file = decode(*text);
    } catch (const std::exception& error) {
      // Kept aside, never overwritten by the next save; its processes are
      // not ours to guess about, but they are named.
      std::vector<std::int64_t> pids;
      json loose = json::parse(*text, nullptr, false);
      if (!loose.is_discarded()) collectPids(loose, pids);
      auto moved = moveAsideUnreadable(path, "agent-engine");
      std::string names;
      for (auto pid : pids) names += (names.empty() ? "" : ", ") + std::to_string(pid);
      log::error("Veltrane could not read agent-engine.json (" + std::string(error.what()) + "); it was kept as " +
                 (moved ? moved->filename().string() : std::string("it is")) +
                 (pids.empty() ? std::string(".") : ". Agent processes it named, left running: " + names + "."));
      file = {};
    }
  }
  if (file.codex) {
    out.codexPipe = AgentPipe::reattach(file.codex->pipe, "codex");
    if (!out.codexPipe) discardPipeFiles(file.codex->pipe);
  }
  for (const auto& [key, saved] : file.claudes) {
    if (!AgentPipe::processIsOurs(saved.pipe)) {
      discardPipeFiles(saved.pipe);
      continue;
    }
    out.claudePipes[key] = std::make_shared<AgentPipe>(saved.pipe, "claude");
  }
  std::set<std::string> named;
  if (file.codex) named.insert(file.codex->pipe.input);
  for (const auto& [key, saved] : file.claudes) named.insert(saved.pipe.input);
  for (auto& stray : unknownPipes(path.parent_path() / "AgentLogs", named)) {
    if (stray.pid > 0 && AgentPipe::processIsOurs(stray)) {
      std::string name = std::filesystem::path(stray.input).stem().string();
      out.strays.push_back(std::make_shared<AgentPipe>(stray, name));
    } else {
      discardPipeFiles(stray);
    }
  }
  return out;
}

void AgentEngine::restore() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (restored_) return;
  restored_ = true;
  private_->restoring = true;
  std::weak_ptr<AgentEngine> weak = weak_from_this();
  auto task = [](std::weak_ptr<AgentEngine> weak, SerialQueue* queue, std::filesystem::path path) -> Task<void> {
    // The queue lives as long as the engine, and the job always runs.
    auto reading = runOn(*queue, [path] { return Internals::readForRestore(path); });
    auto restoring = co_await reading;
    auto engine = weak.lock();
    if (!engine) co_return;
    Internals::finishRestore(*engine, std::move(restoring));
  };
  tasks_.spawn(task(weak, queue_.get(), stateFile()));
}

Task<void> AgentEngine::restored() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  while (self->private_->restoring) {
    auto waiting = awaitCallback<void>([self](Resolver<void> r) { self->private_->restoreWaiters.push_back(std::move(r)); });
    co_await waiting;
  }
}

void AgentEngine::Internals::finishRestore(AgentEngine& self, Restoring restoring) {
  SavedFile& file = restoring.file;
  for (auto& stray : restoring.strays) {
    log::info("Veltrane stopped an agent process it had started but not recorded (" +
              std::to_string(stray->saved().pid) + ").");
    stray->killDelay = self.deps_.timings.killDelay;
    stray->stop();
  }
  self.turns_ = file.turns;

  if (file.codex && restoring.codexPipe) {
    restoring.codexPipe->killDelay = self.deps_.timings.killDelay;
    auto server = CodexServer::make(std::move(restoring.codexPipe), *file.codex);
    adoptCodex(self, std::move(server));
  }
  for (auto& [key, pipe] : restoring.claudePipes) {
    const ClaudeStream::Saved& saved = file.claudes.at(key);
    pipe->killDelay = self.deps_.timings.killDelay;
    auto stream = ClaudeStream::make(std::move(pipe), saved);
    if (saved.turns) {
      stream->restoreTurns(*saved.turns);
    } else {
      // A file of an older version: a turn found running is taken to be
      // claude's answer to our last line.
      stream->started = true;
      stream->initSeen = true;
      stream->ourTurnOpen = self.isRunning(key);
    }
    adoptClaude(self, std::move(stream), key);
  }
  std::vector<std::string> dead;
  for (auto& [key, turn] : self.turns_) {
    if (turn.phase != Phase::running) continue;
    bool alive = false;
    if (turn.kind == AgentKind::claude) {
      auto stream = self.claudes_.find(key);
      alive = stream != self.claudes_.end() && stream->second->isAlive();
    } else {
      alive = self.codex_ && self.codex_->isAlive();
    }
    if (!alive) {
      dead.push_back(key);
      continue;
    }
    auto runId = turn.liveRunId.value_or(AgentLiveReporter::newRunId());
    if (auto reporter = makeReporter(self, turn, runId, true, std::nullopt)) {
      turn.liveRunId = runId;
      self.reporters_[key] = reporter;
      reporter->start();
    }
  }
  for (const auto& key : dead) self.endTurn(key, true);
  self.private_->restoring = false;
  auto waiters = std::move(self.private_->restoreWaiters);
  self.private_->restoreWaiters.clear();
  for (auto& waiter : waiters) waiter.resolve();
  self.save();
  startTending(self);
}

// ---- Codex ----

void AgentEngine::Internals::adoptCodex(AgentEngine& self, std::shared_ptr<CodexServer> server) {
  self.codex_ = server;
  std::weak_ptr<AgentEngine> weak = self.weak_from_this();
  server->setOnNotification([weak](const std::string& method, const json& params) {
    if (auto engine = weak.lock()) handleCodexNotification(*engine, method, params);
  });
  server->attach();
}

void AgentEngine::Internals::stopCodexServer(AgentEngine& self) {
  if (!self.codex_) return;
  auto server = std::move(self.codex_);
  self.codex_.reset();
  server->stop();
  std::vector<std::string> running;
  for (const auto& [key, turn] : self.turns_)
    if (turn.kind == AgentKind::codex && turn.phase == Phase::running) running.push_back(key);
  for (const auto& key : running) self.endTurn(key, true);
  self.save();
}

Task<std::shared_ptr<CodexServer>> AgentEngine::Internals::ensureCodexServer(std::shared_ptr<AgentEngine> self,
                                                                           Request request) {
  auto print = keyPrint(request.identity.key);
  // A server whose handshake is under way is waited for, then judged.
  while (auto startup = self->private_->codexStartup) {
    if (startup->server != self->codex_) {
      self->private_->codexStartup.reset();
      break;
    }
    auto waiting = awaitCallback<void>([startup](Resolver<void> r) { startup->waiters.push_back(std::move(r)); });
    co_await waiting;
  }
  if (self->codex_) {
    if (self->codex_->isAlive()) {
      bool sameKey = self->codex_->saved().keyPrint == print;
      // A server that never finished its handshake cannot be trusted with a turn.
      if ((sameKey && self->codex_->saved().initialized) || anyCodexRunning(*self)) co_return self->codex_;
    }
    stopCodexServer(*self);
  }
  // Announced before the launch, which waits on the queue: a second run
  // meanwhile waits for this server instead of starting one of its own.
  auto startup = std::make_shared<CodexStartup>();
  self->private_->codexStartup = startup;
  auto release = [&self, startup] {
    if (self->private_->codexStartup == startup) self->private_->codexStartup.reset();
    for (auto& waiter : startup->waiters) waiter.resolve();
    startup->waiters.clear();
  };
  std::shared_ptr<AgentPipe> pipe;
  try {
    auto launching = runOn(*self->queue_, [path = request.agentPath, key = request.identity.key] {
      return LaunchedPipe::of(CodexServer::startProcess(path, key));
    });
    auto launched = co_await launching;
    pipe = launched->claim();
  } catch (...) {
    release();
    throw;
  }
  if (!pipe) {
    release();
    throw Failure(Failure::Case::didNotStart);
  }
  CodexServer::Saved fresh;
  fresh.pipe = pipe->saved();
  fresh.keyPrint = print;
  auto server = CodexServer::make(std::move(pipe), std::move(fresh));
  server->pipe().killDelay = self->deps_.timings.killDelay;
  startup->server = server;
  adoptCodex(*self, server);
  // Recorded before it can do anything: a kill during the handshake must
  // not leave a server that no later launch knows about.
  self->save();
  // The name is the client's identifier, which the other side may parse; the title is only shown.
  json params = {
      {"clientInfo", {{"name", "veltrane-mac"}, {"title", "Veltrane for Linux"}, {"version", appVersion()}}}};
  bool ok = true;
  try {
    auto answer = server->request("initialize", std::move(params), self->deps_.timings.request);
    co_await answer;
  } catch (const Cancelled&) {
    release();
    throw;
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    if (self->codex_ == server) stopCodexServer(*self);
    release();
    throw Failure(Failure::Case::didNotStart);
  }
  // Written before any thread request; whether it went is not looked at.
  auto initialized = server->notify("initialized", json::object());
  co_await initialized;
  server->saved().initialized = true;
  self->save();
  release();
  co_return server;
}

Task<std::string> AgentEngine::runCodex(Request request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  auto restoring = restored();
  co_await restoring;
  auto ensuring = Internals::ensureCodexServer(self, request);
  auto server = co_await ensuring;

  json params = json::object();
  params["cwd"] = request.folder;
  params["sandbox"] = std::string(AgentLaunch::codexSandbox(request.access));
  auto approvals = codexSettings(request.access, request.approvals);
  params["approvalPolicy"] = approvals.approvalPolicy;
  if (approvals.reviewer) params["approvalsReviewer"] = *approvals.reviewer;
  params["developerInstructions"] = AgentLaunch::codexDeveloperInstructions();
  if (request.model) params["model"] = *request.model;

  std::string threadId;
  if (request.continuing) {
    params["threadId"] = *request.continuing;
    params["excludeTurns"] = true;
    try {
      auto resuming = server->request("thread/resume", std::move(params), deps_.timings.request);
      co_await resuming;
    } catch (const CodexServer::Failure& failure) {
      if (failure.which() == CodexServer::Failure::Case::refused) throw Failure(Failure::Case::didNotStart);
      throw;
    }
    threadId = *request.continuing;
  } else {
    auto starting = server->request("thread/start", std::move(params), deps_.timings.request);
    json answer = co_await starting;
    auto id = textAt(memberOr(answer, "thread"), "id");
    if (!id) throw Failure(Failure::Case::didNotStart);
    threadId = *id;
  }
  server->saved().chats[threadId] = request.chatKey;

  json turnParams = json::object();
  turnParams["threadId"] = threadId;
  turnParams["input"] = json::array({{{"type", "text"}, {"text", request.prompt}}});
  turnParams["summary"] = "detailed";
  if (request.effort) turnParams["effort"] = *request.effort;

  // Recorded before it is sent: the first notifications find the turn.
  Internals::beginTurn(*this, request, threadId);
  json answer;
  try {
    auto starting = server->request("turn/start", std::move(turnParams), deps_.timings.request);
    answer = co_await starting;
  } catch (const Cancelled&) {
    endTurn(request.chatKey, true);
    throw;
  } catch (...) {
    endTurn(request.chatKey, true);
    throw;
  }
  if (auto id = textAt(memberOr(answer, "turn"), "id")) {
    auto found = turns_.find(request.chatKey);
    if (found != turns_.end() && found->second.phase == Phase::running && found->second.sessionId == threadId &&
        !found->second.codexTurnId) {
      found->second.codexTurnId = *id;
      save();
    }
  }
  co_return threadId;
}

void AgentEngine::Internals::handleCodexNotification(AgentEngine& self, const std::string& method,
                                                     const json& params) {
  if (!self.codex_) return;
  auto threadId = textAt(params, "threadId");
  if (!threadId) return;
  const auto& chats = self.codex_->saved().chats;
  auto chat = chats.find(*threadId);
  if (chat == chats.end()) return;
  const std::string key = chat->second;
  saveSoon(self);
  auto reporterFound = self.reporters_.find(key);
  auto reporter = reporterFound == self.reporters_.end() ? nullptr : reporterFound->second;
  auto turnFound = self.turns_.find(key);

  // Whether a turn notice is about the chat's running turn: once its Codex
  // turn id is known, another id is another turn.
  auto isOurs = [&](const std::optional<std::string>& turnId) {
    if (turnFound == self.turns_.end()) return false;
    const Turn& turn = turnFound->second;
    if (turn.sessionId != *threadId) return false;
    if (turnId && self.private_->retiredCodexTurns.count(*turnId)) return false;
    if (turn.codexTurnId && turnId && *turn.codexTurnId != *turnId) return false;
    return true;
  };

  if (method == "turn/started") {
    auto id = textAt(memberOr(params, "turn"), "id");
    if (id && isOurs(id) && turnFound->second.phase == Phase::running && !turnFound->second.codexTurnId)
      turnFound->second.codexTurnId = *id;
    return;
  }
  if (method == "turn/completed") {
    const json& turn = memberOr(params, "turn");
    auto id = textAt(turn, "id");
    if (!isOurs(id)) return;
    auto status = textAt(turn, "status");
    self.endTurn(key, !status || *status != "completed");
    startTending(self);
    return;
  }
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
    if (!delta->empty()) self.private_->thoughts[key].insert(*id);
    reporter->thoughtStreamed(*id, *delta);
    return;
  }
  if (method == "item/reasoning/summaryPartAdded") {
    auto id = textAt(params, "itemId");
    if (!id) return;
    // Codex announces every part, the first included: only a part that
    // follows text opens a blank line, so a thought never starts with one.
    if (!self.private_->thoughts[key].count(*id)) return;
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
      self.private_->thoughts[key].insert(*id);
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

// ---- Claude ----

void AgentEngine::Internals::adoptClaude(AgentEngine& self, std::shared_ptr<ClaudeStream> stream,
                                         const std::string& chatKey) {
  self.claudes_[chatKey] = stream;
  std::weak_ptr<AgentEngine> weak = self.weak_from_this();
  std::weak_ptr<ClaudeStream> weakStream = stream;
  stream->onMessage = [weak, weakStream, chatKey](const json& object) {
    auto engine = weak.lock();
    auto stream = weakStream.lock();
    if (!engine || !stream) return;
    // A stream replaced by a new launch no longer feeds the chat.
    auto current = engine->claudes_.find(chatKey);
    if (current == engine->claudes_.end() || current->second != stream) return;
    handleClaudeMessage(*engine, chatKey, object);
  };
  stream->attach();
}

void AgentEngine::Internals::stopClaude(AgentEngine& self, const std::string& chatKey) {
  auto found = self.claudes_.find(chatKey);
  if (found == self.claudes_.end()) return;
  auto stream = found->second;
  self.claudes_.erase(found);
  stream->onMessage = nullptr;
  stream->pipe().stop();
  // The turn it was running cannot end by itself any more.
  if (auto turn = self.turns_.find(chatKey);
      turn != self.turns_.end() && turn->second.kind == AgentKind::claude && turn->second.phase == Phase::running)
    self.endTurn(chatKey, true);
  self.save();
}

Task<std::string> AgentEngine::runClaude(Request request) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  auto restoring = restored();
  co_await restoring;
  const std::string key = request.chatKey;
  std::string signature = AgentLaunch::claudeSignature(request);

  if (request.continuing) {
    auto isStillWorking = deps_.isStillWorking
                              ? deps_.isStillWorking
                              : [](std::string job, std::string session) -> Task<bool> {
      return AgentSessionStarter::hasInteractiveProcess(std::move(job), std::move(session));
    };
    auto asking = isStillWorking(request.legacyClaudeJob.value_or(""), *request.continuing);
    if (co_await asking) throw Failure(Failure::Case::stillWorking);
  }

  if (auto live = claudes_.find(key); live != claudes_.end()) {
    auto stream = live->second;
    if (request.continuing && stream->isAlive() && stream->saved.signature == signature &&
        stream->saved.sessionId == *request.continuing) {
      Internals::beginTurn(*this, request, *request.continuing);
      stream->pendingInputs += 1;
      auto sending = stream->send(request.prompt);
      if (!co_await sending) {
        stream->pendingInputs -= 1;
        Internals::dropTurnSilently(*this, key);
        save();
        throw Failure(Failure::Case::didNotStart);
      }
      co_return *request.continuing;
    }
    Internals::stopClaude(*this, key);
  }

  if (request.legacyClaudeJob) {
    auto stopJob = deps_.stopClaudeJob ? deps_.stopClaudeJob : [](std::string job, std::string path) -> Task<void> {
      return AgentSessionStarter::stopClaudeJob(std::move(job), std::move(path));
    };
    auto stopping = stopJob(*request.legacyClaudeJob, request.agentPath);
    co_await stopping;
  }

  bool resume = request.continuing.has_value();
  std::string sessionId = resume ? *request.continuing : [] {
    std::string id = randomUUID();
    std::transform(id.begin(), id.end(), id.begin(), [](unsigned char c) { return std::tolower(c); });
    return id;
  }();
  // The tool file is written (and synced) and the FIFO made off the main loop.
  auto launching = runOn(*queue_, [request, sessionId, resume] {
    return LaunchedPipe::of(AgentLaunch::startClaudeProcess(request, sessionId, resume));
  });
  auto launched = co_await launching;
  auto pipe = launched->claim();
  if (!pipe) throw Failure(Failure::Case::didNotStart);
  auto stream = ClaudeStream::make(std::move(pipe), ClaudeStream::Saved{{}, sessionId, signature, std::nullopt});
  stream->saved.pipe = stream->pipe().saved();
  // Another run for this chat launched while this one waited on the queue:
  // this launch replaces it, as it would have before the wait.
  if (claudes_.count(key)) Internals::stopClaude(*this, key);
  stream->pipe().killDelay = deps_.timings.killDelay;
  stream->resumed = resume;
  stream->pendingInputs = 1;  // counted before any output can be read
  Internals::adoptClaude(*this, stream, key);
  Internals::beginTurn(*this, request, sessionId);

  auto sending = stream->send(request.prompt);
  if (!co_await sending) {
    // Replaced meanwhile: its turn was ended and told, and the chat's turn
    // is now another run's.
    if (claude(key) && claude(key) != stream.get()) co_return sessionId;
    Internals::dropTurnSilently(*this, key);
    if (claude(key) == stream.get()) Internals::stopClaude(*this, key);
    save();
    throw Failure(Failure::Case::didNotStart);
  }
  save();
  if (!resume) co_return sessionId;

  // A resumed session first shows that it started, or that it could not.
  auto deadline = std::chrono::steady_clock::now() + deps_.timings.resumeStartWait;
  stream->awaitingStart = true;
  struct Awaiting {
    std::shared_ptr<ClaudeStream> stream;
    ~Awaiting() { stream->awaitingStart = false; }
  } awaiting{stream};
  for (;;) {
    auto* current = claude(key);
    if (!current) break;  // removed, and nothing took its place: it did not start
    if (current != stream.get()) co_return sessionId;  // replaced by a newer run
    if (stream->resumeFailed) break;
    if (stream->started) co_return sessionId;
    if (!stream->isAlive()) break;
    if (std::chrono::steady_clock::now() >= deadline) co_return sessionId;
    co_await sleepFor(deps_.timings.resumeStartPoll);
  }
  Internals::dropTurnSilently(*this, key);
  Internals::stopClaude(*this, key);
  save();
  throw Failure(Failure::Case::didNotStart);
}

void AgentEngine::Internals::handleClaudeMessage(AgentEngine& self, const std::string& chatKey, const json& object) {
  auto streamFound = self.claudes_.find(chatKey);
  if (streamFound == self.claudes_.end()) return;
  auto stream = streamFound->second;
  stream->lastOutputAt = Clock::now();
  stream->outputCount += 1;
  saveSoon(self);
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
      if (state.selfStartNext || state.pendingInputs == 0) {
        // claude begins a turn of its own (a background task finished).
        state.selfStartNext = false;
        state.ourTurnOpen = false;
      } else {
        state.pendingInputs -= 1;
        state.ourTurnOpen = true;
      }
    }
    return;
  }
  if (*type == "result") {
    claudeResult(self, chatKey, object);
    return;
  }
  // Steps of a turn claude began by itself are not ours to report.
  auto reporterFound = self.reporters_.find(chatKey);
  auto reporter = reporterFound == self.reporters_.end() || !state.ourTurnOpen ? nullptr : reporterFound->second;
  if (*type == "stream_event") {
    const json& event = memberOr(object, "event");
    auto eventType = textAt(event, "type");
    if (eventType == "message_start") {
      auto id = textAt(memberOr(event, "message"), "id");
      if (id) {
        stream->messageId = *id;
      } else {
        std::string fresh = randomUUID();
        std::transform(fresh.begin(), fresh.end(), fresh.begin(), [](unsigned char c) { return std::tolower(c); });
        stream->messageId = fresh;
      }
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

void AgentEngine::Internals::claudeResult(AgentEngine& self, const std::string& chatKey, const json& object) {
  auto stream = self.claudes_.at(chatKey);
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
  }
  state.ourTurnOpen = false;
  stream->started = true;
  stream->lastUsed = Clock::now();
  if (!ours) return;  // the end of a turn claude began by itself

  if (state.pendingInputs > 0 || stream->steered) {
    // A steering line is still to be answered: claude begins another turn
    // for it, whose own result ends ours.
    stream->steered = false;
    startSteeredEnd(self, chatKey, stream->outputCount, failed);
    return;
  }
  self.endTurn(chatKey, failed);
  self.save();
  startTending(self);
}

void AgentEngine::Internals::startSteeredEnd(AgentEngine& self, const std::string& chatKey,
                                             std::uint64_t outputCount, bool failed) {
  std::weak_ptr<AgentEngine> weak = self.weak_from_this();
  auto task = [](std::weak_ptr<AgentEngine> weak, std::string key, std::uint64_t seen, bool failed,
                 std::chrono::milliseconds wait) -> Task<void> {
    for (;;) {
      co_await sleepFor(wait);
      auto engine = weak.lock();
      if (!engine || !engine->isRunning(key)) co_return;
      auto found = engine->claudes_.find(key);
      if (found != engine->claudes_.end()) {
        ClaudeStream& state = *found->second;
        // claude is answering the steering line: that answer's result ends the turn.
        if (state.ourTurnOpen) co_return;
        if (found->second->outputCount != seen) {
          seen = found->second->outputCount;
          continue;  // still writing: look again later
        }
        state.pendingInputs = 0;
      }
      engine->endTurn(key, failed);
      engine->save();
      startTending(*engine);
      co_return;
    }
  };
  self.tasks_.spawn(task(weak, chatKey, outputCount, failed, self.deps_.timings.steeredEnd));
}

// ---- steering ----

Task<bool> AgentEngine::steer(std::string chatKey, std::string text) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto self = shared_from_this();
  auto restoring = restored();
  co_await restoring;
  auto found = turns_.find(chatKey);
  if (found == turns_.end() || found->second.phase != Phase::running) co_return false;
  Turn turn = found->second;
  if (turn.kind == AgentKind::codex) {
    if (!codex_ || !codex_->isAlive() || !turn.codexTurnId) co_return false;
    json params = {{"threadId", turn.sessionId},
                   {"expectedTurnId", *turn.codexTurnId},
                   {"input", json::array({{{"type", "text"}, {"text", text}}})}};
    try {
      auto steering = codex_->request("turn/steer", std::move(params), deps_.timings.request);
      co_await steering;
      co_return true;
    } catch (const Cancelled&) {
      throw;
    } catch (...) {
      co_return false;
    }
  }
  auto stream = claudes_.find(chatKey);
  if (stream == claudes_.end() || !stream->second->isAlive() || !stream->second->started) co_return false;
  auto live = stream->second;
  live->pendingInputs += 1;
  auto sending = live->send(std::move(text));
  if (!co_await sending) {
    live->pendingInputs -= 1;
    co_return false;
  }
  live->steered = true;
  co_return true;
}

// ---- tending and stopping ----

void AgentEngine::Internals::startTending(AgentEngine& self) {
  if (self.tending_ && !self.tending_.isCancelled()) return;
  std::weak_ptr<AgentEngine> weak = self.weak_from_this();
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
  self.tending_ = self.tasks_.spawn(loop(weak, self.deps_.timings.tending));
}

bool AgentEngine::tendingPass() {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto now = Clock::now();
  std::vector<std::string> gone;
  for (const auto& [key, turn] : turns_) {
    if (turn.phase != Phase::running) continue;
    bool alive;
    if (turn.kind == AgentKind::claude) {
      auto stream = claudes_.find(key);
      if (stream != claudes_.end() && stream->second->awaitingStart) continue;
      alive = stream != claudes_.end() && stream->second->isAlive();
    } else {
      alive = codex_ && codex_->isAlive();
    }
    if (!alive) gone.push_back(key);
  }
  for (const auto& key : gone) endTurn(key, true);

  std::vector<std::string> toStop;
  for (const auto& [key, stream] : claudes_) {
    if (stream->awaitingStart) continue;
    if (!stream->isAlive()) {
      toStop.push_back(key);
    } else if (!isRunning(key) && now - stream->lastUsed >= deps_.timings.claudeIdle) {
      toStop.push_back(key);
    }
  }
  for (const auto& key : toStop) Internals::stopClaude(*this, key);

  if (codex_) {
    if (!codex_->isAlive())
      Internals::stopCodexServer(*this);
    else if (!Internals::anyCodexRunning(*this) && now - codex_->lastUsed() >= deps_.timings.codexIdle)
      Internals::stopCodexServer(*this);
  }

  for (auto it = turns_.begin(); it != turns_.end();) {
    if (it->second.phase != Phase::running && it->second.startedAt <= now - deps_.timings.pruneAge)
      it = turns_.erase(it);
    else
      ++it;
  }
  save();
  return codex_ || !claudes_.empty() || hasRunningTurn();
}

void AgentEngine::stopIdle() {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<std::string> idle;
  for (const auto& [key, stream] : claudes_)
    if (!isRunning(key)) idle.push_back(key);
  for (const auto& key : idle) Internals::stopClaude(*this, key);
  if (!Internals::anyCodexRunning(*this)) Internals::stopCodexServer(*this);
  save();
}

void AgentEngine::stopAtQuit() {
  VELTRANE_ASSERT_MAIN_THREAD();
  stopIdle();
  // A stop's SIGKILL would otherwise die with this process: the stopped
  // agents get at most killDelay to end, then what is left of them is killed.
  ChildProcesses::finishPendingStopsBeforeQuit(deps_.timings.killDelay);
  tasks_.cancelAll();
  tending_ = {};
  flushSaves();
}

void AgentEngine::stopIdleClaude(const std::string& chatKey) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!claudes_.count(chatKey) || isRunning(chatKey)) return;
  Internals::stopClaude(*this, chatKey);
}

// ---- records ----

std::string_view toString(AgentEngine::Phase phase) {
  switch (phase) {
    case AgentEngine::Phase::running: return "running";
    case AgentEngine::Phase::finished: return "finished";
    case AgentEngine::Phase::failed: return "failed";
  }
  return "failed";
}

void to_json(json& j, const AgentEngine::Turn& turn) {
  j = json::object();
  j["kind"] = std::string(toString(turn.kind));
  j["threadKey"] = turn.threadKey;
  j["workerId"] = turn.workerId;
  j["sessionId"] = turn.sessionId;
  j["startedAt"] = toReferenceSeconds(turn.startedAt);
  j["phase"] = std::string(toString(turn.phase));
  if (turn.liveRunId) j["liveRunId"] = *turn.liveRunId;
  if (turn.codexTurnId) j["codexTurnId"] = *turn.codexTurnId;
}

void from_json(const json& j, AgentEngine::Turn& turn) {
  if (!j.is_object()) throw UnreadableRecord("a turn is not an object");
  for (const char* key : {"kind", "threadKey", "workerId", "sessionId", "startedAt", "phase"})
    if (!j.contains(key)) throw UnreadableRecord(std::string("a turn lacks ") + key);
  AgentEngine::Turn t;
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
  for (auto [key, field] : {std::pair{"liveRunId", &t.liveRunId}, std::pair{"codexTurnId", &t.codexTurnId}}) {
    if (!j.contains(key) || j.at(key).is_null()) continue;
    *field = text(key);
  }
  turn = std::move(t);
}

}  // namespace veltrane
