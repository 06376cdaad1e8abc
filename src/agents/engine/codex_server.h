#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/process_pipe.h"
#include "runtime/date.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/url.h"

namespace veltrane {

// The client of the one `codex app-server` process: JSON-RPC, one object a
// line, over a ProcessPipe. Numbers its requests, waits for their answers
// with a time limit, refuses every request the server makes, and hands
// notifications on. Main thread only.
class CodexServer : public std::enable_shared_from_this<CodexServer> {
 public:
  // What survives a restart, under "codex" in agent-engine.json.
  struct Saved {
    ProcessPipe::Saved pipe;
    std::string keyPrint;
    bool initialized = false;
    std::map<std::string, std::string> chats;  // Codex thread id -> chat key

    bool operator==(const Saved&) const = default;
  };

  // Why a request failed.
  class Failure : public std::runtime_error {
   public:
    enum class Case { refused, gone };
    static Failure refused(std::string message) { return Failure(Case::refused, std::move(message)); }
    static Failure gone() { return Failure(Case::gone, "gone"); }
    // No answer within the request's time limit: gone too, saying which
    // request and whether its line had reached the server.
    static Failure timedOut(const std::string& method, std::chrono::milliseconds limit, bool delivered);
    Case which() const { return which_; }
    // The server's message of a refusal; why it is gone otherwise.
    const std::string& message() const { return message_; }
    bool timedOut() const { return timedOut_; }
    // The request's line was written to the server: it may have acted on it.
    bool delivered() const { return delivered_; }

   private:
    Failure(Case which, std::string message);
    Case which_;
    std::string message_;
    bool timedOut_ = false;
    bool delivered_ = false;
  };

  using NotificationHandler = std::function<void(const std::string& method, const nlohmann::json& params)>;
  // Called once a request has timed out (after its waiter has heard so).
  using StallHandler = std::function<void(const Failure& failure)>;

  static std::shared_ptr<CodexServer> make(std::shared_ptr<ProcessPipe> pipe, Saved saved);
  ~CodexServer();
  CodexServer(const CodexServer&) = delete;
  CodexServer& operator=(const CodexServer&) = delete;

  // Starts the `codex app-server` process in the home folder; nothing when
  // it does not start. The worker's key is in neither its environment nor
  // its arguments: each thread's request carries it (`threadConfig`). It
  // blocks: the engine calls it on its queue.
  static std::shared_ptr<ProcessPipe> startProcess(const Url& site, const std::string& agentPath);
  // The arguments `startProcess` gives codex, pointing it at `site`'s tool server.
  static std::vector<std::string> launchArguments(const Url& site);
  // The "config" of a thread/start or thread/resume: the tool server's
  // header with the worker's key. Codex opens each thread's connection to
  // the tool server from its own request, so every one of them carries it.
  static nlohmann::json threadConfig(const std::string& workerKey);

  // Quiet notifications are dropped unparsed, the rest reach `handle`, and
  // reading starts.
  void attach();
  // Fails every waiting request with `gone` and stops the process.
  void stop();

  // Sends a request and waits for its "result" object. Throws Failure.
  Task<nlohmann::json> request(std::string method, nlohmann::json params, std::chrono::milliseconds timeout);
  // The id the next request gets, as its answer will carry it.
  std::string nextRequestId() const { return idPrefix_ + "-" + std::to_string(nextId_ + 1); }
  // Sends a notification (no id); true when it was written. Lines go out in
  // the order their sends begin.
  Task<bool> notify(std::string method, nlohmann::json params);

  // One output line of the process. Only what the engine reads is parsed:
  // answers, the server's requests, and the notifications it follows.
  void handleLine(std::string_view line);

  // The notifications the engine follows; the others are dropped unparsed.
  static bool isFollowed(std::string_view method);
  // How a thread's connection to an MCP server is getting on: its "name",
  // "status" ("starting", "ready", "failed", "cancelled") and "error".
  static constexpr std::string_view kToolServerStatus = "mcpServer/startupStatus/updated";

  void setOnNotification(NotificationHandler handler) { onNotification_ = std::move(handler); }
  void setOnStalled(StallHandler handler) { onStalled_ = std::move(handler); }

  // Whether the server answers a harmless request within `limit` (a
  // refusal is an answer too). Throws Cancelled only.
  Task<bool> answers(std::chrono::milliseconds limit);
  // A request timed out and no line has come from the server since.
  bool isStalled() const { return stalled_; }
  // When the server last wrote a line this client was handed (its start
  // before the first).
  std::chrono::steady_clock::time_point lastLineAt() const { return lastLineAt_; }

  ProcessPipe& pipe() { return *pipe_; }
  Saved& saved() { return saved_; }
  const Saved& saved() const { return saved_; }
  // Whether the process answers signal 0.
  bool isAlive() const;
  std::chrono::steady_clock::time_point lastUsed() const { return lastUsed_; }
  // For tests: the prefix of request ids, the requests waiting for an
  // answer, and the lines handed to this client so far (the quiet ones
  // never are).
  const std::string& idPrefix() const { return idPrefix_; }
  std::size_t waitingCount() const { return waiting_.size(); }
  std::uint64_t linesHandled() const { return linesHandled_; }

  // `"method":"<name>"` of each notification read only in bulk.
  static const std::vector<std::string>& quietMarks();
  // The answer to a request of the server: {"result": ...} or {"error": ...}.
  static nlohmann::json answerFor(const std::string& method);

 private:
  struct Waiter;
  struct LineParser;
  CodexServer(std::shared_ptr<ProcessPipe> pipe, Saved saved);
  void fail(const std::string& id, Failure failure);
  void timeOut(const std::string& id, std::chrono::milliseconds limit);
  void write(nlohmann::json line);
  void answerRequest(const nlohmann::json& id, const std::string& method);
  void notice(const std::string& method, const nlohmann::json& params);
  void settle(const std::string& id, const nlohmann::json* result, const nlohmann::json* error);

  std::shared_ptr<ProcessPipe> pipe_;
  Saved saved_;
  std::chrono::steady_clock::time_point lastUsed_;
  NotificationHandler onNotification_;
  StallHandler onStalled_;
  bool stalled_ = false;
  std::chrono::steady_clock::time_point lastLineAt_ = std::chrono::steady_clock::now();
  std::uint64_t nextId_ = 0;
  std::string idPrefix_;
  std::map<std::string, std::shared_ptr<Waiter>> waiting_;
  bool stopped_ = false;
  std::uint64_t linesHandled_ = 0;
  std::unique_ptr<LineParser> parser_;
  TaskScope tasks_;  // time-outs and answers being written
};

// 64-bit FNV-1a of the key's bytes from 0x14650FB0739D0383, in base 36.
std::string keyPrint(std::string_view key);

// Unlinks a saved pipe's FIFO and removes its output file; errors ignored.
void discardPipeFiles(const ProcessPipe::Saved& saved);

// Whether the process is stopped (SIGSTOP, a debugger): it answers again
// once it is continued.
bool processIsStopped(std::int32_t pid);

// "60 s", or "400 ms" for a limit that is not whole seconds.
std::string limitText(std::chrono::milliseconds limit);

// " The disk that holds <folder> is full." when less than a mebibyte is
// left for us there; empty otherwise. Reads the file system: off the main
// loop.
std::string fullDiskNote(const std::string& folder);

void to_json(nlohmann::json& j, const CodexServer::Saved& saved);
void from_json(const nlohmann::json& j, CodexServer::Saved& saved);

}  // namespace veltrane
