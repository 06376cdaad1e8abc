#include "agents/engine/pipe_send.h"

#include <nlohmann/json.hpp>

namespace veltrane {

// The pipe writes on its own queue, so the lines of one pipe keep their order.
Task<bool> sendLine(std::shared_ptr<AgentPipe> pipe, nlohmann::json line) {
  auto sending = pipe->send(std::move(line));
  co_return co_await sending;
}

Task<void> sendLineIgnoringOutcome(std::shared_ptr<AgentPipe> pipe, nlohmann::json line) {
  auto sending = pipe->send(std::move(line));
  co_await sending;
}

}  // namespace veltrane
