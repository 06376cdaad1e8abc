#pragma once

#include "agents/turn_request.h"
#include "agents/wake/agents_model.h"

namespace veltrane {

// Puts the application's agents side together: the agent engine with live
// reporters, the in-page client for the signed-in person, the main window's
// page and the child windows for page messages, and the trace uploader fed
// from the agents model. The composition root calls it once, before the
// agents side starts; the notifications and the connect window are handed
// in by the subsystems that show them.
// `loginItem` is switched on by a connect. `makeEngine` makes the engine
// with the reporters it is handed (the composition root knows the engine).
using MakeWakeEngine = std::function<std::shared_ptr<WakeEngine>(LiveReporterFactory makeReporter)>;
void installApplicationAgents(MakeWakeEngine makeEngine, std::shared_ptr<AgentNotices> notices = nullptr,
                              std::function<void()> showConnectWindow = nullptr,
                              platform::LoginItem* loginItem = nullptr);

}  // namespace veltrane
