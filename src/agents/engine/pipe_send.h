#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/process_pipe.h"
#include "runtime/task.h"

namespace veltrane {

// Starts an agent behind a pipe: the clean environment of agents plus
// `environment`, its FIFO and output file in AgentLogs. Nothing on failure.
std::shared_ptr<ProcessPipe> startAgentProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::string& folder,
                                               const std::map<std::string, std::string>& environment,
                                               const std::string& name);

// Writes one JSON line into an agent's FIFO without holding up the main
// loop; true when the whole line went.
Task<bool> sendLine(std::shared_ptr<ProcessPipe> pipe, nlohmann::json line);
// The same when nobody waits for the outcome (answers to the agent's own
// requests, notifications); the caller starts it in a scope of its own.
Task<void> sendLineIgnoringOutcome(std::shared_ptr<ProcessPipe> pipe, nlohmann::json line);

}  // namespace veltrane
