#include "agents/engine/codex_server.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "agents/engine/pipe_send.h"
#include "agents/state/agent_records.h"
#include "agents/tools/agent_config.h"
#include "agents/tools/agent_process.h"
#include "agents/tools/agent_session_starter.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"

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

struct CodexServer::Waiter {
  std::optional<Resolver<json>> resolver;
  TaskHandle timeout;
};

CodexServer::Failure::Failure(Case which, std::string message)
    : std::runtime_error(which == Case::gone ? "The agent is gone." : "The agent refused: " + message),
      which_(which),
      message_(std::move(message)) {}

std::shared_ptr<CodexServer> CodexServer::make(std::shared_ptr<AgentPipe> pipe, Saved saved) {
  return std::shared_ptr<CodexServer>(new CodexServer(std::move(pipe), std::move(saved)));
}

CodexServer::CodexServer(std::shared_ptr<AgentPipe> pipe, Saved saved)
    : pipe_(std::move(pipe)),
      saved_(std::move(saved)),
      lastUsed_(std::chrono::system_clock::now()),
      idPrefix_("vm-" + randomUUID().substr(0, 8)) {}

CodexServer::~CodexServer() {
  // Released without a stop (the engine goes, the process runs on): the
  // pipe must not call into this object any more.
  pipe_->setOnMessage(nullptr);
  for (auto& [id, waiter] : waiting_) {
    waiter->timeout.cancel();
    if (waiter->resolver) waiter->resolver->reject(std::make_exception_ptr(Failure::gone()));
  }
}

std::vector<std::string> CodexServer::launchArguments() {
  std::vector<std::string> args{"app-server"};
  for (auto& override : AgentConfig::codexOverrides()) args.push_back(std::move(override));
  for (const char* tool : {"veltrane_me", "veltrane_channel", "veltrane_ticket", "veltrane_inbox", "veltrane_board",
                           "veltrane_artifact"}) {
    args.push_back("-c");
    args.push_back(std::string("mcp_servers.veltrane.tools.") + tool + ".approval_mode=\"approve\"");
  }
  return args;
}

std::shared_ptr<CodexServer> CodexServer::launch(const std::string& agentPath, const std::string& workerKey,
                                                 const std::string& print) {
  auto pipe = AgentPipe::start(agentPath, launchArguments(), AgentProcess::homeFolder(),
                               AgentSessionStarter::workerEnvironment(workerKey), "codex");
  if (!pipe) return nullptr;
  Saved saved;
  saved.pipe = pipe->saved();
  saved.keyPrint = print;
  return make(std::move(pipe), std::move(saved));
}

const std::vector<std::string>& CodexServer::quietMarks() {
  static const std::vector<std::string> marks = [] {
    std::vector<std::string> out;
    for (const char* method : {"item/commandExecution/outputDelta", "command/exec/outputDelta",
                               "item/fileChange/outputDelta", "process/outputDelta", "thread/tokenUsage/updated",
                               "item/agentMessage/delta", "item/plan/delta", "mcpServer/startupStatus/updated",
                               "account/rateLimits/updated", "turn/diff/updated"})
      out.push_back(std::string("\"method\":\"") + method + "\"");
    return out;
  }();
  return marks;
}

void CodexServer::attach() {
  pipe_->setSkipping(quietMarks());
  std::weak_ptr<CodexServer> weak = weak_from_this();
  pipe_->setOnMessage([weak](const json& object) {
    if (auto self = weak.lock()) self->handle(object);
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
  pipe_->setOnMessage(nullptr);
  pipe_->stop();
}

bool CodexServer::isAlive() const { return AgentPipe::processIsOurs(pipe_->saved()); }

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
  // Written before the wait begins, so an answer read at once finds its waiter.
  auto sent = sendLine(pipe_, std::move(line));
  bool written = co_await sent;
  if (!written) {
    fail(id, Failure::gone());
  } else if (waiting_.count(id)) {
    waiter->timeout = spawn([](std::weak_ptr<CodexServer> weak, std::string id,
                               std::chrono::milliseconds limit) -> Task<void> {
      co_await sleepFor(limit);
      if (auto self = weak.lock()) self->fail(id, Failure::gone());
    }(weak, id, timeout));
  }
  co_return co_await answer;
}

void CodexServer::write(json line) { sendLineDetached(pipe_, std::move(line)); }

void CodexServer::notify(std::string method, json params) {
  json line = json::object();
  line["method"] = std::move(method);
  line["params"] = std::move(params);
  write(std::move(line));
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
    answer["error"] = {{"code", -32601}, {"message", "Veltrane for Mac does not answer " + method + "."}};
  }
  return answer;
}

void CodexServer::handle(const json& object) {
  if (!object.is_object() || stopped_) return;
  auto idMember = object.find("id");
  auto methodMember = object.find("method");
  if (methodMember != object.end() && methodMember->is_string()) {
    const std::string& method = methodMember->get_ref<const std::string&>();
    if (idMember != object.end()) {
      json line = json::object();
      line["id"] = *idMember;  // exactly as received
      json answer = answerFor(method);
      for (auto& [key, value] : answer.items()) line[key] = value;
      write(std::move(line));
      return;
    }
    if (!onNotification_) return;
    auto params = object.find("params");
    static const json empty = json::object();
    // A copy of the handler: it may replace itself or stop this server.
    auto handler = onNotification_;
    handler(method, params != object.end() && params->is_object() ? *params : empty);
    return;
  }
  if (idMember == object.end()) return;
  auto id = idText(*idMember);
  if (!id) return;
  auto found = waiting_.find(*id);
  if (found == waiting_.end()) return;  // late, or meant for an earlier launch
  auto waiter = found->second;
  waiting_.erase(found);
  waiter->timeout.cancel();
  if (!waiter->resolver) return;
  auto error = object.find("error");
  if (error != object.end() && error->is_object()) {
    auto message = error->find("message");
    waiter->resolver->reject(std::make_exception_ptr(
        Failure::refused(message != error->end() && message->is_string() ? message->get<std::string>() : "refused")));
    return;
  }
  auto result = object.find("result");
  waiter->resolver->resolve(result != object.end() && result->is_object() ? *result : json::object());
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

void discardPipeFiles(const AgentPipe::Saved& saved) {
  ::unlink(saved.input.c_str());
  ::unlink(saved.output.c_str());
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
  s.pipe = j.at("pipe").get<AgentPipe::Saved>();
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
