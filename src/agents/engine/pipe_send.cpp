#include "agents/engine/pipe_send.h"

#include "runtime/awaitables.h"
#include "runtime/serial_queue.h"

namespace veltrane {

// On the pipe's own queue, so the lines of one pipe keep their order.
Task<bool> sendLine(std::shared_ptr<AgentPipe> pipe, nlohmann::json line) {
  auto sending = runOn(pipe->queue(), [pipe, line = std::move(line)] { return pipe->send(line); });
  co_return co_await sending;
}

void sendLineDetached(std::shared_ptr<AgentPipe> pipe, nlohmann::json line) {
  SerialQueue& queue = pipe->queue();
  queue.async([pipe = std::move(pipe), line = std::move(line)] { pipe->send(line); });
}

}  // namespace veltrane
