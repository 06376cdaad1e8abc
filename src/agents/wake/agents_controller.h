#pragma once

#include "runtime/task.h"

namespace veltrane {

// Starts the agents side at launch and stops it at quit. The agents model,
// engine and listening are not built yet: start and stop only say so in
// the log, so the launch and quit paths can be followed end to end.
class AgentsController {
 public:
  static AgentsController& shared();

  Task<void> start();
  // Synchronous: returns once the agents side has stopped and saved.
  void stop();

  bool started() const { return started_; }

 private:
  bool started_ = false;
};

}  // namespace veltrane
