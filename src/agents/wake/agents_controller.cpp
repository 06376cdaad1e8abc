#include "agents/wake/agents_controller.h"

#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

AgentsModel& AgentsController::model() { return *model_; }

Task<void> AgentsController::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  AgentsModel& m = model();
  // Another copy runs the agents side on this folder (its owner said so).
  if (!m.dependencies().ownsFolder) co_return;
  if (!m.markStarted()) co_return;
  std::weak_ptr<AgentsModel> weak = m.weak_from_this();
  m.engine().setOnTurnEnded([weak](AgentKind kind, const std::string& threadKey, bool failed) {
    if (auto model = weak.lock()) model->handleEngineEvent(kind, threadKey, failed);
  });
  m.engine().restore();
  // Before anything can start or steer: each start a kill or a reboot cut
  // is settled first, in its own chat.
  m.wake().recoverStarts();
  // Owned by the model, so that its end (tests, quit) ends this too.
  m.own(m.start());
  log::info("Veltrane started the agents side.");
}

void AgentsController::stop() {
  VELTRANE_ASSERT_MAIN_THREAD();
  model().stopAll();
  if (model().dependencies().ownsFolder) log::info("Veltrane stopped the agents side.");
}

}  // namespace veltrane
