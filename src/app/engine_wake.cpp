/*
 * Adapts the shared agent engine to the wake side's interface. Each method forwards to the engine
 * and turns the engine's phases and start fates into the wake side's enums of the same names. The
 * queries look up the chat's current turn by its key and answer empty or false when the engine has
 * none.
 */
#include "app/engine_wake.h"

namespace veltrane {

// Claude turns go to runClaude. Codex breaks out of the switch, so the call after it takes codex
// and also any value cast from outside the enumeration.
Task<std::string> EngineWake::run(TurnRequest request) {
  switch (request.wake.kind) {
    case AgentKind::claude: co_return co_await engine_->runClaude(std::move(request));
    case AgentKind::codex: break;
  }
  co_return co_await engine_->runCodex(std::move(request));
}

namespace {

// Failed, and any value outside the enumeration, maps to failed.
WakeEngine::TurnPhase phaseOf(AgentEngine::Phase phase) {
  switch (phase) {
    case AgentEngine::Phase::running: return WakeEngine::TurnPhase::running;
    case AgentEngine::Phase::finished: return WakeEngine::TurnPhase::finished;
    case AgentEngine::Phase::failed: break;
  }
  return WakeEngine::TurnPhase::failed;
}

}  // namespace

std::optional<WakeEngine::TurnPhase> EngineWake::turnPhase(const std::string& chatKey) const {
  auto turn = engine_->turn(chatKey);
  if (!turn) return std::nullopt;
  return phaseOf(turn->phase);
}

bool EngineWake::turnActed(const std::string& chatKey) const {
  auto turn = engine_->turn(chatKey);
  return turn && turn->acted;
}

bool EngineWake::sessionNeverBegan(const std::string& chatKey, const std::string& sessionId) const {
  // Only claude's sessions are named before the agent makes them; a Codex
  // thread exists once thread/start answered.
  auto turn = engine_->turn(chatKey);
  // True only for a claude turn of this very session that failed without ever having begun.
  return turn && turn->kind == AgentKind::claude && turn->sessionId == sessionId &&
         turn->phase == AgentEngine::Phase::failed && !turn->begun;
}

std::vector<std::string> EngineWake::turnUnanswered(const std::string& chatKey, const std::string& startId) const {
  auto turn = engine_->turn(chatKey);
  // Nothing counts as unanswered while the turn still runs, or when a start id is given and the
  // turn came from another start. An empty startId matches any turn.
  if (!turn || turn->phase == AgentEngine::Phase::running || (!startId.empty() && turn->startId != startId)) return {};
  std::vector<std::string> out;
  // Each entry of unconfirmedSteers is itself a sequence; their items are joined in order into one
  // flat list.
  for (const auto& line : turn->unconfirmedSteers) out.insert(out.end(), line.begin(), line.end());
  return out;
}

// Waits for the engine to settle the start, then copies its result across, mapping each engine
// fate to the wake fate of the same name.
Task<WakeEngine::SettledStart> EngineWake::settle(std::string chatKey, std::string startId) {
  auto settled = co_await engine_->settle(std::move(chatKey), std::move(startId));
  SettledStart out;
  switch (settled.fate) {
    case AgentEngine::StartFate::taken: out.fate = StartFate::taken; break;
    case AgentEngine::StartFate::unknown: out.fate = StartFate::unknown; break;
    case AgentEngine::StartFate::notTaken: out.fate = StartFate::notTaken; break;
    case AgentEngine::StartFate::none: out.fate = StartFate::none; break;
    case AgentEngine::StartFate::unknowable: out.fate = StartFate::unknowable; break;
  }
  out.phase = phaseOf(settled.phase);
  out.messageIds = std::move(settled.messageIds);
  out.sessionId = std::move(settled.sessionId);
  co_return out;
}

Task<bool> EngineWake::steer(std::string chatKey, std::string text, std::vector<std::string> messageIds) {
  co_return co_await engine_->steer(std::move(chatKey), std::move(text), std::move(messageIds));
}

}  // namespace veltrane
