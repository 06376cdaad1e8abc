#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/report/agent_trace_sources.h"
#include "agents/report/server_tool_caller.h"
#include "agents/report/trace_file.h"
#include "agents/report/worker_workspaces.h"
#include "base/agent_kind.h"
#include "runtime/date.h"
#include "runtime/serial_queue.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "base/site_requests.h"

namespace veltrane {

// Follows the session log of every agent session the agents side started,
// cuts it into one trace per message the agent posted, and uploads each
// trace once, with retries. The runs it follows and the messages it has
// sent survive a restart in agent-traces.json. Main thread only; the logs
// are read on a background thread, the file is read and written on its own
// queue. Its tasks end with it: none holds it, and they stop when it goes.
class AgentTraceUploader : public std::enable_shared_from_this<AgentTraceUploader> {
 public:
  struct Run {
    std::string id;
    AgentKind kind = AgentKind::claude;
    std::string threadKey;
    std::string workerId;
    std::string folder;
    Date began;
    std::optional<Date> until;  // set when a newer session of the chat began
  };

  struct Upload {
    std::string runId;
    AgentKind kind = AgentKind::claude;
    std::string workerId;
    TraceFile::Post post;
    Date queuedAt;
    int tries = 0;
    Date nextTry{};  // the distant past: due at once
  };

  // The content of agent-traces.json.
  struct Saved {
    std::vector<Run> runs;
    std::vector<std::string> sent;

    nlohmann::json toJSON() const;
    // Nothing when a required key is missing or of the wrong kind.
    static std::optional<Saved> fromJSON(const nlohmann::json& json);
  };

  struct PostOutcome {
    enum class Kind { sent, notNow, failed };
    Kind kind = Kind::sent;
    std::string message;  // for `failed`
  };

  // The shipped pacing, in seconds; tests shorten it.
  struct Timings {
    std::chrono::milliseconds readEvery{3000};
    double readAfterEnd = 20;
    double readWaitingEvery = 60;
    double longestRun = 604800;
    double answerWithin = 60;
    double waitForSiteAtMost = 21600;
    double notNowDelay = 60;
    double firstRetry = 15;  // then three times as long after each failure
  };

  struct Dependencies {
    std::shared_ptr<const AgentTraceSources> sources;
    std::shared_ptr<SiteRequests> site;
    std::shared_ptr<ServerToolCaller> tools;
    // Whether the main window's signed-in page is loaded.
    std::function<bool()> pageReady;
    // agent-traces.json; empty means the one beside agents.json.
    std::filesystem::path file;
    Timings timings;
  };

  static constexpr int kTriesPerPost = 4;
  static constexpr size_t kSentKept = 2000;

  static std::shared_ptr<AgentTraceUploader> make(Dependencies deps);
  static std::filesystem::path defaultFile();
  ~AgentTraceUploader();

  // Reads agent-traces.json once, off the main loop, and starts following
  // what it names. Runs recorded before the file has been read are kept and
  // close the file's open runs of the same chat; nothing is written until
  // the file has been read.
  void load();
  // For tests.
  bool isLoaded() const { return loaded_; }
  // The queue that reads and writes the file; for tests only.
  SerialLane& queueForTests() { return queue_; }
  // A session was started: close the chat's open runs and follow the new one.
  void record(AgentKind kind, const std::string& threadKey, const std::string& workerId, const std::string& folder,
              Date began);

  // The worker's workspace, shared with the live reporters.
  Task<std::optional<std::string>> workspaceId(AgentKind kind, std::string workerId);
  const std::shared_ptr<WorkerWorkspaces>& workspaces() const { return workspaces_; }

  // Blocks until every write asked for so far has been done (quit, tests);
  // a file still being read is read to the end and taken in first.
  void waitForSaves();

  // For tests.
  const std::vector<Run>& runs() const { return runs_; }
  const std::vector<Upload>& uploads() const { return uploads_; }
  const std::vector<std::string>& sentOrder() const { return sentOrder_; }
  bool isLooping() const { return static_cast<bool>(loop_); }
  const std::filesystem::path& file() const { return file_; }

 private:
  explicit AgentTraceUploader(Dependencies deps);

  struct Loaded {
    std::optional<Saved> saved;
    std::string note;  // what to log about the file
    bool done = false;
  };
  static Loaded readSaved(const std::filesystem::path& file);
  void takeLoaded();
  void startLoop();
  static Task<void> loopTask(std::weak_ptr<AgentTraceUploader> weak);
  static Task<void> tick(std::weak_ptr<AgentTraceUploader> weak);
  struct Reads {
    std::vector<std::shared_ptr<TraceFile>> files;
    std::vector<Run> runs;
  };
  Reads dueReads();
  void takeReads(const std::vector<Run>& readRuns, std::vector<std::vector<TraceFile::Post>> results);
  void flush();
  static Task<void> postTask(std::weak_ptr<AgentTraceUploader> weak, Upload upload);
  void finish(const std::string& messageId, const PostOutcome& outcome, bool giveUp);
  void markSent(const std::string& messageId);
  void trimSent();
  void save();

  Dependencies deps_;
  std::filesystem::path file_;
  bool loadStarted_ = false;
  bool loaded_ = false;
  bool savePending_ = false;
  std::shared_ptr<Loaded> loading_;
  std::vector<Run> runs_;
  std::map<std::string, std::shared_ptr<TraceFile>> files_;
  std::vector<Upload> uploads_;
  std::set<std::string> sent_;
  std::vector<std::string> sentOrder_;
  std::optional<std::pair<std::string, Date>> sending_;
  std::shared_ptr<WorkerWorkspaces> workspaces_;
  TaskHandle loop_;
  // Whether the last save failed (logged once); read and set on the queue.
  std::shared_ptr<std::atomic<bool>> saveFailing_ = std::make_shared<std::atomic<bool>>(false);
  SerialLane queue_{"ai.veltrane.agent-traces"};
  // Last: its destructor cancels the tasks before the members above go.
  TaskScope tasks_;
};

}  // namespace veltrane
