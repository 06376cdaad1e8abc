#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

#include "agents/ui/connect_actions.h"
#include "platform/form_window.h"
#include "runtime/timer.h"
#include "runtime/weak_factory.h"

namespace veltrane {

// The status-area item: a line per connected agent with its listening state,
// the connect window, pausing wake-ups and quitting. Its menu is rebuilt
// shortly after model changes (a burst of them costs one rebuild, and none
// holds up the change itself, such as a session's start) and each minute,
// since the desktop does not say when it is about to open.
class StatusItemController {
 public:
  struct Services {
    std::function<void()> openMain;
    std::function<void()> openSettings;
    std::function<void()> quit;
  };
  using MakeIndicator = std::function<std::unique_ptr<platform::StatusIndicator>()>;

  // The model and the actions outlive the controller.
  StatusItemController(AgentsModel& model, ConnectActions& actions, Services services,
                       MakeIndicator makeIndicator, std::chrono::milliseconds rebuildEvery = std::chrono::minutes(1));
  ~StatusItemController();

  // Makes the item once; a second call does nothing.
  void install();
  bool installed() const { return indicator_ != nullptr; }
  void rebuild();
  std::vector<platform::StatusMenuEntry> entries();
  static std::string statusLine(const AgentsModel& model, AgentKind kind);

 private:
  static constexpr std::chrono::milliseconds kAfterChange{50};

  AgentsModel* model_;
  ConnectActions& actions_;
  Services services_;
  MakeIndicator makeIndicator_;
  std::chrono::milliseconds rebuildEvery_;
  std::unique_ptr<platform::StatusIndicator> indicator_;
  Timer timer_;
  Timer soon_;
  ChangeSubscription changes_;
  // Ends menu actions the indicator runs after the controller has gone.
  // Last, so it goes first.
  WeakFactory<StatusItemController> weak_{this};
};

}  // namespace veltrane
