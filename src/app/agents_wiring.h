#pragma once

#include "agents/turn_request.h"
#include "agents/wake/agents_model.h"
#include "site/main_window_controller.h"

namespace veltrane {

class AgentEngine;

// Puts the application's agents side together: the agent engine with live
// reporters, the in-page client for the signed-in person, the main window's
// page and the child windows for page messages, and the trace uploader fed
// from the agents model. The composition root calls it once, before the
// agents side starts; the notifications and the connect window are handed
// in by the subsystems that show them.
// `loginItem` is switched on by a connect; `site` is the in-page client;
// `http`, the process's HTTP client, and `keyring`, where the workers'
// tokens live, outlive the model it makes and the model's tasks; the
// workers' calls and their agents' tool server go to `siteURL`.
// The application's agent engine and agents model, which the caller owns.
struct ApplicationAgents {
  std::shared_ptr<AgentEngine> engine;
  std::shared_ptr<AgentsModel> model;
};
ApplicationAgents installApplicationAgents(std::shared_ptr<AgentNotices> notices,
                                           std::function<void()> showConnectWindow, platform::LoginItem* loginItem,
                                           std::shared_ptr<SiteRequests> site, MainWindowAccess mainWindow,
                                           HttpClient& http, platform::Keyring& keyring, const Url& siteURL);

}  // namespace veltrane
