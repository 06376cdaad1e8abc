#include "agents/wake/agents_controller.h"

#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

AgentsController& AgentsController::shared() {
  static auto* controller = new AgentsController();
  return *controller;
}

Task<void> AgentsController::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (started_) co_return;
  started_ = true;
  // On the state queue, ahead of any save: what killed writes of the agents
  // side's files left behind goes first, then agents.json is read (and set
  // aside when it does not read).
  auto loading = runOn(AgentsState::queue(), [] {
    auto folder = AgentsState::fileURL().parent_path();
    for (const char* name : {"agents.json", "agent-engine.json", "agent-traces.json"})
      removeStaleTemporaries(folder / name);
    return AgentsState::load();
  });
  state_ = co_await loading;
  loaded_ = true;
  log::info("Veltrane started the agents side.");
}

void AgentsController::stop() {
  VELTRANE_ASSERT_MAIN_THREAD();
  // Before agents.json has been read there is nothing of this run to save,
  // and an empty state must not be written over it.
  if (!started_ || !loaded_) return;
  // On the state queue, after any save queued before, and waited for.
  AgentsState last = state_;
  AgentsState::queue().sync([&last] { last.save(); });
  log::info("Veltrane stopped the agents side.");
}

}  // namespace veltrane
