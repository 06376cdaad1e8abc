/*
 * Wraps a shared AgentEngine as a WakeEngine: the simple calls forward inline, and the ones
 * needing type conversion live in the source file. Because the engine is shared, it lives as long
 * as any holder, and engine() hands it to code that needs it directly.
 */
#pragma once

#include <memory>

#include "agents/engine/agent_engine.h"
#include "agents/turn_request.h"
#include "agents/wake/wake_engine.h"

namespace veltrane {

// The agent engine as the wake side uses it.
class EngineWake final : public WakeEngine {
 public:
  // Every method dereferences engine_ without a check, so the pointer given here must not be null.
  explicit EngineWake(std::shared_ptr<AgentEngine> engine) : engine_(std::move(engine)) {}

  void setOnTurnEnded(TurnEnded handler) override { engine_->setOnTurnEnded(std::move(handler)); }
  void restore() override { engine_->restore(); }
  Task<std::string> run(TurnRequest request) override;
  bool isRunning(const std::string& chatKey) const override { return engine_->isRunning(chatKey); }
  std::optional<TurnPhase> turnPhase(const std::string& chatKey) const override;
  bool turnActed(const std::string& chatKey) const override;
  bool sessionNeverBegan(const std::string& chatKey, const std::string& sessionId) const override;
  std::vector<std::string> turnUnanswered(const std::string& chatKey, const std::string& startId) const override;
  Task<SettledStart> settle(std::string chatKey, std::string startId) override;
  Task<bool> steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) override;
  // Only at quit: idle processes stop, running turns keep theirs.
  void stopIdle() override { engine_->stopAtQuit(); }
  // Stops only the named chat's idle claude process, not every idle one.
  void stopIdleClaude(const std::string& chatKey) override { engine_->stopIdleClaude(chatKey); }

  const std::shared_ptr<AgentEngine>& engine() const { return engine_; }

 private:
  std::shared_ptr<AgentEngine> engine_;
};

}  // namespace veltrane
