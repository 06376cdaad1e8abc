#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/agent_kind.h"

namespace veltrane {

namespace platform {
class WebView;
}

// The page bridge's commands reach subsystems that are built on their own:
// notifications, calls, Google sign-in, the model menu and the connect flow.
// Each is a narrow interface whose base answers as that subsystem does when
// it has nothing to offer; the composition root puts the real ones in place.

struct PageRect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const PageRect&) const = default;
};

class NotificationsTarget {
 public:
  virtual ~NotificationsTarget() = default;
  // "granted", "denied" or "default", answered once on the main loop.
  virtual void permissionForPage(std::function<void(std::string)> reply);
  // Asks the person, then answers as permissionForPage.
  virtual void requestPermission(std::function<void(std::string)> reply);
  virtual void show(const std::string& /*id*/, const std::string& /*title*/, const std::string& /*body*/, const std::string& /*icon*/,
                    const std::string& /*deepLink*/, const std::string& /*workspaceId*/) {}
  virtual void close(const std::string& /*id*/) {}
  virtual void signedIn(bool /*signedIn*/) {}
};

class WorkerCallsTarget {
 public:
  virtual ~WorkerCallsTarget() = default;
  virtual void handlePageMessage(const nlohmann::json& /*body*/) {}
};

class GoogleSignInTarget {
 public:
  virtual ~GoogleSignInTarget() = default;
  // Answers exactly once, on the main loop, with the outcome object.
  virtual void start(std::function<void(nlohmann::json)> reply);
  // The sign-in's callback through the application's scheme; true when taken.
  virtual bool receiveCallback(const std::string& /*url*/) { return false; }
};

// Where a chat with an agent lives, as the page names it: a conversation
// (with the message its thread hangs from) or a ticket, and the worker's
// actor. The bridge only makes it and passes it on.
struct ChatPlace {
  std::optional<std::string> conversationId;
  std::optional<std::string> threadMessageId;
  std::optional<std::string> ticketId;
  std::optional<std::string> workerActorId;
  bool operator==(const ChatPlace&) const = default;

  // The page's "place" value: an object whose four keys, where present, are
  // non-empty texts of at most 200 letters, digits, "-" and "_", naming a
  // conversation or a ticket. Anything else is no place.
  static std::optional<ChatPlace> fromPayload(const nlohmann::json& payload);
};

// The model menu and the agents model. A place that names no agent kind
// answers nothing.
class ModelMenuTarget {
 public:
  virtual ~ModelMenuTarget() = default;
  virtual std::optional<nlohmann::json> modelChoice(const ChatPlace& place);
  virtual std::optional<nlohmann::json> menuOptions(const ChatPlace& place);
  virtual std::optional<nlohmann::json> chooseOption(const ChatPlace& place, const std::optional<std::string>& model,
                                                     const std::optional<std::string>& effort);
  // Shows the menu at `rect` of `view`'s page and answers once, later.
  virtual void openMenu(const ChatPlace& place, platform::WebView& view, PageRect rect,
                        std::function<void(std::optional<nlohmann::json>)> reply);
  virtual void messageSent(const ChatPlace& /*place*/) {}
};

class ConnectTarget {
 public:
  virtual ~ConnectTarget() = default;
  struct Connection {
    std::string workerId;
    std::string workerName;
  };
  // Sets (a usable id) or removes (none) the worker the page wants for the kind.
  virtual void setWantedWorker(AgentKind /*kind*/, const std::optional<std::string>& /*workerId*/) {}
  virtual void applyWantedWorker(AgentKind /*kind*/) {}
  virtual void showConnectWindow() {}
  virtual std::optional<Connection> connection(AgentKind /*kind*/) const { return std::nullopt; }
};

// Pop-up windows of the page, each a site window of its own.
class ChildWindowsTarget {
 public:
  virtual ~ChildWindowsTarget() = default;
  // Opens `url` in a new child window; false when none can be made.
  virtual bool open(const std::string& /*url*/) { return false; }
  // A new child window for the engine to load the page's request into; its
  // web view, or none.
  virtual platform::WebView* make(platform::WebView& /*opener*/, const nlohmann::json& /*features*/) { return nullptr; }
  virtual void broadcast(const nlohmann::json& /*message*/) {}
};

struct BridgeTargets {
  std::shared_ptr<ChildWindowsTarget> childWindows = std::make_shared<ChildWindowsTarget>();
  std::shared_ptr<NotificationsTarget> notifications = std::make_shared<NotificationsTarget>();
  std::shared_ptr<WorkerCallsTarget> workerCalls = std::make_shared<WorkerCallsTarget>();
  std::shared_ptr<GoogleSignInTarget> googleSignIn = std::make_shared<GoogleSignInTarget>();
  std::shared_ptr<ModelMenuTarget> modelMenu = std::make_shared<ModelMenuTarget>();
  std::shared_ptr<ConnectTarget> connect = std::make_shared<ConnectTarget>();
};

}  // namespace veltrane
