#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/state/connect_form.h"
#include "agents/wake/agents_model.h"
#include "runtime/task.h"

namespace veltrane {

// What the connect window and the status item ask of the agents side
// besides reading the model: the connect and disconnect flows, the forms
// and the setters. The composition root hands in the agents model's own.
class ConnectActions {
 public:
  virtual ~ConnectActions() = default;
  // The forms per kind; the views write edited copies back and call
  // `formsChanged`.
  virtual std::map<AgentKind, ConnectForm>& connectForms() = 0;
  virtual void formsChanged() = 0;
  virtual Task<void> refreshFound() = 0;
  virtual Task<void> loadConnectForms(bool clearMessages) = 0;
  virtual Task<void> connect(AgentKind kind, std::string choice, bool newWorker) = 0;
  virtual void disconnect(AgentKind kind) = 0;
  virtual void setFolder(const std::string& folder, AgentKind kind) = 0;
  virtual void setModel(const std::optional<std::string>& model, AgentKind kind) = 0;
  virtual void setEffort(const std::optional<std::string>& effort, AgentKind kind) = 0;
  virtual void setPaused(bool paused) = 0;
  // Opens Claude in a terminal in `folder`, which becomes Claude's folder
  // once a terminal has it (AgentsModel::openClaudeInTerminal).
  virtual void openClaudeInTerminal(const std::string& folder) = 0;
  virtual void openSession(const WakeSession& session) = 0;
};

// The actions on the agents model itself; the forms are the model's table.
// The model outlives the actions.
class ModelConnectActions : public ConnectActions {
 public:
  explicit ModelConnectActions(AgentsModel& model) : model_(&model) {}

  std::map<AgentKind, ConnectForm>& connectForms() override { return model_->store().connectForms; }
  void formsChanged() override;
  Task<void> refreshFound() override;
  Task<void> loadConnectForms(bool clearMessages) override;
  Task<void> connect(AgentKind kind, std::string choice, bool newWorker) override;
  void disconnect(AgentKind kind) override;
  void setFolder(const std::string& folder, AgentKind kind) override;
  void setModel(const std::optional<std::string>& model, AgentKind kind) override;
  void setEffort(const std::optional<std::string>& effort, AgentKind kind) override;
  void setPaused(bool paused) override;
  void openClaudeInTerminal(const std::string& folder) override;
  void openSession(const WakeSession& session) override;

 private:
  AgentsModel* model_;
};

}  // namespace veltrane
