#pragma once

#include <functional>
#include <string>

namespace veltrane {

// The system notifications the agents side posts: each with the message
// sound and an action run on the main loop when the person clicks it. The
// composition root wires it to the application's notifications.
class AgentNotices {
 public:
  virtual ~AgentNotices() = default;
  virtual void post(const std::string& /*identifier*/, const std::string& /*title*/, const std::string& /*body*/,
                    std::function<void()> /*onClick*/) {}
};

}  // namespace veltrane
