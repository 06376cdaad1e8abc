#include "agents/wake/agents_controller.h"

#include <cassert>

#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

AgentsController& AgentsController::shared() {
  static auto* controller = new AgentsController();
  return *controller;
}

AgentsModel& AgentsController::model() {
  if (!model_) model_ = AgentsModel::shared();
  return *model_;
}

Task<void> AgentsController::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // agents.json is read and checked on the state queue, not here.
  if (!model_) {
    auto loading = AgentsModel::loadSharedState();
    co_await loading;
  }
  AgentsModel& m = model();
  if (m.started) co_return;
  m.started = true;
  std::weak_ptr<AgentsModel> weak = m.weak_from_this();
  m.engine().setOnTurnEnded([weak](AgentKind kind, const std::string& threadKey, bool failed) {
    if (auto model = weak.lock()) model->handleEngineEvent(kind, threadKey, failed);
  });
  m.engine().restore();
  // Owned by the model, so that its end (tests, quit) ends this too.
  m.own(m.start());
  log::info("Veltrane started the agents side.");
}

void AgentsController::stop() {
  VELTRANE_ASSERT_MAIN_THREAD();
  model().stopAll();
  log::info("Veltrane stopped the agents side.");
}

}  // namespace veltrane
