/*
 * Forwards each connect-window action to the agents model it was built with. Flows go to the
 * model's connect flow, and setters and openers go to the model itself. The task-returning calls
 * hand back the model's own task, and the caller decides how to run it.
 */
#include "agents/ui/connect_actions.h"

namespace veltrane {

// The forms are not saved; the window redraws itself after an edit.
void ModelConnectActions::formsChanged() {}

// Returns the model's task as it is, without awaiting it here.
Task<void> ModelConnectActions::refreshFound() { return model_->refreshFound(); }

Task<void> ModelConnectActions::loadConnectForms(bool clearMessages) {
  return model_->connectFlow().loadConnectForms(clearMessages);
}

// The choice and flag pass through unchanged; ConnectView's Reconnect passes the connection's
// worker id with false.
Task<void> ModelConnectActions::connect(AgentKind kind, std::string choice, bool newWorker) {
  return model_->connectFlow().connect(kind, std::move(choice), newWorker);
}

void ModelConnectActions::disconnect(AgentKind kind) { model_->connectFlow().disconnect(kind); }

void ModelConnectActions::setFolder(const std::string& folder, AgentKind kind) { model_->setFolder(folder, kind); }

void ModelConnectActions::setModel(const std::optional<std::string>& model, AgentKind kind) {
  model_->setModel(model, kind);
}

void ModelConnectActions::setEffort(const std::optional<std::string>& effort, AgentKind kind) {
  model_->setEffort(effort, kind);
}

void ModelConnectActions::setPaused(bool paused) { model_->setPaused(paused); }

void ModelConnectActions::openClaudeInTerminal(const std::string& folder) { model_->openClaudeInTerminal(folder); }

void ModelConnectActions::openSession(const WakeSession& session) { model_->openSession(session); }

}  // namespace veltrane
