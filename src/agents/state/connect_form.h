#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/agent_kind.h"

namespace veltrane {

// Whether a worker of this name suits the kind.
bool matchesWorkerName(const std::string& name, AgentKind kind);

// The form shown for an agent kind before it is connected: connect as one of
// the person's own workers, or make a new worker with a chosen name.
struct ConnectForm {
  struct Worker {
    std::string id;
    std::string name;
    // One entry of the site's "workers": only the person's own workers of
    // this kind, with a text id.
    static std::optional<Worker> fromJSON(const nlohmann::json& json, AgentKind kind);
    bool operator==(const Worker&) const = default;
  };

  // What the Connect button connects with: an existing worker's id, or a new
  // worker's name.
  struct Choice {
    bool newWorker = false;
    std::string value;
    bool operator==(const Choice&) const = default;
  };

  AgentKind kind = AgentKind::claude;
  std::vector<Worker> yourWorkers;
  std::set<std::string> takenNames;  // trimmed, lower-cased
  std::string suggestedName;
  bool usesYourWorker = false;
  std::string name;
  std::string workerId;
  bool edited = false;

  // Built from the site's reply; an edited `previous` keeps the user's choice.
  static ConnectForm make(AgentKind kind, const nlohmann::json& reply, const std::optional<std::string>& person,
                          const std::optional<ConnectForm>& previous);

  void useNewWorker(const std::string& id, const std::string& newName);
  std::optional<std::string> nameProblem() const;
  std::optional<Choice> choice() const;

  bool operator==(const ConnectForm&) const = default;
};

}  // namespace veltrane
