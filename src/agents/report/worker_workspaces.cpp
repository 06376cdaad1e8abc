/*
 * Looks up the workspace a worker belongs to by calling the server's "veltrane_me" tool with the
 * listener token of the worker's agent kind, and keeps each good answer in `workspaces_` by worker
 * id so that later calls for that worker return at once.
 */
#include "agents/report/worker_workspaces.h"

#include <nlohmann/json.hpp>

#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

WorkerWorkspaces::WorkerWorkspaces(std::shared_ptr<const AgentTraceSources> sources,
                                   std::shared_ptr<ServerToolCaller> tools)
    : sources_(std::move(sources)), tools_(std::move(tools)) {}

Task<std::optional<std::string>> WorkerWorkspaces::workspaceId(AgentKind kind, std::string workerId) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A cached id is returned before the token or tool caller is checked, so it still answers after
  // either goes away.
  if (auto known = workspaces_.find(workerId); known != workspaces_.end()) co_return known->second;
  auto token = sources_ ? sources_->listenerToken(kind) : std::nullopt;
  if (!token || !tools_) co_return std::nullopt;
  nlohmann::json result;
  try {
    result = co_await tools_->call("veltrane_me", nlohmann::json::object(), *token);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // Asked again next time: nothing is kept for a failed question.
    log::info("Veltrane could not learn the workspace of worker " + workerId + ": " + e.what());
    co_return std::nullopt;
  }
  if (!result.is_object()) co_return std::nullopt;
  auto worker = result.find("worker");
  if (worker == result.end() || !worker->is_object()) co_return std::nullopt;
  auto id = worker->find("id");
  // An answer about some other worker is dropped and not cached.
  if (id == worker->end() || !id->is_string() || id->get_ref<const std::string&>() != workerId) co_return std::nullopt;
  auto workspace = result.find("workspace");
  if (workspace == result.end() || !workspace->is_object()) co_return std::nullopt;
  auto workspaceId = workspace->find("id");
  if (workspaceId == workspace->end() || !workspaceId->is_string()) co_return std::nullopt;
  workspaces_[workerId] = workspaceId->get<std::string>();
  co_return workspaceId->get<std::string>();
}

}  // namespace veltrane
