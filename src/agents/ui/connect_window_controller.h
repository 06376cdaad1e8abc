#pragma once

#include <functional>
#include <memory>

#include "agents/ui/connect_actions.h"
#include "agents/ui/connect_view.h"
#include "platform/form_window.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"

namespace veltrane {

// Owns the connect window: built on the first show, hidden on close and
// shown again; redrawn on every change of the agents model.
class ConnectWindowController {
 public:
  using MakeWindow = std::function<std::unique_ptr<platform::FormWindow>()>;

  // The model and the actions outlive the controller.
  ConnectWindowController(AgentsModel& model, ConnectActions& actions, MakeWindow makeWindow);
  ~ConnectWindowController();

  // From any thread: the window shows on the main loop's next turn.
  void show();
  void showWindow();
  // Redraws from the model now (also on every model change).
  void redraw();
  platform::FormWindow* window() const { return window_.get(); }
  ConnectView* view() const { return view_.get(); }

 private:
  static Task<void> refreshAndLoad(ConnectActions* actions);

  AgentsModel* model_;
  ConnectActions& actions_;
  MakeWindow makeWindow_;
  std::unique_ptr<platform::FormWindow> window_;
  std::unique_ptr<ConnectView> view_;
  // Ends show() calls still queued for a controller that is gone.
  ChangeSubscription changes_;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<ConnectWindowController> weak_{this};
};

}  // namespace veltrane
