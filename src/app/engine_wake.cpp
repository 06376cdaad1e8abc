#include "app/engine_wake.h"

namespace veltrane {

Task<std::string> EngineWake::run(TurnRequest request) {
  switch (request.wake.kind) {
    case AgentKind::claude: co_return co_await engine_->runClaude(std::move(request));
    case AgentKind::codex: break;
  }
  co_return co_await engine_->runCodex(std::move(request));
}

std::optional<WakeEngine::TurnPhase> EngineWake::turnPhase(const std::string& chatKey) const {
  auto turn = engine_->turn(chatKey);
  if (!turn) return std::nullopt;
  switch (turn->phase) {
    case AgentEngine::Phase::running: return TurnPhase::running;
    case AgentEngine::Phase::finished: return TurnPhase::finished;
    case AgentEngine::Phase::failed: return TurnPhase::failed;
  }
  return std::nullopt;
}

Task<bool> EngineWake::steer(std::string chatKey, std::string text) {
  co_return co_await engine_->steer(std::move(chatKey), std::move(text));
}

}  // namespace veltrane
