#pragma once

#include <memory>

#include "agents/wake/agents_model.h"
#include "runtime/task.h"

namespace veltrane {

// Starts the agents side at launch and stops it at quit.
class AgentsController {
 public:
  // `model` is the one its owner made and keeps; it outlives the controller.
  explicit AgentsController(AgentsModel& model) : model_(&model) {}

  // Once per model: wires the engine's turn-end callback, lets the engine
  // restore what survived, and starts the model (looking for the tools,
  // listening per connected kind, the person and the connect offer) in a
  // task of its own.
  Task<void> start();
  // Synchronous: the listening tasks end, the engine stops its idle
  // processes, and agents.json is on disk when it returns.
  void stop();

  AgentsModel& model();

 private:
  AgentsModel* model_;
};

}  // namespace veltrane
