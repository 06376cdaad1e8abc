#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/report/trace_events.h"
#include "agents/report/trace_text.h"
#include "agents/report/worker_workspaces.h"
#include "base/agent_kind.h"
#include "runtime/date.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "base/site_requests.h"

namespace veltrane {

// Reports one chat's running turn to the server while it runs: the steps
// since the worker's last posted message, sent whole, with bursts gathered,
// a heartbeat while nothing changes and a final report when the turn ends.
// Made and fed by the agent engine; main thread only. Its tasks end with it:
// only the final report holds it, until that is sent or given up (or quit
// cancels it); a reporter nobody holds stops reporting.
class AgentLiveReporter : public std::enable_shared_from_this<AgentLiveReporter> {
 public:
  struct Place {
    AgentKind kind = AgentKind::claude;
    std::string workerId;
    std::optional<std::string> conversationId;
    std::optional<std::string> anchorMessageId;
    std::optional<std::string> ticketId;

    // "ticket:<id>" or "conversation:<id>:<anchor>", every piece non-empty.
    static std::optional<Place> parse(AgentKind kind, const std::string& workerId, const std::string& place);
    bool operator==(const Place&) const = default;
  };

  using OpenTool = trace::OpenTool;

  // The shipped pacing; tests shorten it.
  struct Timings {
    std::chrono::milliseconds coalescing{600};
    std::chrono::milliseconds heartbeat{15000};
    std::chrono::milliseconds heartbeatThreshold{14000};
    std::vector<std::chrono::milliseconds> finalPauses{std::chrono::seconds(2), std::chrono::seconds(4),
                                                       std::chrono::seconds(6)};
    // A report the page has not answered by then counts as failed, so one
    // stuck request does not hold up the reports after it.
    std::chrono::milliseconds request{20000};
  };

  struct Dependencies {
    std::shared_ptr<SiteRequests> site;
    // The worker's workspace; without it the reports go without one.
    std::shared_ptr<WorkerWorkspaces> workspaces;
    // The worker's own key, hidden wherever it would show in a step.
    trace::Secrets secrets;
    Timings timings;
  };

  static constexpr size_t kEventsKept = 400;
  // How much of a thought is hidden and cut at a time.
  static constexpr size_t kThoughtSlice = 8192;

  static std::shared_ptr<AgentLiveReporter> make(Place place, std::string runId, bool resumed, Dependencies deps);
  // A fresh run id: a random UUID as 32 lower-case hexadecimal digits.
  static std::string newRunId();

  ~AgentLiveReporter();

  // Sends the first report at once and starts the heartbeat.
  void start();
  // Ends the reporter and sends the final report; only the first call counts.
  void finish();

  void toolStarted(const std::string& callId, const std::string& rawName, const nlohmann::json& args);
  void toolEnded(const std::string& callId, bool failed, const nlohmann::json& result);
  // A delta trimmed at its ends; for tests (the engine streams with thoughtStreamed).
  void thoughtDelta(const std::string& itemId, const std::string& delta);
  // A piece of a thought as the agent streams it, blanks and all: the text
  // shown is the whole stream trimmed at its ends, with the blanks between
  // pieces kept (a delta is appended to the trimmed text, which glues words
  // split at a blank). A piece costs what its own length costs, however
  // long the thought already is.
  void thoughtStreamed(const std::string& itemId, std::string_view piece);
  void thought(const std::string& itemId, const std::string& text);

  const Place& place() const { return place_; }
  const std::string& runId() const { return runId_; }
  bool resumed() const { return resumed_; }
  bool ended() const { return ended_; }
  const std::vector<nlohmann::json>& events() const { return events_; }
  // For tests.
  const std::map<std::string, std::string>& thoughtTexts() const { return thoughtTexts_; }

 private:
  AgentLiveReporter(Place place, std::string runId, bool resumed, Dependencies deps);

  void append(nlohmann::json event);
  void markDirty();
  void flush();
  static Task<bool> send(std::weak_ptr<AgentLiveReporter> weak, bool ended);

  static Task<void> soonLater(std::weak_ptr<AgentLiveReporter> weak, std::chrono::milliseconds wait);
  static Task<void> heartbeatLoop(std::weak_ptr<AgentLiveReporter> weak, std::chrono::milliseconds period);
  static Task<void> regularReport(std::weak_ptr<AgentLiveReporter> weak);
  static Task<void> finalReport(std::shared_ptr<AgentLiveReporter> self);

  Place place_;
  std::string runId_;
  bool resumed_;
  std::vector<nlohmann::json> events_;
  std::map<std::string, OpenTool> openTools_;
  std::map<std::string, Date> thoughtStarts_;
  std::map<std::string, std::string> thoughtTexts_;
  // Per reasoning item, its shown message as the deltas come: each delta is
  // hidden and cut on its own, so its cost does not grow with the text.
  struct ThoughtStream {
    explicit ThoughtStream(const trace::Secrets& secrets) : filter(secrets) {}
    SecretFilter filter;
    CharacterCut cut{trace::kThoughtLimit};
    std::string message;
    size_t eventHint = 0;  // where its event was last found in `events_`
    std::string blanks;    // streamed blanks at the end, shown once text follows
    bool inEvent = false;  // its event holds `message` as shown so far
  };
  std::map<std::string, ThoughtStream> thoughtStreams_;
  void showThought(const std::string& itemId, ThoughtStream& stream, const std::string& added);
  bool dirty_ = true;
  bool sending_ = false;
  bool ended_ = false;
  Date lastSent_{};  // the distant past
  TaskHandle soon_;
  TaskHandle heartbeat_;
  Dependencies deps_;
  // Last: its destructor cancels the tasks before the members above go.
  TaskScope tasks_;
};

}  // namespace veltrane
