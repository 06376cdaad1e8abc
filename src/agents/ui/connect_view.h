#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "agents/ui/connect_actions.h"
#include "agents/wake/agents_model.h"
#include "platform/form_window.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"

namespace veltrane {

// The connect window's content, drawn from the agents model: one section per
// agent kind (not found, connect choice, or the connected settings with the
// held wake-ups) and the recent sessions. Holds no state of its own; every
// action calls the model or the actions.
class ConnectView {
 public:
  using Node = platform::FormNode;
  // The value of the folder picker's "Choose another folder…" option; no
  // path can take it.
  static inline const std::string kChooseOther = std::string(1, '\0') + "choose";

  // The model, the actions and the window outlive the view.
  ConnectView(AgentsModel& model, ConnectActions& actions, platform::FormWindow& window, std::function<void()> redraw);

  Node build();
  Node agentRow(AgentKind kind);
  Node sessionRow(const WakeSession& session);

  // The folder choice after "Choose another folder…": the chooser, then,
  // for a folder Claude does not trust yet, a question first.
  void chooseFolder(AgentKind kind);

  static std::string statusText(const AgentsModel& model, AgentKind kind);
  static std::string phaseText(WakeSession::Phase phase);
  // The time of day in the locale's short style (date left out).
  static std::string shortTime(Date date);

 private:
  Node connectPart(AgentKind kind);
  Node connectChoice(AgentKind kind, const ConnectForm& form);
  Node connectedPart(AgentKind kind, const AgentConnection& connection);
  // The row's message of what went wrong, as an error; none without one.
  std::optional<Node> problem(AgentKind kind) const;
  Node folderPicker(AgentKind kind, const std::string& folder);
  // After a folder was chosen for Claude: taken at once when Claude trusts
  // it, else after the question. Its check waits on the configuration's
  // lane, whose job nothing cancels: the view is looked for again after it.
  static Task<void> askAboutClaudeFolder(WeakRef<ConnectView> weak, std::string chosen);
  void settings(Node& part, AgentKind kind, const AgentConnection& connection);
  void editForm(AgentKind kind, const std::function<void(ConnectForm&)>& edit);
  void editConnection(AgentKind kind, const std::function<void(AgentConnection&)>& edit);
  AgentsModel::Row row(AgentKind kind) const;

  AgentsModel* model_;
  ConnectActions& actions_;
  platform::FormWindow& window_;
  std::function<void()> redraw_;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<ConnectView> weak_{this};
};

}  // namespace veltrane
