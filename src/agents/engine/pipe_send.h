#pragma once

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "agents/tools/agent_pipe.h"
#include "runtime/task.h"

namespace veltrane {

// Writes one JSON line into an agent's FIFO without holding up the main
// loop; true when the whole line went.
Task<bool> sendLine(std::shared_ptr<AgentPipe> pipe, nlohmann::json line);
// The same when nobody waits for the outcome (answers to the agent's own
// requests, notifications); the caller starts it in a scope of its own.
Task<void> sendLineIgnoringOutcome(std::shared_ptr<AgentPipe> pipe, nlohmann::json line);

}  // namespace veltrane
