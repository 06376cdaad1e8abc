/*
 * Builds the application's agents side: a trace uploader fed by ModelTraceSources, an engine
 * wrapped in EngineWake when this copy owns the agents' folder, and the AgentsModel that receives
 * them. The uploader is made before the model that holds it, so its sources get the model only
 * after the model exists. Pages, windows and the HTTP client come from the setup as references
 * captured in lambdas, so they must outlive what is returned.
 */
#include "app/agents_wiring.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "agents/report/agent_live_reporter.h"
#include "agents/report/agent_trace_uploader.h"
#include "app/engine_wake.h"
#include "site/main_window_controller.h"
#include "site/site_bridge.h"
#include "site/site_services.h"

namespace veltrane {

namespace {

// What the activity reporting reads of the agents model. The model owns the
// uploader that holds these, so they hold the model weakly; a model that is
// gone has nothing to report.
class ModelTraceSources final : public AgentTraceSources {
 public:
  std::weak_ptr<AgentsModel> model;

  // Takes the first stored session with this kind and thread key and maps its phase through its
  // string name; no model or no match gives none.
  std::optional<TracedSessionPhase> sessionPhase(AgentKind kind, const std::string& threadKey) const override {
    auto m = model.lock();
    if (!m) return std::nullopt;
    const auto& sessions = m->store().state.sessions;
    auto it = std::find_if(sessions.begin(), sessions.end(),
                           [&](const WakeSession& s) { return s.kind == kind && s.threadKey == threadKey; });
    if (it == sessions.end()) return std::nullopt;
    return tracedSessionPhaseFromString(toString(it->phase));
  }
  std::optional<std::string> chatSessionId(const std::string& chatKey) const override {
    auto m = model.lock();
    if (!m) return std::nullopt;
    const auto& chats = m->store().state.chats;
    auto it = chats.find(chatKey);
    // A chat that is missing and a chat with no session id both give none.
    return it == chats.end() ? std::nullopt : it->second.sessionId;
  }
  bool isListening(AgentKind kind) const override {
    auto m = model.lock();
    return m && m->listener().isListening(kind);
  }
  std::optional<std::string> listenerToken(AgentKind kind) const override {
    auto m = model.lock();
    if (!m) return std::nullopt;
    return m->listener().token(kind);
  }
  std::optional<std::string> workerKey(AgentKind kind) const override {
    auto m = model.lock();
    if (!m) return std::nullopt;
    return m->connectFlow().workerKey(kind);
  }
};

// Forwards each tool call to VeltraneMCP::call at the site URL it was given; it holds the HTTP
// client by reference.
class MCPToolCaller final : public ServerToolCaller {
 public:
  MCPToolCaller(HttpClient& http, Url site) : http_(http), site_(std::move(site)) {}
  Task<nlohmann::json> call(std::string tool, nlohmann::json arguments, std::string token) override {
    co_return co_await VeltraneMCP::call(http_, site_, std::move(tool), std::move(arguments), std::move(token));
  }

 private:
  HttpClient& http_;
  Url site_;
};

}  // namespace

ApplicationAgents installApplicationAgents(ApplicationAgentsSetup setup) {
  auto site = setup.site;
  HttpClient& http = setup.http;
  SiteServices& pages = setup.pages;
  auto mainPageReady = [&pages] {
    auto* main = pages.mainWindow();
    return main && main->pageReady();
  };
  auto sources = std::make_shared<ModelTraceSources>();
  auto uploader = AgentTraceUploader::make({.sources = sources,
                                            .site = site,
                                            .tools = std::make_shared<MCPToolCaller>(http, setup.siteURL),
                                            .pageReady = mainPageReady,
                                            .file = {},
                                            .timings = {}});
  // The reporter factory holds the uploader weakly, so it keeps nothing alive; a reporter made
  // after the uploader has gone gets no workspaces.
  std::weak_ptr<AgentTraceUploader> weakUploader = uploader;

  AgentEngine::Dependencies engineDeps;
  engineDeps.makeReporter = [site, weakUploader](AgentLiveReporter::Place place, std::string runId, bool resumed,
                                                 std::optional<std::string> workerKey) {
    AgentLiveReporter::Dependencies deps;
    deps.site = site;
    if (auto uploader = weakUploader.lock()) deps.workspaces = uploader->workspaces();
    // A worker key, when given, is listed among the reporter's secrets.
    if (workerKey) deps.secrets.push_back(*workerKey);
    return AgentLiveReporter::make(std::move(place), std::move(runId), resumed, std::move(deps));
  };
  engineDeps.siteURL = setup.siteURL;
  std::shared_ptr<AgentEngine> engine;
  // A copy that does not own the folder gets no engine, so deps.engine stays as the model's
  // default and the returned engine is null.
  if (setup.ownsAgentsFolder) engine = AgentEngine::make(std::move(engineDeps));

  AgentsModel::Dependencies deps;
  if (engine) deps.engine = std::make_shared<EngineWake>(engine);
  deps.ownsFolder = setup.ownsAgentsFolder;
  deps.initialState = std::move(setup.initialState);
  if (setup.notices) deps.notices = std::move(setup.notices);
  deps.site = site;
  deps.http = &http;
  deps.siteURL = setup.siteURL;
  deps.keyring = &setup.keyring;
  deps.pageReady = mainPageReady;
  // Sends to the main window's web view only when there is one, but broadcasts to child windows
  // every time.
  deps.tellPages = [&pages](const nlohmann::json& message) {
    if (auto* main = pages.mainWindow()) pages.bridge().deliver(message, main->webView());
    pages.targets().childWindows->broadcast(message);
  };
  if (setup.showConnectWindow) deps.showConnectWindow = std::move(setup.showConnectWindow);
  deps.uploader = uploader;
  deps.loginItem = setup.loginItem;
  // The setup's mainWindow getter is moved in and called anew at each show.
  deps.showMainWindow = [mainWindow = std::move(setup.mainWindow)] { mainWindow().show(); };
  auto model = AgentsModel::make(std::move(deps));
  // Until this line the sources have no model, so any query from the uploader answers none or
  // false.
  sources->model = model;
  return {std::move(engine), std::move(model)};
}

}  // namespace veltrane
