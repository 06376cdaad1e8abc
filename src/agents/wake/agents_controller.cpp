#include "agents/wake/agents_controller.h"

#include "runtime/log.h"

namespace veltrane {

AgentsController& AgentsController::shared() {
  static auto* controller = new AgentsController();
  return *controller;
}

Task<void> AgentsController::start() {
  if (started_) co_return;
  started_ = true;
  log::info("Veltrane started the agents side.");
  co_return;
}

void AgentsController::stop() {
  if (!started_) return;
  log::info("Veltrane stopped the agents side.");
}

}  // namespace veltrane
