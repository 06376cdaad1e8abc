/*
 * Keeps a status-area indicator's menu in step with the agents model. install makes the indicator
 * once, then rebuilds the menu on two timers: soon_ fires kAfterChange after a change, and timer_
 * fires every rebuildEvery_. Because soon_ starts only when it is not already active, a burst of
 * changes leads to a single rebuild. rebuild hands entries() to the indicator; entries puts one
 * disabled statusLine per connected kind between fixed items. The destructor invalidates weak_
 * first, then drops the subscription and stops both timers.
 */
#include "agents/ui/status_item_controller.h"

#include "agents/ui/connect_view.h"

namespace veltrane {

StatusItemController::StatusItemController(AgentsModel& model, ConnectActions& actions,
                                           Services services, MakeIndicator makeIndicator,
                                           std::chrono::milliseconds rebuildEvery)
    : model_(&model),
      actions_(actions),
      services_(std::move(services)),
      makeIndicator_(std::move(makeIndicator)),
      rebuildEvery_(rebuildEvery) {}

StatusItemController::~StatusItemController() {
  weak_.invalidate();
  changes_.reset();
  timer_.stop();
  soon_.stop();
}

void StatusItemController::install() {
  if (indicator_) return;
  indicator_ = makeIndicator_();
  changes_ = model_->store().addChangeListener([this] {
    // The menu goes out over D-Bus whole: built after the change's own work.
    if (!soon_.isActive()) soon_.start(kAfterChange, false, [this] { rebuild(); });
  });
  timer_.start(rebuildEvery_, true, [this] { rebuild(); });
  rebuild();
}

// Does nothing before install, since there is no indicator yet.
void StatusItemController::rebuild() {
  if (indicator_) indicator_->setMenu(entries());
}

// Gives an empty string for a kind with no connection. The paused flag overrides the row's status,
// and a kind without a row counts as stopped. For example, a worker named Helper whose row is
// listening gives "Helper: Listening".
std::string StatusItemController::statusLine(const AgentsModel& model, AgentKind kind) {
  auto connection = model.store().state.connections.find(kind);
  if (connection == model.store().state.connections.end()) return {};
  std::string word;
  auto row = model.store().rows.find(kind);
  auto status = row == model.store().rows.end() ? AgentsModel::ListenStatus::stopped : row->second.status;
  if (model.store().state.paused)
    word = "Paused";
  else
    switch (status) {
      case AgentsModel::ListenStatus::stopped: word = "Not listening"; break;
      case AgentsModel::ListenStatus::listening: word = "Listening"; break;
      case AgentsModel::ListenStatus::cannotReach: word = "Cannot reach Veltrane"; break;
      case AgentsModel::ListenStatus::needsReconnect: word = "Needs reconnecting"; break;
    }
  std::string line = connection->second.workerName + ": " + word;
  // Uses only the first session of this kind in the state's session order.
  for (const auto& session : model.store().state.sessions)
    if (session.kind == kind) {
      line += ", last session " + ConnectView::shortTime(session.startedAt);
      break;
    }
  return line;
}

std::vector<platform::StatusMenuEntry> StatusItemController::entries() {
  using Entry = platform::StatusMenuEntry;
  std::vector<Entry> list;
  list.push_back({.title = "Open Veltrane", .action = services_.openMain});
  list.push_back(Entry::separatorEntry());
  for (auto kind : kAllAgentKinds)
    if (model_->store().state.connections.count(kind)) list.push_back({.title = statusLine(*model_, kind), .enabled = false});
  list.push_back({.title = "Claude and Codex settings\u2026", .action = services_.openSettings});
  auto alive = weak_.weak();
  list.push_back({.title = "Pause wake-ups",
                  .checkable = true,
                  .checked = model_->store().state.paused,
                  .action = [this, alive] {
                    if (alive) actions_.setPaused(!model_->store().state.paused);
                  }});
  list.push_back(Entry::separatorEntry());
  list.push_back({.title = "Quit Veltrane", .action = services_.quit});
  return list;
}

}  // namespace veltrane
