/*
 * Forwards the page's connect requests to the agents model, which is fetched again at each call.
 * The requests cover the wanted worker per kind in the store, applying it through the connect
 * flow, opening the connect window, and reading a kind's current connection.
 */
#include "agents/wake/agents_connect_target.h"

#include "runtime/main_loop.h"

namespace veltrane {

AgentsConnectTarget::AgentsConnectTarget(std::function<std::shared_ptr<AgentsModel>()> model)
    : model_(std::move(model)) {}

void AgentsConnectTarget::setWantedWorker(AgentKind kind, const std::optional<std::string>& workerId) {
  auto m = model_();
  // An absent id clears the kind's wanted worker.
  if (workerId)
    m->store().wantedWorkers[kind] = *workerId;
  else
    m->store().wantedWorkers.erase(kind);
}

void AgentsConnectTarget::applyWantedWorker(AgentKind kind) { model_()->connectFlow().applyWantedWorker(kind); }

void AgentsConnectTarget::showConnectWindow() {
  // Always later, also when asked on the main loop: the caller only relies
  // on the window appearing.
  auto show = model_()->dependencies().showConnectWindow;
  postToMain([show] { show(); });
}

std::optional<ConnectTarget::Connection> AgentsConnectTarget::connection(AgentKind kind) const {
  auto m = model_();
  auto c = m->store().state.connections.find(kind);
  if (c == m->store().state.connections.end()) return std::nullopt;
  return Connection{c->second.workerId, c->second.workerName};
}

}  // namespace veltrane
