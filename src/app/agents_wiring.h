#pragma once

#include "agents/turn_request.h"
#include "agents/wake/agents_model.h"
#include "site/main_window_controller.h"
#include "site/site_services.h"

namespace veltrane {

class AgentEngine;

// What the application object hands the agents side.
struct ApplicationAgentsSetup {
  // Handed in by the subsystems that show them.
  std::shared_ptr<AgentNotices> notices;
  std::function<void()> showConnectWindow;
  // Switched on by a connect.
  platform::LoginItem* loginItem = nullptr;
  // The in-page client for the signed-in person.
  std::shared_ptr<SiteRequests> site;
  MainWindowAccess mainWindow;
  // The main window and the child windows, for page messages; outlives the model.
  SiteServices& pages;
  // The process's HTTP client, and the keyring where the workers' tokens
  // live: both outlive the model made and the model's tasks.
  HttpClient& http;
  platform::Keyring& keyring;
  // Where the workers' calls and their agents' tool server go.
  Url siteURL;
  // False when another copy of the application holds the agents' folder:
  // no engine is made, and the model touches none of the folder's files.
  bool ownsAgentsFolder = true;
  // The agents' state, read off the main loop: a model that owns the
  // folder and is given none reads it itself, which only a start before
  // the main loop runs may do.
  std::optional<AgentsState> initialState;
};

// The application's agent engine (none without the agents' folder) and
// agents model, which the caller owns.
struct ApplicationAgents {
  std::shared_ptr<AgentEngine> engine;
  std::shared_ptr<AgentsModel> model;
};

// Puts the application's agents side together: the agent engine with live
// reporters, the in-page client for the signed-in person, the main window's
// page and the child windows for page messages, and the trace uploader fed
// from the agents model. The composition root calls it once, before the
// agents side starts.
ApplicationAgents installApplicationAgents(ApplicationAgentsSetup setup);

}  // namespace veltrane
