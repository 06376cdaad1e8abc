#pragma once

#include <functional>
#include <memory>

#include "agents/wake/agents_model.h"
#include "base/bridge_targets.h"

namespace veltrane {

// The page's "connect on this computer" request, answered by the agents model.
class AgentsConnectTarget final : public ConnectTarget {
 public:
  // `model` gives the agents model at each call.
  explicit AgentsConnectTarget(std::function<std::shared_ptr<AgentsModel>()> model);

  void setWantedWorker(AgentKind kind, const std::optional<std::string>& workerId) override;
  void applyWantedWorker(AgentKind kind) override;
  void showConnectWindow() override;
  std::optional<Connection> connection(AgentKind kind) const override;

 private:
  std::function<std::shared_ptr<AgentsModel>()> model_;
};

}  // namespace veltrane
