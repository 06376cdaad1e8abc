/*
 * Builds the connect window on the first showWindow and keeps it afterwards, redrawing it from the
 * view on every change in the agents model. The constructor subscribes to the store and sets its
 * connectWindowOpen probe, which reports false once the controller is gone. The destructor undoes
 * both before it cancels the spawned tasks.
 */
#include "agents/ui/connect_window_controller.h"

#include "runtime/main_loop.h"

namespace veltrane {

ConnectWindowController::ConnectWindowController(AgentsModel& model, ConnectActions& actions, MakeWindow makeWindow)
    : model_(&model), actions_(actions), makeWindow_(std::move(makeWindow)) {
  changes_ = model_->store().addChangeListener([this] { redraw(); });
  auto alive = weak_.weak();
  model_->store().connectWindowOpen = [this, alive] { return alive && window_ && window_->isVisible(); };
}

ConnectWindowController::~ConnectWindowController() {
  // Invalidated first, so that queued show() calls and the open probe see a dead controller before
  // any member is torn down.
  weak_.invalidate();
  changes_.reset();
  model_->store().connectWindowOpen = nullptr;
  tasks_.cancelAll();
}

void ConnectWindowController::show() {
  auto alive = weak_.weak();
  postToMain([this, alive] {
    if (alive) showWindow();
  });
}

// Static and handed the actions alone, so the task's frame holds no pointer to the controller; the
// forms load only after the found agents are refreshed.
Task<void> ConnectWindowController::refreshAndLoad(ConnectActions* actions) {
  co_await actions->refreshFound();
  co_await actions->loadConnectForms(false);
}

void ConnectWindowController::showWindow() {
  if (!window_) {
    window_ = makeWindow_();
    view_ = std::make_unique<ConnectView>(*model_, actions_, *window_, [this] { redraw(); });
    window_->setBecameKey([this] { tasks_.spawn(actions_.loadConnectForms(false)); });
    redraw();
  }
  // Runs on every show, including the first, so the forms load twice on first open: once here and
  // once when the window becomes key.
  tasks_.spawn(refreshAndLoad(&actions_));
  window_->present();
}

void ConnectWindowController::redraw() {
  if (window_ && view_) window_->setContent(view_->build());
}

}  // namespace veltrane
