#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/agent_kind.h"

namespace veltrane {

// Where a wake session stands, as the trace uploader reads it.
enum class TracedSessionPhase { running, waitingForYou, finished, failed };

inline std::string_view toString(TracedSessionPhase phase) {
  switch (phase) {
    case TracedSessionPhase::running: return "running";
    case TracedSessionPhase::waitingForYou: return "waitingForYou";
    case TracedSessionPhase::finished: return "finished";
    case TracedSessionPhase::failed: return "failed";
  }
  return "failed";
}

inline std::optional<TracedSessionPhase> tracedSessionPhaseFromString(std::string_view raw) {
  if (raw == "running") return TracedSessionPhase::running;
  if (raw == "waitingForYou") return TracedSessionPhase::waitingForYou;
  if (raw == "finished") return TracedSessionPhase::finished;
  if (raw == "failed") return TracedSessionPhase::failed;
  return std::nullopt;
}

// What the activity reporting reads of the agents model; main thread only.
// The agents side adapts its state to this.
class AgentTraceSources {
 public:
  virtual ~AgentTraceSources() = default;

  // The phase of the first wake session (in the model's order) with this
  // kind and thread key; nothing when there is none.
  virtual std::optional<TracedSessionPhase> sessionPhase(AgentKind kind, const std::string& threadKey) const = 0;
  // The agent's own session id of the remembered chat under `chatKey`
  // (kind's raw value, "|", thread key).
  virtual std::optional<std::string> chatSessionId(const std::string& chatKey) const = 0;
  // Whether the model holds a listen task for this kind.
  virtual bool isListening(AgentKind kind) const = 0;
  // The listener token the agents side of this kind talks to the server with.
  virtual std::optional<std::string> listenerToken(AgentKind kind) const = 0;
  // The worker's own key of this kind (the session key), so that it never
  // shows up in a trace.
  virtual std::optional<std::string> workerKey(AgentKind kind) const = 0;
};

}  // namespace veltrane
