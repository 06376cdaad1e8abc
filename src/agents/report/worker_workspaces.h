#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "agents/report/agent_trace_sources.h"
#include "agents/report/server_tool_caller.h"
#include "runtime/task.h"

namespace veltrane {

// The workspace each worker belongs to, asked of the server once per worker
// with the listener token of the worker's kind. Main thread only. Only
// answers that name the asked worker are kept; failures are asked again.
class WorkerWorkspaces {
 public:
  WorkerWorkspaces(std::shared_ptr<const AgentTraceSources> sources, std::shared_ptr<ServerToolCaller> tools);

  // The caller keeps this object alive until the answer comes.
  Task<std::optional<std::string>> workspaceId(AgentKind kind, std::string workerId);

  const std::map<std::string, std::string>& known() const { return workspaces_; }

 private:
  std::shared_ptr<const AgentTraceSources> sources_;
  std::shared_ptr<ServerToolCaller> tools_;
  std::map<std::string, std::string> workspaces_;
};

}  // namespace veltrane
