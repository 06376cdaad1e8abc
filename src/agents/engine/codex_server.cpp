#include "agents/engine/codex_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
// over a reused, padded copy of each line: no allocation per line once the
// buffer has grown.
struct CodexServer::LineParser {
  simdjson::dom::parser parser;
  std::string buffer;
};

struct CodexServer::Waiter {
  std::optional<Resolver<json>> resolver;
  TaskHandle timeout;
};

CodexServer::Failure::Failure(Case which, std::string message)
    : std::runtime_error(which == Case::gone ? "The agent is gone." : "The agent refused: " + message),
      which_(which),
      message_(std::move(message)) {}

std::shared_ptr<CodexServer> CodexServer::make(std::shared_ptr<ProcessPipe> pipe, Saved saved) {
  return std::shared_ptr<CodexServer>(new CodexServer(std::move(pipe), std::move(saved)));
}

CodexServer::CodexServer(std::shared_ptr<ProcessPipe> pipe, Saved saved)
    : pipe_(std::move(pipe)),
      saved_(std::move(saved)),
      lastUsed_(std::chrono::system_clock::now()),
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

bool CodexServer::isAlive() const { return ProcessPipe::processIsOurs(pipe_->saved()); }

void CodexServer::fail(const std::string& id, Failure failure) {
  auto found = waiting_.find(id);
  if (found == waiting_.end()) return;
  auto waiter = found->second;
  waiting_.erase(found);
  waiter->timeout.cancel();
  if (waiter->resolver) waiter->resolver->reject(std::make_exception_ptr(std::move(failure)));
}

Task<json> CodexServer::request(std::string method, json params, std::chrono::milliseconds timeout) {
  ++nextId_;
  std::string id = idPrefix_ + "-" + std::to_string(nextId_);
  lastUsed_ = std::chrono::system_clock::now();
  auto waiter = std::make_shared<Waiter>();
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
    if (auto self = weak.lock()) self->fail(id, Failure::gone());
  }(weak, id, timeout));
  tasks_.spawn([](std::weak_ptr<CodexServer> weak, std::shared_ptr<ProcessPipe> pipe, json line,
                  std::string id) -> Task<void> {
    auto sending = sendLine(std::move(pipe), std::move(line));
    bool written = co_await sending;
    if (!written)
      if (auto self = weak.lock()) self->fail(id, Failure::gone());
  }(weak, pipe_, std::move(line), id));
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

bool CodexServer::isFollowed(std::string_view method) {
  return method == "turn/started" || method == "turn/completed" || method == "item/started" ||
         method == "item/completed" || method == "item/reasoning/summaryTextDelta" ||
         method == "item/reasoning/summaryPartAdded" || method == kToolServerStatus;
}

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

void CodexServer::handleLine(std::string_view line) {
  using namespace simdjson;
  ++linesHandled_;
  if (stopped_) return;
  auto& buffer = parser_->buffer;
  if (buffer.size() < line.size() + SIMDJSON_PADDING) buffer.resize(line.size() + SIMDJSON_PADDING);
  std::memcpy(buffer.data(), line.data(), line.size());
  dom::element root;
  if (parser_->parser.parse(buffer.data(), line.size(), false).get(root)) return;
  dom::object object;
  if (root.get_object().get(object)) return;

  dom::element id;
  bool hasId = object["id"].get(id) == SUCCESS;
  std::string_view method;
  if (object["method"].get_string().get(method) == SUCCESS) {
    if (hasId) {
      answerRequest(toJSON(id), std::string(method));
      return;
    }
    if (!onNotification_ || !isFollowed(method)) return;
    // Only the members the engine reads become JSON values, and only for
    // notices it acts on: a thread it knows, an item it reports.
    json params = json::object();
    dom::object p;
    if (object["params"].get_object().get(p) == SUCCESS) {
      std::string_view thread;
      if (p["threadId"].get_string().get(thread) == SUCCESS) {
        std::string threadId(thread);
        // A tool server's start may be told before the thread's answer is
        // handled: the engine keeps it until the thread's run looks.
        if (!saved_.chats.count(threadId) && method != kToolServerStatus) return;
        params["threadId"] = std::move(threadId);
      }
      if (method == kToolServerStatus) {
        for (const char* key : {"name", "status", "error"}) {
          dom::element value;
          if (p[key].get(value) == SUCCESS) params[key] = toJSON(value);
        }
      } else if (method == "turn/started" || method == "turn/completed") {
        dom::object turn;
        if (p["turn"].get_object().get(turn) == SUCCESS) {
          json t = json::object();
          for (const char* key : {"id", "status"}) {
            dom::element value;
            if (turn[key].get(value) == SUCCESS) t[key] = toJSON(value);
          }
          params["turn"] = std::move(t);
        }
      } else if (method == "item/started" || method == "item/completed") {
        dom::object item;
        std::string_view type;
        if (p["item"].get_object().get(item) == SUCCESS) {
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
        for (const char* key : {"itemId", "delta"}) {
          dom::element value;
          if (p[key].get(value) == SUCCESS) params[key] = toJSON(value);
        }
      }
    }
    notice(std::string(method), params);
    return;
  }
  if (!hasId) return;
  auto text = idText(toJSON(id));
  if (!text || !waiting_.count(*text)) return;
  dom::element result, error;
  json r, e;
  bool hasResult = object["result"].get(result) == SUCCESS;
  bool hasError = object["error"].get(error) == SUCCESS;
  if (hasResult) r = toJSON(result);
  if (hasError) e = toJSON(error);
  settle(*text, hasResult ? &r : nullptr, hasError ? &e : nullptr);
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

bool processAnswers(std::int32_t pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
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
