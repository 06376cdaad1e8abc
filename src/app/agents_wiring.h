#pragma once

#include "agents/turn_request.h"
#include "agents/wake/agents_model.h"
#include "site/main_window_controller.h"

namespace veltrane {

// Puts the application's agents side together: the agent engine with live
// reporters, the in-page client for the signed-in person, the main window's
// page and the child windows for page messages, and the trace uploader fed
// from the agents model. The composition root calls it once, before the
// agents side starts; the notifications and the connect window are handed
// in by the subsystems that show them.
// `loginItem` is switched on by a connect; `site` is the in-page client.
// `makeEngine` makes the engine with the reporters it is handed (the
// composition root knows the engine).
using MakeWakeEngine = std::function<std::shared_ptr<WakeEngine>(LiveReporterFactory makeReporter)>;
void installApplicationAgents(MakeWakeEngine makeEngine, std::shared_ptr<AgentNotices> notices,
                              std::function<void()> showConnectWindow, platform::LoginItem* loginItem,
                              std::shared_ptr<SiteRequests> site, MainWindowAccess mainWindow);

}  // namespace veltrane
