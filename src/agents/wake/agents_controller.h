#pragma once

#include "agents/state/agents_state.h"
#include "runtime/task.h"

namespace veltrane {

// Starts the agents side at launch and stops it at quit. Listening, waking
// and the engine are not built yet: the agents side so far is the agents
// state, read from agents.json on the state queue at start and saved a last
// time at quit. Main thread only.
class AgentsController {
 public:
  static AgentsController& shared();

  Task<void> start();
  // Synchronous: returns once the last save of the agents state is on disk.
  void stop();

  bool started() const { return started_; }
  // agents.json has been read (off the main loop) and `state` holds it.
  bool loaded() const { return loaded_; }
  const AgentsState& state() const { return state_; }

 private:
  bool started_ = false;
  bool loaded_ = false;
  AgentsState state_;
};

}  // namespace veltrane
