/*
 * Starts agent processes behind a ProcessPipe and writes JSON lines into them as tasks. Both send
 * helpers hand the line to the pipe's own send; they differ only in whether the caller gets the
 * outcome back.
 */
#include "agents/engine/pipe_send.h"

#include <nlohmann/json.hpp>

#include <filesystem>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_process.h"

namespace veltrane {

std::shared_ptr<ProcessPipe> startAgentProcess(const std::string& executable, const std::vector<std::string>& arguments,
                                               const std::string& folder,
                                               const std::map<std::string, std::string>& environment,
                                               const std::string& name) {
  // The clean environment is built from the executable's folder, and the entries of `environment`
  // then override any key it already has.
  auto env = AgentProcess::cleanEnvironment(std::filesystem::path(executable).parent_path().string());
  for (const auto& [k, v] : environment) env[k] = v;
  return ProcessPipe::start(executable, arguments, folder, env, name, AgentsState::logsFolder());
}

// The pipe writes on its own queue, so the lines of one pipe keep their order.
Task<bool> sendLine(std::shared_ptr<ProcessPipe> pipe, nlohmann::json line) {
  auto sending = pipe->send(std::move(line));
  co_return co_await sending;
}

Task<void> sendLineIgnoringOutcome(std::shared_ptr<ProcessPipe> pipe, nlohmann::json line) {
  auto sending = pipe->send(std::move(line));
  co_await sending;
}

}  // namespace veltrane
