#include "agents/engine/codex_server.h"

#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <simdjson.h>

#include <nlohmann/json.hpp>

#include "agents/engine/pipe_send.h"
#include "agents/state/agent_records.h"
#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_folders.h"
#include "agents/tools/local/agent_process.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace veltrane {

using nlohmann::json;

namespace {

// The id as text: a number as its decimal digits, a text as it is.
std::optional<std::string> idText(const json& id) {
  if (id.is_string()) return id.get<std::string>();
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_number_integer()) return std::to_string(id.get<std::int64_t>());
  if (id.is_number_float()) return id.dump();
  return std::nullopt;
}

}  // namespace

// simdjson's parser (it picks the fastest kernel of the machine it runs on)
// over a reused, padded copy of each line, and what handing a delta on
// reuses: no allocation per line once the buffers have grown.
struct CodexServer::LineParser {
  simdjson::dom::parser parser;
  std::string buffer;
  std::string threadId;
  json deltaParams = json::object();
};

struct CodexServer::Waiter {
  std::optional<Resolver<json>> resolver;
  TaskHandle timeout;
  std::string method;
  bool delivered = false;  // its line was written to the server
};

CodexServer::Failure::Failure(Case which, std::string message)
    : std::runtime_error(which == Case::refused ? "The agent refused: " + message
                         : message == "gone"  ? std::string("The agent is gone.")
                                              : "The agent is gone: " + message),
      which_(which),
      message_(std::move(message)) {}

CodexServer::Failure CodexServer::Failure::timedOut(const std::string& method, std::chrono::milliseconds limit,
                                                    bool delivered) {
  Failure failure(Case::gone, "Codex did not answer " + method + " within " + veltrane::limitText(limit) +
                                  (delivered ? "" : ", and its request could not be written to it") + ".");
  failure.timedOut_ = true;
  failure.delivered_ = delivered;
  return failure;
}

std::shared_ptr<CodexServer> CodexServer::make(std::shared_ptr<ProcessPipe> pipe, Saved saved) {
  return std::shared_ptr<CodexServer>(new CodexServer(std::move(pipe), std::move(saved)));
}

CodexServer::CodexServer(std::shared_ptr<ProcessPipe> pipe, Saved saved)
    : pipe_(std::move(pipe)),
      saved_(std::move(saved)),
      lastUsed_(std::chrono::steady_clock::now()),
      idPrefix_("vm-" + randomUUID().substr(0, 8)),
      parser_(std::make_unique<LineParser>()) {}

CodexServer::~CodexServer() {
  // Released without a stop (the engine goes, the process runs on): the
  // pipe must not call into this object any more.
  pipe_->setOnLine(nullptr);
  for (auto& [id, waiter] : waiting_) {
    waiter->timeout.cancel();
    if (waiter->resolver) waiter->resolver->reject(std::make_exception_ptr(Failure::gone()));
  }
}

std::vector<std::string> CodexServer::launchArguments(const Url& site) {
  std::vector<std::string> args{"app-server"};
  // No header from the environment: Codex hands its environment on to all
  // it runs (its shell snapshot, its probes), so the key stays out of it.
  for (auto& override : AgentConfig::codexOverrides(site, false)) args.push_back(std::move(override));
  for (const char* tool : {"veltrane_me", "veltrane_channel", "veltrane_ticket", "veltrane_inbox", "veltrane_board",
                           "veltrane_artifact"}) {
    args.push_back("-c");
    args.push_back(std::string("mcp_servers.veltrane.tools.") + tool + ".approval_mode=\"approve\"");
  }
  return args;
}

std::shared_ptr<ProcessPipe> CodexServer::startProcess(const Url& site, const std::string& agentPath) {
  return startAgentProcess(agentPath, launchArguments(site), AgentProcess::homeFolder(), {}, "codex");
}

json CodexServer::threadConfig(const std::string& workerKey) {
  return json::object({{AgentConfig::kCodexThreadHeader, "Bearer " + workerKey}});
}

const std::vector<std::string>& CodexServer::quietMarks() {
  static const std::vector<std::string> marks = [] {
    std::vector<std::string> out;
    for (const char* method : {"item/commandExecution/outputDelta", "command/exec/outputDelta",
                               "item/fileChange/outputDelta", "process/outputDelta", "thread/tokenUsage/updated",
                               "item/agentMessage/delta", "item/plan/delta", "account/rateLimits/updated",
                               "turn/diff/updated"})
      out.push_back(std::string("\"method\":\"") + method + "\"");
    return out;
  }();
  return marks;
}

void CodexServer::attach() {
  pipe_->setSkipping(quietMarks());
  std::weak_ptr<CodexServer> weak = weak_from_this();
  pipe_->setOnLine([weak](std::string_view line) {
    if (auto self = weak.lock()) self->handleLine(line);
  });
  pipe_->startWatching();
}

void CodexServer::stop() {
  stopped_ = true;
  auto waiting = std::move(waiting_);
  waiting_.clear();
  for (auto& [id, waiter] : waiting) {
    waiter->timeout.cancel();
    if (waiter->resolver) waiter->resolver->reject(std::make_exception_ptr(Failure::gone()));
  }
  pipe_->setOnLine(nullptr);
  pipe_->stop();
}

bool CodexServer::isAlive() const { return pipe_->isOurs(); }

void CodexServer::fail(const std::string& id, Failure failure) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;
  auto waiter = found->second;
  waiting_.erase(found);
  waiter->timeout.cancel();
  if (waiter->resolver) waiter->resolver->reject(std::make_exception_ptr(std::move(failure)));
}

void CodexServer::timeOut(const std::string& id, std::chrono::milliseconds limit) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;
  auto failure = Failure::timedOut(found->second->method, limit, found->second->delivered);
  fail(id, failure);
  if (stopped_) return;
  stalled_ = true;
  if (!onStalled_) return;
  auto handler = onStalled_;  // it may stop this server
  handler(failure);
}

Task<bool> CodexServer::answers(std::chrono::milliseconds limit) {
  // Answered from what the server holds in memory, even while a turn runs.
  auto asking = request("thread/loaded/list", json::object(), limit);
  try {
    co_await asking;
  } catch (const Failure& failure) {
    co_return failure.which() == Failure::Case::refused;
  }
  co_return true;
}

Task<json> CodexServer::request(std::string method, json params, std::chrono::milliseconds timeout) {
  ++nextId_;
  std::string id = idPrefix_ + "-" + std::to_string(nextId_);
  lastUsed_ = std::chrono::steady_clock::now();
  auto waiter = std::make_shared<Waiter>();
  waiter->method = method;
  waiting_[id] = waiter;
  json line = json::object();
  line["id"] = id;
  line["method"] = std::move(method);
  line["params"] = std::move(params);

  std::weak_ptr<CodexServer> weak = weak_from_this();
  auto answer = awaitCallback<json>(
      [waiter](Resolver<json> r) { waiter->resolver.emplace(std::move(r)); },
      [weak, id] {
        if (auto self = weak.lock()) self->waiting_.erase(id);
      });
  // The time limit runs from now, so a write that stalls ends in `gone` too.
  // Sends begin in the order of the requests (spawned tasks start in order).
  waiter->timeout = tasks_.spawn([](std::weak_ptr<CodexServer> weak, std::string id,
                                    std::chrono::milliseconds limit) -> Task<void> {
    co_await sleepFor(limit);
    if (auto self = weak.lock()) self->timeOut(id, limit);
  }(weak, id, timeout));
  tasks_.spawn([](std::weak_ptr<CodexServer> weak, std::shared_ptr<ProcessPipe> pipe, json line,
                  std::string id, std::shared_ptr<Waiter> waiter) -> Task<void> {
    auto sending = sendLine(std::move(pipe), std::move(line));
    bool written = co_await sending;
    waiter->delivered = written;
    if (!written)
      if (auto self = weak.lock()) self->fail(id, Failure::gone());
  }(weak, pipe_, std::move(line), id, waiter));
  co_return co_await answer;
}

void CodexServer::write(json line) { tasks_.spawn(sendLineIgnoringOutcome(pipe_, std::move(line))); }

Task<bool> CodexServer::notify(std::string method, json params) {
  json line = json::object();
  line["method"] = std::move(method);
  line["params"] = std::move(params);
  auto sending = sendLine(pipe_, std::move(line));
  co_return co_await sending;
}

json CodexServer::answerFor(const std::string& method) {
  json answer = json::object();
  if (method == "item/commandExecution/requestApproval" || method == "item/fileChange/requestApproval") {
    answer["result"] = {{"decision", "decline"}};
  } else if (method == "applyPatchApproval" || method == "execCommandApproval") {
    answer["result"] = {{"decision", "denied"}};
  } else if (method == "mcpServer/elicitation/request") {
    answer["result"] = {{"action", "decline"}};
  } else if (method == "item/permissions/requestApproval") {
    answer["result"] = {{"permissions", json::object()}, {"scope", "turn"}};
  } else {
    answer["error"] = {{"code", -32601}, {"message", "Veltrane for Linux does not answer " + method + "."}};
  }
  return answer;
}

namespace {

// The notifications the engine follows, as texts kept for the program's
// life: handing one on costs no copy of its name.
const std::string* followedMethod(std::string_view method) {
  static const std::string names[] = {"item/reasoning/summaryTextDelta", "item/started",   "item/completed",
                                      "item/reasoning/summaryPartAdded", "turn/started",   "turn/completed",
                                      std::string(CodexServer::kToolServerStatus)};
  for (const auto& name : names)
    if (name == method) return &name;
  return nullptr;
}

}  // namespace

bool CodexServer::isFollowed(std::string_view method) { return followedMethod(method) != nullptr; }

void CodexServer::answerRequest(const json& id, const std::string& method) {
  json line = json::object();
  line["id"] = id;  // exactly as received
  json answer = answerFor(method);
  for (auto& [key, value] : answer.items()) line[key] = value;
  write(std::move(line));
}

void CodexServer::notice(const std::string& method, const json& params) {
  if (!onNotification_) return;
  // A copy of the handler: it may replace itself or stop this server.
  auto handler = onNotification_;
  handler(method, params);
}

void CodexServer::settle(const std::string& id, const json* result, const json* error) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;  // late, or meant for an earlier launch
  auto waiter = found->second;
  waiting_.erase(found);
  waiter->timeout.cancel();
  if (!waiter->resolver) return;
  if (error && error->is_object()) {
    auto message = error->find("message");
    waiter->resolver->reject(std::make_exception_ptr(
        Failure::refused(message != error->end() && message->is_string() ? message->get<std::string>() : "refused")));
    return;
  }
  waiter->resolver->resolve(result && result->is_object() ? *result : json::object());
}

namespace {

// A parsed value as the JSON type of the rest of the code.
json toJSON(simdjson::dom::element element) {
  using simdjson::dom::element_type;
  switch (element.type()) {
    case element_type::OBJECT: {
      json out = json::object();
      for (auto [key, value] : simdjson::dom::object(element)) out[std::string(key)] = toJSON(value);
      return out;
    }
    case element_type::ARRAY: {
      json out = json::array();
      for (auto value : simdjson::dom::array(element)) out.push_back(toJSON(value));
      return out;
    }
    case element_type::STRING: return std::string(std::string_view(element));
    case element_type::INT64: return std::int64_t(element);
    case element_type::UINT64: return std::uint64_t(element);
    case element_type::DOUBLE: return double(element);
    case element_type::BOOL: return bool(element);
    case element_type::NULL_VALUE: return nullptr;
  }
  return nullptr;
}

}  // namespace

namespace {

// The members of an item that the engine reads, by whether it starts or
// completes; an item of another type is not reported at all.
const std::vector<std::string_view>* itemMembers(std::string_view method, std::string_view type) {
  static const std::vector<std::string_view> started = {"id",     "type",      "command", "server",
                                                        "tool",   "arguments", "changes", "query"};
  static const std::vector<std::string_view> completed = {"id",       "type",  "status", "exitCode", "aggregatedOutput",
                                                          "error",    "result", "success", "summary"};
  bool tool = type == "commandExecution" || type == "mcpToolCall" || type == "fileChange" || type == "webSearch" ||
              type == "dynamicToolCall";
  if (method == "item/started") return tool ? &started : nullptr;
  return tool || type == "reasoning" ? &completed : nullptr;
}

}  // namespace

namespace {

// `value` as the member `key` of `target`, or no such member when there is
// none. A text goes into the member's own text when it has one, so a value
// that is set again line after line keeps its room.
void putMember(json& target, const char* key, const simdjson::dom::element* value) {
  if (!value) {
    target.erase(key);
    return;
  }
  std::string_view text;
  if (value->get_string().get(text) == simdjson::SUCCESS) {
    json& member = target[key];
    if (member.is_string()) {
      member.get_ref<std::string&>().assign(text);
      return;
    }
    member = std::string(text);
    return;
  }
  target[key] = toJSON(*value);
}

// The members of `object` named in `names`, in one pass: each taken at its
// first appearance, at the place of its name; none where it is absent.
template <std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> firstMembers(simdjson::dom::object object,
                                                                  const std::array<std::string_view, N>& names) {
  std::array<std::optional<simdjson::dom::element>, N> found;
  for (simdjson::dom::key_value_pair field : object) {
    for (std::size_t i = 0; i < N; ++i) {
      if (field.key != names[i]) continue;
      if (!found[i]) found[i] = field.value;
      break;
    }
  }
  return found;
}

constexpr std::array<std::string_view, 5> kLineMembers = {"id", "method", "params", "result", "error"};
constexpr std::array<std::string_view, 5> kParamsMembers = {"threadId", "turn", "item", "itemId", "delta"};

}  // namespace

void CodexServer::handleLine(std::string_view line) {
  using namespace simdjson;
  ++linesHandled_;
  if (stopped_) return;
  lastLineAt_ = std::chrono::steady_clock::now();
  stalled_ = false;
  auto& buffer = parser_->buffer;
  if (buffer.size() < line.size() + SIMDJSON_PADDING) buffer.resize(line.size() + SIMDJSON_PADDING);
  std::memcpy(buffer.data(), line.data(), line.size());
  dom::element root;
  if (parser_->parser.parse(buffer.data(), line.size(), false).get(root)) return;
  dom::object object;
  if (root.get_object().get(object)) return;

  auto [id, methodValue, paramsValue, result, error] = firstMembers(object, kLineMembers);

  std::string_view method;
  if (methodValue && methodValue->get_string().get(method) == SUCCESS) {
    if (id) {
      answerRequest(toJSON(*id), std::string(method));
      return;
    }
    if (!onNotification_) return;
    const std::string* followed = followedMethod(method);
    if (!followed) return;
    bool isTurn = method == "turn/started" || method == "turn/completed";
    bool isItem = method == "item/started" || method == "item/completed";
    bool isToolServer = method == kToolServerStatus;
    // Only the members the engine reads become JSON values, and only for
    // notices it acts on: a thread it knows, an item it reports. The
    // deltas, the bulk of a turn, are written into one object kept for them.
    json fresh;  // made an object below only when used
    json& params = isTurn || isItem || isToolServer ? fresh : parser_->deltaParams;
    if (!params.is_object()) params = json::object();
    dom::object p;
    if (!paramsValue || paramsValue->get_object().get(p) != SUCCESS) {
      params.clear();
      notice(*followed, params);
      return;
    }
    auto [threadValue, turnValue, itemValue, itemIdValue, deltaValue] = firstMembers(p, kParamsMembers);
    std::string_view thread;
    if (threadValue && threadValue->get_string().get(thread) == SUCCESS) {
      parser_->threadId.assign(thread);
      // A tool server's start may be told before the thread's answer is
      // handled: the engine keeps it until the thread's run looks.
      if (!saved_.chats.count(parser_->threadId) && !isToolServer) return;
      putMember(params, "threadId", &*threadValue);
    } else {
      params.erase("threadId");
    }
    if (isToolServer) {
      for (const char* key : {"name", "status", "error"}) {
        dom::element value;
        if (p[key].get(value) == SUCCESS) params[key] = toJSON(value);
      }
    } else if (isTurn) {
      dom::object turn;
      if (turnValue && turnValue->get_object().get(turn) == SUCCESS) {
        json t = json::object();
        for (const char* key : {"id", "status"}) {
          dom::element value;
          if (turn[key].get(value) == SUCCESS) t[key] = toJSON(value);
        }
        params["turn"] = std::move(t);
      }
    } else if (isItem) {
      dom::object item;
      std::string_view type;
      if (itemValue && itemValue->get_object().get(item) == SUCCESS) {
        if (item["type"].get_string().get(type) != SUCCESS) return;
        auto members = itemMembers(method, type);
        if (!members) return;
        json i = json::object();
        for (auto key : *members) {
          dom::element value;
          if (item[key].get(value) == SUCCESS) i[std::string(key)] = toJSON(value);
        }
        params["item"] = std::move(i);
      }
    } else {
      putMember(params, "itemId", itemIdValue ? &*itemIdValue : nullptr);
      putMember(params, "delta", deltaValue ? &*deltaValue : nullptr);
    }
    notice(*followed, params);
    return;
  }
  if (!id) return;
  auto text = idText(toJSON(*id));
  if (!text || !waiting_.count(*text)) return;
  json r, e;
  if (result) r = toJSON(*result);
  if (error) e = toJSON(*error);
  settle(*text, result ? &r : nullptr, error ? &e : nullptr);
}

std::string keyPrint(std::string_view key) {
  std::uint64_t hash = 0x14650FB0739D0383ull;
  for (unsigned char byte : key) {
    hash ^= byte;
    hash *= 0x100000001B3ull;
  }
  if (hash == 0) return "0";
  std::string out;
  while (hash) {
    int digit = static_cast<int>(hash % 36);
    out.insert(out.begin(), static_cast<char>(digit < 10 ? '0' + digit : 'a' + digit - 10));
    hash /= 36;
  }
  return out;
}

void discardPipeFiles(const ProcessPipe::Saved& saved) {
  // The paths come from agent-engine.json: only our own pipe files go.
  std::string logs = (AgentsState::fileURL().parent_path() / "AgentLogs").string();
  for (const std::string* path : {&saved.input, &saved.output}) {
    if (path->empty()) continue;
    if (AgentConfig::isInsideFolder(*path, logs))
      ::unlink(path->c_str());
    else
      log::error("Veltrane left " + *path + " alone: agent-engine.json names it, but it is not in AgentLogs.");
  }
}

bool processIsStopped(std::int32_t pid) {
  if (pid <= 0) return false;
  // The state is the first field after the name, which is in parentheses
  // and may hold anything.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return false;
  char state = text[close + 2];
  return state == 'T' || state == 't';
}

std::string limitText(std::chrono::milliseconds limit) {
  return limit.count() % 1000 == 0 ? std::to_string(limit.count() / 1000) + " s"
                                   : std::to_string(limit.count()) + " ms";
}

std::string fullDiskNote(const std::string& folder) {
  struct statvfs fs {};
  if (folder.empty() || ::statvfs(folder.c_str(), &fs) != 0) return {};
  if (static_cast<unsigned long long>(fs.f_bavail) * fs.f_frsize >= (1ull << 20)) return {};
  return " The disk that holds " + folder + " is full.";
}

void to_json(json& j, const CodexServer::Saved& saved) {
  j = json::object();
  j["pipe"] = saved.pipe;
  j["keyPrint"] = saved.keyPrint;
  j["initialized"] = saved.initialized;
  j["chats"] = saved.chats;
}

void from_json(const json& j, CodexServer::Saved& saved) {
  if (!j.is_object()) throw UnreadableRecord("codex is not an object");
  for (const char* key : {"pipe", "keyPrint", "initialized", "chats"})
    if (!j.contains(key)) throw UnreadableRecord(std::string("codex lacks ") + key);
  CodexServer::Saved s;
  s.pipe = j.at("pipe").get<ProcessPipe::Saved>();
  if (!j.at("keyPrint").is_string() || !j.at("initialized").is_boolean() || !j.at("chats").is_object())
    throw UnreadableRecord("codex has a field of the wrong type");
  s.keyPrint = j.at("keyPrint").get<std::string>();
  s.initialized = j.at("initialized").get<bool>();
  for (auto& [thread, chat] : j.at("chats").items()) {
    if (!chat.is_string()) throw UnreadableRecord("a codex chat is not a text");
    s.chats[thread] = chat.get<std::string>();
  }
  saved = std::move(s);
}

}  // namespace veltrane
