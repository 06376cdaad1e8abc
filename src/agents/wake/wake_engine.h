#pragma once

#include <functional>
#include <optional>
#include <string>

#include "agents/state/agent_records.h"
#include "agents/tools/local/agent_session_starter.h"
#include "agents/turn_request.h"
#include "runtime/task.h"

namespace veltrane {

// What the wake side needs of the agent engine. The composition root puts
// the engine behind it; the wake side never reaches the engine otherwise.
class WakeEngine {
 public:
  enum class TurnPhase { running, finished, failed };
  // (kind, thread key, failed)
  using TurnEnded = std::function<void(AgentKind, const std::string&, bool)>;

  virtual ~WakeEngine() = default;
  virtual void setOnTurnEnded(TurnEnded handler) = 0;
  // Reattaches what survived the last run; does its work once.
  virtual void restore() = 0;
  // Runs the request's turn (Claude or Codex by the wake's kind); the agent's
  // session id of the chat. Throws AgentSessionStarter::Failure or the
  // engine's own errors.
  virtual Task<std::string> run(TurnRequest request) = 0;
  virtual bool isRunning(const std::string& chatKey) const = 0;
  // The phase of the chat's stored turn; none when the engine has none.
  virtual std::optional<TurnPhase> turnPhase(const std::string& chatKey) const = 0;
  // Hands `text` into the chat's running turn; true when it was taken.
  virtual Task<bool> steer(std::string chatKey, std::string text) = 0;
  // Stops idle agent processes and saves the engine's state (quit).
  virtual void stopIdle() = 0;
  // Stops the chat's live Claude process when it has no running turn, so a
  // terminal can resume the session.
  virtual void stopIdleClaude(const std::string& /*chatKey*/) {}
};

// An engine that runs nothing: every start fails as not started. Stands in
// until a real engine is wired.
class NoWakeEngine final : public WakeEngine {
 public:
  void setOnTurnEnded(TurnEnded) override {}
  void restore() override {}
  Task<std::string> run(TurnRequest request) override;
  bool isRunning(const std::string&) const override { return false; }
  std::optional<TurnPhase> turnPhase(const std::string&) const override { return std::nullopt; }
  Task<bool> steer(std::string, std::string) override;
  void stopIdle() override {}
};

}  // namespace veltrane
