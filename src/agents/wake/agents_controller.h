#pragma once

#include "agents/state/agents_state.h"
#include "runtime/task.h"

namespace veltrane {

// Starts the agents side at launch and stops it at quit. Listening, waking
// and the engine are not built yet: the agents side so far is the agents
// state, read from agents.json at start and saved a last time at quit.
class AgentsController {
 public:
  static AgentsController& shared();

  Task<void> start();
  // Synchronous: returns once the last save of the agents state is on disk.
  void stop();

  bool started() const { return started_; }
  const AgentsState& state() const { return state_; }

 private:
  bool started_ = false;
  AgentsState state_;
};

}  // namespace veltrane
