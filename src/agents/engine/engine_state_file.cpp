#include "agents/engine/engine_state_file.h"

#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <utility>

#include "agents/engine/engine_support.h"
#include "agents/state/agent_records.h"
#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_folders.h"
#include "base/app_helpers.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/awaitables.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

using nlohmann::json;

namespace {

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
std::vector<ProcessPipe::Saved> unknownPipes(const std::filesystem::path& folder, const std::set<std::string>& named) {
  namespace fs = std::filesystem;
  std::vector<ProcessPipe::Saved> found;
  std::map<std::pair<dev_t, ino_t>, std::size_t> byFifo;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind("live-", 0) != 0 || it->path().extension() != ".in") continue;
    std::string input = it->path().string();
    if (named.count(input)) continue;
    struct stat st {};
    if (::lstat(input.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) continue;
    ProcessPipe::Saved saved;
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

// How the running turns of a Codex server that is gone (a reboot, say)
// ended, by chat key, as its output file tells past what was handled:
// failed unless Codex said "completed". Only our own files are read, and
// at most ClaudeStream::kBacklogLimit bytes of them.
std::map<std::string, bool> goneCodexEnds(const CodexServer::Saved& saved,
                                          const std::map<std::string, EngineTurn>& turns,
                                          const std::filesystem::path& logsFolder) {
  std::map<std::string, bool> out;
  if (saved.pipe.output.empty() || !AgentConfig::isInsideFolder(saved.pipe.output, logsFolder.string())) return out;
  std::ifstream in(saved.pipe.output, std::ios::binary);
  if (!in) return out;
  in.seekg(static_cast<std::streamoff>(saved.pipe.read));
  std::uint64_t left = ClaudeStream::kBacklogLimit;
  for (std::string line; left > 0 && std::getline(in, line);) {
    left -= std::min<std::uint64_t>(left, line.size() + 1);
    if (line.find("\"turn/completed\"") == std::string::npos) continue;
    json object = json::parse(line, nullptr, false);
    if (!object.is_object() || object.value("method", "") != "turn/completed") continue;
    const json& params = object.contains("params") ? object["params"] : json();
    if (!params.is_object() || !params.contains("threadId") || !params["threadId"].is_string()) continue;
    auto chat = saved.chats.find(params["threadId"].get<std::string>());
    if (chat == saved.chats.end()) continue;
    auto turn = turns.find(chat->second);
    if (turn == turns.end() || turn->second.kind != AgentKind::codex ||
        turn->second.phase != EngineTurn::Phase::running)
      continue;
    const json& ended = params.contains("turn") && params["turn"].is_object() ? params["turn"] : json::object();
    // Another turn of the thread than the one recorded (when Codex's id is known).
    if (turn->second.codexTurnId && ended.contains("id") && ended["id"].is_string() &&
        ended["id"].get<std::string>() != *turn->second.codexTurnId)
      continue;
    out[chat->second] = !(ended.contains("status") && ended["status"] == "completed");
  }
  return out;
}

// A Codex start journaled while its thread was still being made names the
// request instead of the thread: its answer, in the server's output past
// where the entry was made, names the thread. A start whose thread was
// never answered has no engine record: turn/start waits for that answer.
// Only our own files are read, and at most ClaudeStream::kBacklogLimit
// bytes of each.
void nameJournaledThreads(std::vector<StartJournalEntry>& entries, std::uint64_t after,
                          const std::filesystem::path& logsFolder) {
  for (auto& entry : entries) {
    if (entry.seq <= after) continue;  // the file holds it
    json& body = entry.body;
    auto request = engine::textAt(body, "threadRequest");
    if (!request || !body.contains("turn") || !body.contains("codex")) continue;
    std::optional<std::string> thread;
    try {
      auto server = body["codex"].get<CodexServer::Saved>();
      if (!server.pipe.output.empty() && AgentConfig::isInsideFolder(server.pipe.output, logsFolder.string())) {
        std::ifstream in(server.pipe.output, std::ios::binary);
        in.seekg(static_cast<std::streamoff>(server.pipe.read));
        std::string mark = "\"" + *request + "\"";
        std::uint64_t left = ClaudeStream::kBacklogLimit;
        for (std::string line; left > 0 && std::getline(in, line);) {
          left -= std::min<std::uint64_t>(left, line.size() + 1);
          if (line.find(mark) == std::string::npos) continue;
          json answer = json::parse(line, nullptr, false);
          if (!answer.is_object() || answer.value("id", json()) != *request) continue;
          // The answer, a thread or a refusal.
          thread = engine::textAt(engine::memberOr(engine::memberOr(answer, "result"), "thread"), "id");
          break;
        }
      }
    } catch (const std::exception&) {
      // Unreadable: as if never answered.
    }
    if (!thread) {
      body.erase("turn");
      continue;
    }
    auto key = engine::textAt(body["turn"], "key");
    if (!key || !body["turn"].contains("record") || !body["turn"]["record"].is_object()) continue;
    body["turn"]["record"]["sessionId"] = *thread;
    body["codex"]["chats"][*thread] = *key;
  }
}

}  // namespace

std::string encodeEngineState(const EngineSavedState& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  auto pipe = [](const ProcessPipe::Saved& p) {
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
    if (stream.resumed) s["resumed"] = true;
    out["claudes"][key] = std::move(s);
  }
  out["turns"] = nlohmann::ordered_json::object();
  for (const auto& [key, turn] : file.turns) {
    json plain = turn;
    nlohmann::ordered_json t = nlohmann::ordered_json::object();
    for (const char* field : {"kind", "threadKey", "workerId", "sessionId", "startedAt", "phase", "liveRunId",
                              "codexTurnId", "startId", "messageIds", "clientMessageId", "outputOffset", "notTaken",
                              "journalSeq", "acted", "begun", "unconfirmedSteers", "finishedBefore"})
      if (plain.contains(field)) t[field] = nlohmann::ordered_json::parse(plain[field].dump());
    out["turns"][key] = std::move(t);
  }
  if (file.startsJournaled != 0) out["startsJournaled"] = file.startsJournaled;
  if (!file.startsUnbegun.empty()) out["startsUnbegun"] = file.startsUnbegun;
  return out.dump();
}

EngineSavedState decodeEngineState(const std::string& text) {
  json j = json::parse(text);  // throws on bad JSON
  if (!j.is_object()) throw UnreadableRecord("not an object");
  if (!j.contains("claudes") || !j.contains("turns")) throw UnreadableRecord("claudes or turns missing");
  if (!j["claudes"].is_object() || !j["turns"].is_object()) throw UnreadableRecord("claudes or turns not objects");
  EngineSavedState file;
  if (j.contains("codex") && !j["codex"].is_null()) file.codex = j["codex"].get<CodexServer::Saved>();
  for (auto& [key, value] : j["claudes"].items()) file.claudes[key] = value.get<ClaudeStream::Saved>();
  for (auto& [key, value] : j["turns"].items()) file.turns[key] = value.get<EngineTurn>();
  if (j.contains("startsJournaled") && !j["startsJournaled"].is_null()) {
    if (!j["startsJournaled"].is_number_unsigned()) throw UnreadableRecord("startsJournaled is not a number");
    file.startsJournaled = j["startsJournaled"].get<std::uint64_t>();
  }
  if (j.contains("startsUnbegun") && !j["startsUnbegun"].is_null()) {
    const json& unbegun = j["startsUnbegun"];
    if (!unbegun.is_array() ||
        !std::all_of(unbegun.begin(), unbegun.end(), [](const json& n) { return n.is_number_unsigned(); }))
      throw UnreadableRecord("startsUnbegun is not a list of numbers");
    // Saved in ascending order; only entries the ring can still hold
    // matter, at most one per slot: the newest.
    size_t from = unbegun.size() > StartJournal::kSlots ? unbegun.size() - StartJournal::kSlots : 0;
    for (size_t i = from; i < unbegun.size(); ++i) file.startsUnbegun.push_back(unbegun[i].get<std::uint64_t>());
  }
  return file;
}

void takeInJournal(EngineSavedState& file, const std::vector<StartJournalEntry>& entries) {
  std::uint64_t through = file.startsJournaled;
  for (const auto& entry : entries) {
    if (entry.seq <= file.startsJournaled) continue;
    through = std::max(through, entry.seq);
    // Its run began no turn; whatever came of the start after is in the file.
    if (std::find(file.startsUnbegun.begin(), file.startsUnbegun.end(), entry.seq) != file.startsUnbegun.end())
      continue;
    const json& body = entry.body;
    auto key = engine::textAt(engine::memberOr(body, "turn"), "key");
    if (!key) continue;
    try {
      auto turn = body["turn"].at("record").get<EngineTurn>();
      auto existing = file.turns.find(*key);
      if (existing != file.turns.end() && existing->second.startId == turn.startId) {
        // Saved after the entry: it says more (how far the turn got); it
        // only lacks what the run had not filled in yet.
        if (!existing->second.clientMessageId) existing->second.clientMessageId = turn.clientMessageId;
        if (!existing->second.outputOffset) existing->second.outputOffset = turn.outputOffset;
        continue;
      }
      // A later start of the chat is in the file already. One of the same
      // number is older: a start that took the state files' way numbered it
      // in memory, and a kill before agents.json held that number let it be
      // given out again (a journaled number is not: the entry keeps it).
      if (existing != file.turns.end() && existing->second.journalSeq && *existing->second.journalSeq > entry.seq)
        continue;
      switch (turn.kind) {
        case AgentKind::claude: {
          if (!body.contains("claude")) continue;
          file.claudes[*key] = body["claude"].get<ClaudeStream::Saved>();
          break;
        }
        case AgentKind::codex: {
          if (!body.contains("codex")) continue;
          auto server = body["codex"].get<CodexServer::Saved>();
          if (!file.codex) {
            file.codex = std::move(server);
          } else if (file.codex->pipe.input == server.pipe.input) {
            for (const auto& [thread, chat] : server.chats)
              if (chat == *key) file.codex->chats[thread] = chat;
            // The file may have it as saved before its handshake ended: a
            // thread was asked of it, so the handshake had.
            if (server.initialized) file.codex->initialized = true;
          }
          // Another server in the file: it came after the entry's, which is
          // not ours to reattach any more; the turn ends with it as failed.
          break;
        }
      }
      file.turns[*key] = std::move(turn);
    } catch (const std::exception& error) {
      log::error("Veltrane could not read a start of agent-starts.journal (" + std::string(error.what()) + ").");
    }
  }
  file.startsJournaled = through;
}

bool StartJournalTarget::write(std::uint64_t seq, const json& entry) {
  // The slot still holds a start agent-engine.json may lack.
  if (!fileOnDisk.load() || seq > onDisk.load() + StartJournal::kSlots) return false;
  std::string error;
  if (StartJournal::write(file, seq, entry, &error)) {
    if (failing.exchange(false)) log::info("Veltrane could write agent-starts.journal again.");
    return true;
  }
  if (!failing.exchange(true))
    log::error("Veltrane could not write agent-starts.journal (" + error + "); starts wait for the state files instead.");
  return false;
}

struct EngineStateFile::PendingWrite {
  std::mutex mutex;
  std::optional<EngineSavedState> state;
  // The number of the write `state` holds, and of the newest one on disk.
  std::uint64_t number = 0;
  std::atomic<std::uint64_t> writtenThrough{0};
  // Only the lane's jobs touch these: the folders are made by the first
  // write; a failed write is logged once, until one succeeds again.
  bool foldersMade = false;
  std::atomic<bool> failing{false};
};

EngineStateFile::EngineStateFile(std::filesystem::path path)
    : ownFile_(path.empty()),
      path_(std::move(path)),
      pending_(std::make_shared<PendingWrite>()),
      queue_(std::make_unique<SerialLane>("ai.veltrane.agent-engine")) {
  if (ownFile_) {
    journal_ = std::make_shared<StartJournalTarget>();
    journal_->file = StartJournal::path();
  }
}

EngineStateFile::~EngineStateFile() = default;

std::filesystem::path EngineStateFile::path() const {
  if (path_.empty()) path_ = appSupportFolderPath() / "agent-engine.json";
  return path_;
}

void EngineStateFile::makeOwnFolders(bool ownFile) {
  if (ownFile) AgentsState::logsFolder();  // makes the application's folder and its logs folder
}

std::function<EngineStateFile::Restoring()> EngineStateFile::restoreReading() const {
  return [path = path(), ownFile = ownFile_, journal = journal_] {
    makeOwnFolders(ownFile);
    auto restoring = readForRestore(path, journal ? journal->file : std::filesystem::path());
    if (journal) {
      std::string error;
      if (!StartJournal::prepare(journal->file, &error)) {
        journal->failing = true;
        log::error("Veltrane could not make agent-starts.journal (" + error +
                   "); starts wait for the state files instead.");
      }
    }
    return restoring;
  };
}

void EngineStateFile::write(EngineSavedState state) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto target = path();
  auto pending = pending_;
  bool queued;
  std::uint64_t number = ++handed_;
  {
    std::lock_guard lock(pending->mutex);
    queued = pending->state.has_value();
    pending->state = std::move(state);
    pending->number = number;
  }
  if (queued) return;  // the write already queued takes this state
  queue_->async([pending, target, ownFile = ownFile_, journal = journal_] {
    EngineSavedState newest;
    std::uint64_t number = 0;
    {
      std::lock_guard lock(pending->mutex);
      if (!pending->state) return;
      newest = std::move(*pending->state);
      number = pending->number;
      pending->state.reset();
    }
    std::string text;
    try {
      text = encodeEngineState(newest);
    } catch (const std::exception& error) {
      // Left as it was on disk: the next save writes the state anew.
      log::error("Veltrane could not write agent-engine.json (" + std::string(error.what()) + ").");
      return;
    }
    if (!std::exchange(pending->foldersMade, true)) makeOwnFolders(ownFile);
    std::string error;
    if (writeFileAtomically(target, text, 0600, &error)) {
      pending->writtenThrough.store(std::max(pending->writtenThrough.load(), number));
      if (journal) {
        journal->onDisk.store(newest.startsJournaled);
        journal->fileOnDisk.store(true);
      }
      if (pending->failing.exchange(false)) log::info("Veltrane could save agent-engine.json again.");
    } else if (!pending->failing.exchange(true)) {
      // The file keeps its last whole state; the next save tries again.
      log::error("Veltrane could not save agent-engine.json (" + error + ").");
    }
  });
}

void EngineStateFile::flush() { queue_->drain(); }

bool EngineStateFile::failing() const { return pending_->failing.load(); }

bool EngineStateFile::unsaved() const { return pending_->writtenThrough.load() < handed_; }

Task<bool> EngineStateFile::written(bool room) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::uint64_t wanted = handed_;
  // Kept by this wait: the file may go while it waits (with the engine).
  auto pending = pending_;
  std::filesystem::path logs = room ? AgentsState::fileURL().parent_path() / "AgentLogs" : std::filesystem::path();
  // The lane runs its jobs in order: this one ends after every write queued
  // before it.
  auto done = runOn(*queue_, [logs] { return logs.empty() || hasRoomFor(logs); });
  bool roomy = co_await done;
  co_return roomy && pending->writtenThrough.load() >= wanted;
}

bool EngineStateFile::flushWithin(std::chrono::milliseconds limit) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto done = std::make_shared<std::promise<void>>();
  auto drained = done->get_future();
  queue_->async([done] { done->set_value(); });
  return drained.wait_for(limit) == std::future_status::ready;
}

EngineStateFile::Restoring EngineStateFile::readForRestore(const std::filesystem::path& path,
                                                           const std::filesystem::path& journal) {
  Restoring out;
  EngineSavedState& file = out.file;
  ReadFailure why = ReadFailure::missing;
  auto text = readFile(path, kReadFileLimit, &why);
  if (!text && why != ReadFailure::missing) out.unreadable = true;
  if (!text && (why == ReadFailure::notAFile || why == ReadFailure::tooLarge)) {
    // Not read (it could hang or never end) and not written over.
    auto moved = moveAsideUnreadable(path, "agent-engine");
    log::error("Veltrane could not read agent-engine.json (" + describeReadFailure(why) + "); it was kept as " +
               (moved ? moved->filename().string() : std::string("it is")) + ".");
  }
  if (text) {
    try {
      file = decodeEngineState(*text);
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
      out.unreadable = true;
    }
  }
  // A start a kill cut before this file caught up with the journal.
  out.journaledInFile = file.startsJournaled;
  out.fileRead = text && !out.unreadable;
  if (!journal.empty()) {
    auto entries = StartJournal::read(journal);
    nameJournaledThreads(entries, file.startsJournaled, AgentsState::fileURL().parent_path() / "AgentLogs");
    // Only a file that was read is caught up: no start is journaled before
    // the file is on disk (StartJournalTarget::fileOnDisk), so the entries
    // beside a missing one are older than whatever removed it.
    if (out.fileRead) takeInJournal(file, entries);
    for (const auto& entry : entries) file.startsJournaled = std::max(file.startsJournaled, entry.seq);
  }
  out.journalSeen = file.startsJournaled;
  if (file.codex) {
    out.codexPipe = ProcessPipe::reattach(file.codex->pipe, "codex");
    if (!out.codexPipe) {
      // Gone while the application was down: what it wrote tells how the
      // turns it ran ended.
      out.goneCodexEnds = goneCodexEnds(*file.codex, file.turns, AgentsState::fileURL().parent_path() / "AgentLogs");
      discardPipeFiles(file.codex->pipe);
    }
  }
  for (const auto& [key, saved] : file.claudes) {
    if (!ProcessPipe::processIsOurs(saved.pipe)) {
      // Gone while the application was down (a reboot, say): what it wrote
      // for a running turn tells whether it had our line and how it ended.
      if (auto turn = file.turns.find(key);
          turn != file.turns.end() && turn->second.kind == AgentKind::claude &&
          turn->second.phase == EngineTurn::Phase::running) {
        out.goneClaudes[key] = ClaudeStream::readBacklog(saved, turn->second.outputOffset,
                                                          AgentsState::fileURL().parent_path() / "AgentLogs");
        if (turn->second.begun) out.goneClaudes[key].begun = true;
      }
      discardPipeFiles(saved.pipe);
      continue;
    }
    out.claudePipes[key] = std::make_shared<ProcessPipe>(saved.pipe, "claude");
  }
  std::set<std::string> named;
  if (file.codex) named.insert(file.codex->pipe.input);
  for (const auto& [key, saved] : file.claudes) named.insert(saved.pipe.input);
  // With the file unreadable every pipe would look unrecorded: they are
  // left running, as the log line above says.
  if (out.unreadable) return out;
  for (auto& stray : unknownPipes(path.parent_path() / "AgentLogs", named)) {
    if (stray.pid > 0 && ProcessPipe::processIsOurs(stray)) {
      std::string name = std::filesystem::path(stray.input).stem().string();
      out.strays.push_back(std::make_shared<ProcessPipe>(stray, name));
    } else {
      discardPipeFiles(stray);
    }
  }
  return out;
}

}  // namespace veltrane
