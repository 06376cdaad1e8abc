#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "agents/state/agents_state.h"
#include "agents/tools/local/agent_session_starter.h"
#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/agents_store.h"
#include "agents/wake/inbox_listener.h"
#include "agents/wake/signed_in_site.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/url.h"

namespace veltrane::platform {
class Keyring;
class LoginItem;
}  // namespace veltrane::platform

namespace veltrane {

class HttpClient;

// Connecting an agent kind as a worker of the signed-in person, the
// connect forms, disconnecting, and the session key a woken agent acts
// with (one request per kind at a time). Main thread only.
//
// Its tasks hold it weakly and look for it again after every wait: an
// off-thread read cannot be cancelled, so a task may resume after the flow
// has gone, and then ends as cancelled.
class ConnectFlow : public std::enable_shared_from_this<ConnectFlow> {
 public:
  using Identity = AgentSessionStarter::Identity;

  struct Timings {
    std::chrono::milliseconds keyRecheck{600000};  // a working session key is trusted this long
  };

  struct Dependencies {
    SignedInSite site;
    // The process's HTTP client, for the worker's calls; must outlive the flow's tasks.
    HttpClient* http = nullptr;
    // The site the workers' calls and the agents' configuration point at.
    Url siteURL;
    // Where the workers' tokens are saved; none saves nothing. Must outlive the flow's tasks.
    platform::Keyring* keyring = nullptr;
    // Reads a token of the keyring.
    std::function<Task<std::optional<std::string>>(AgentKind, VeltraneMCP::TokenItem)> readToken;
    // Opening at login, switched on by a connect; none leaves it alone.
    platform::LoginItem* loginItem = nullptr;
    // Brings the main window up so the person can sign in.
    std::function<void()> showMainWindow;
    // Tells the pages that a chat's model choice may have changed.
    std::function<void()> choiceChanged;
    // Reads the tools' folder lists again.
    std::function<void()> refreshFolderOptions;
    Timings timings;
  };

  // A worker the listener request made during a connect.
  struct NewWorker {
    std::string id;
    std::string name;
  };

  static constexpr const char* kGenericFailure = "Veltrane could not do that just now. Try again.";
  // Shown when another copy of the application runs the agents side.
  static constexpr const char* kAnotherCopy =
      "Another copy of Veltrane runs the agents on this computer. Quit it, then open this one again.";

  // `store` and `listener` outlive the flow.
  static std::shared_ptr<ConnectFlow> make(AgentsStore& store, InboxListener& listener, Dependencies deps);
  ~ConnectFlow();
  ConnectFlow(const ConnectFlow&) = delete;
  ConnectFlow& operator=(const ConnectFlow&) = delete;

  Task<void> connect(AgentKind kind, std::string choice, bool newWorker);
  // Rebuilds the form of every offerable kind from the site's list of
  // workers; edited forms keep their choice. A load while one runs returns.
  Task<void> loadConnectForms(bool clearMessages);
  void applyWantedWorker(AgentKind kind);
  void keepNewWorker(const NewWorker& worker, AgentKind kind);
  void disconnect(AgentKind kind);

  // One key request per kind at a time: concurrent callers share its result.
  Task<std::optional<Identity>> sessionKey(AgentKind kind);
  // The session key the kind's sessions got last, so a trace never shows it.
  std::optional<std::string> workerKey(AgentKind kind) const;

  // Ends every task the flow started.
  void cancelTasks() { tasks_.cancelAll(); }
  size_t ownedTasks() const { return tasks_.size(); }

 private:
  ConnectFlow(AgentsStore& store, InboxListener& listener, Dependencies deps);

  struct KeyFlight;
  // The flow for one step of a task, held only for that step; once it has
  // gone, the task ends as cancelled.
  static std::shared_ptr<ConnectFlow> owner(const std::weak_ptr<ConnectFlow>& weak);
  static Task<void> connectTask(std::weak_ptr<ConnectFlow> weak, AgentKind kind, std::string choice, bool newWorker);
  static Task<void> connectSteps(std::weak_ptr<ConnectFlow> weak, AgentKind kind, std::string choice, bool newWorker,
                                 std::optional<NewWorker>& made);
  static Task<void> loadFormsSteps(std::weak_ptr<ConnectFlow> weak, bool clearMessages);
  AgentConnection connectionFor(AgentKind kind, const std::string& workerId, const SignedInSite::Person& person,
                                const nlohmann::json& me, const nlohmann::json& reply,
                                const std::optional<std::string>& tokenId) const;
  void deleteOnSiteLater(std::string tokenId, std::string what);
  static Task<void> deleteOnSite(SignedInSite site, std::string tokenId, std::string what);
  static Task<void> reloadForms(std::weak_ptr<ConnectFlow> weak);
  static Task<std::optional<Identity>> sessionKeySteps(std::weak_ptr<ConnectFlow> weak, AgentKind kind);
  static Task<void> flySessionKey(std::weak_ptr<ConnectFlow> weak, AgentKind kind, std::shared_ptr<KeyFlight> flight);
  static Task<std::optional<Identity>> fetchSessionKey(std::weak_ptr<ConnectFlow> weak, AgentKind kind);

  AgentsStore& store_;
  InboxListener& listener_;
  Dependencies deps_;
  std::map<AgentKind, std::shared_ptr<KeyFlight>> keyFlights_;
  // The session key each kind's sessions got last, and for which worker and
  // when it was last seen to work (or saved).
  struct KeyCheck {
    std::string workerId;
    std::chrono::steady_clock::time_point at;
  };
  std::map<AgentKind, std::string> workerKeys_;
  std::map<AgentKind, KeyCheck> keyCheckedAt_;
  TaskScope tasks_;
};

}  // namespace veltrane
