#include "agents/ui/connect_actions.h"

#include <algorithm>

#include "agents/tools/agent_models.h"
#include "agents/tools/agent_process.h"

namespace veltrane {

namespace {
void tellChoiceChanged(AgentsModel& model) { model.dependencies().tellPages({{"type", "modelChoiceChanged"}}); }
}  // namespace

// The forms are not saved; the window redraws itself after an edit.
void ModelConnectActions::formsChanged() {}

Task<void> ModelConnectActions::refreshFound() { return model_->refreshFound(); }

Task<void> ModelConnectActions::loadConnectForms(bool) { co_return; }

Task<void> ModelConnectActions::connect(AgentKind, std::string, bool) { co_return; }

void ModelConnectActions::disconnect(AgentKind) {}

void ModelConnectActions::setFolder(const std::string& folder, AgentKind kind) {
  auto it = model_->state.connections.find(kind);
  if (it != model_->state.connections.end()) it->second.folder = folder;
  if (auto row = model_->rows.find(kind); row != model_->rows.end()) row->second.message.reset();
  model_->updateState();
}

void ModelConnectActions::setModel(const std::optional<std::string>& model, AgentKind kind) {
  auto it = model_->state.connections.find(kind);
  if (it != model_->state.connections.end()) {
    auto& connection = it->second;
    connection.model = model;
    if (connection.effort) {
      auto offered = AgentConfig::efforts(kind, model);
      if (std::find(offered.begin(), offered.end(), *connection.effort) == offered.end()) connection.effort.reset();
    }
  }
  model_->updateState();
  tellChoiceChanged(*model_);
}

void ModelConnectActions::setEffort(const std::optional<std::string>& effort, AgentKind kind) {
  auto it = model_->state.connections.find(kind);
  if (it != model_->state.connections.end()) it->second.effort = effort;
  model_->updateState();
  tellChoiceChanged(*model_);
}

void ModelConnectActions::setPaused(bool paused) {
  model_->state.paused = paused;
  if (paused)
    for (auto& [kind, connection] : model_->state.connections) {
      connection.ready = false;
      connection.lastSeenId.reset();
    }
  model_->updateState();
}

void ModelConnectActions::openClaudeInTerminal(const std::string& folder) {
  auto found = model_->found.find(AgentKind::claude);
  if (found == model_->found.end()) return;
  AgentProcess::openInTerminal(folder, {found->second.path}, {});
}

void ModelConnectActions::openSession(const WakeSession&) {}

}  // namespace veltrane
