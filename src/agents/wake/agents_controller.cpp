#include "agents/wake/agents_controller.h"

#include "runtime/log.h"
#include "runtime/serial_queue.h"

namespace veltrane {

AgentsController& AgentsController::shared() {
  static auto* controller = new AgentsController();
  return *controller;
}

Task<void> AgentsController::start() {
  if (started_) co_return;
  started_ = true;
  state_ = AgentsState::load();
  log::info("Veltrane started the agents side.");
}

void AgentsController::stop() {
  if (!started_) return;
  // On the state queue, after any save queued before, and waited for.
  AgentsState last = state_;
  AgentsState::queue().sync([&last] { last.save(); });
  log::info("Veltrane stopped the agents side.");
}

}  // namespace veltrane
