#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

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

  // What became of a start recorded before a restart. `taken`: the agent
  // has it, and the turn is in `phase`. `unknown`: it may have it; the
  // turn counts as running until it shows a sign of life or its quiet limit
  // ends it as failed. `notTaken`: the agent never had it; its record is
  // gone and the messages may be sent again, once. `none`: the engine has
  // no record of that start (it never reached the engine). `unknowable`:
  // the engine's file could not be read, so nothing can be known of it.
  enum class StartFate { taken, unknown, notTaken, none, unknowable };
  struct SettledStart {
    StartFate fate = StartFate::none;
    TurnPhase phase = TurnPhase::failed;
    // The messages the engine's record answers for (its start's and the
    // steered ones it saved before their lines went).
    std::vector<std::string> messageIds;
    std::string sessionId;
  };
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
  // Whether the chat's stored turn called a tool: it acted on its messages.
  virtual bool turnActed(const std::string& /*chatKey*/) const { return false; }
  // Whether the chat's stored turn, a new session `sessionId`, ended before
  // the agent began it: that session was never made, and cannot be resumed.
  virtual bool sessionNeverBegan(const std::string& /*chatKey*/, const std::string& /*sessionId*/) const {
    return false;
  }
  // The messages of the chat's ended turn of start `startId` (any start
  // when empty) that the agent may never have had: steered in, their
  // line's write cut by a restart, and nothing from the agent showing it
  // had them.
  virtual std::vector<std::string> turnUnanswered(const std::string& /*chatKey*/,
                                                  const std::string& /*startId*/) const {
    return {};
  }
  // Settles the chat's start `startId` recorded before a restart (waits for
  // the restore, and for as long as it takes to learn whether the agent has
  // it, up to the agent's quiet limit). An empty `startId` (a session saved
  // by an older version) takes whatever turn the chat has.
  virtual Task<SettledStart> settle(std::string chatKey, std::string startId) = 0;
  // Hands `text` into the chat's running turn; true when it was taken.
  // `messageIds` join the turn's record, saved before the text goes.
  virtual Task<bool> steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) = 0;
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
  Task<SettledStart> settle(std::string, std::string) override;
  Task<bool> steer(std::string, std::string, std::vector<std::string>) override;
  void stopIdle() override {}
};

}  // namespace veltrane
