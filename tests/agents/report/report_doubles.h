#pragma once

// Doubles of what the activity reporting talks to: the in-page client
// (recording every request), the agents model and the server tool client.

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <glib.h>

#include <nlohmann/json.hpp>

#include "agents/report/agent_trace_sources.h"
#include "agents/report/server_tool_caller.h"
#include "runtime/awaitables.h"
#include "base/site_requests.h"
#include "support/captured_log.h"

namespace veltrane::testing {

struct RecordedRequest {
  std::string method;
  std::string path;
  std::optional<nlohmann::json> json;
  std::optional<std::string> workspaceId;
  std::chrono::steady_clock::time_point at;
};

class RecordingSite : public SiteRequests {
 public:
  // What the site answers; may throw SiteRequestError. Default: 200.
  std::function<SiteReply(const RecordedRequest&)> answer;
  // How long each answer takes.
  std::chrono::milliseconds delay{0};
  // While set, every answer waits until `release` (order, not time).
  bool holding = false;
  std::vector<RecordedRequest> requests;

  void release() {
    holding = false;
    auto waiting = std::move(held_);
    held_.clear();
    for (auto& r : waiting) r.resolve();
  }

  Task<SiteReply> request(std::string method, std::string path, std::optional<nlohmann::json> json,
                          std::optional<std::string> workspaceId) override {
    requests.push_back({method, path, json, workspaceId, std::chrono::steady_clock::now()});
    RecordedRequest call = requests.back();
    if (holding) {
      auto released = awaitCallback<void>([this](Resolver<void> r) { held_.push_back(r); });
      co_await released;
    }
    if (delay.count() > 0) co_await sleepFor(delay);
    co_return answer ? answer(call) : SiteReply{200, "{}"};
  }

 private:
  std::vector<Resolver<void>> held_;
};

class FakeSources : public AgentTraceSources {
 public:
  std::map<std::string, TracedSessionPhase> phases;  // by "kind|threadKey"
  std::map<std::string, std::string> sessionIds;     // by chat key
  std::map<AgentKind, std::string> tokens;
  std::map<AgentKind, std::string> keys;
  bool listening = true;

  std::optional<TracedSessionPhase> sessionPhase(AgentKind kind, const std::string& threadKey) const override {
    auto it = phases.find(std::string(toString(kind)) + "|" + threadKey);
    return it == phases.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> chatSessionId(const std::string& chatKey) const override {
    auto it = sessionIds.find(chatKey);
    return it == sessionIds.end() ? std::nullopt : std::optional(it->second);
  }
  bool isListening(AgentKind) const override { return listening; }
  std::optional<std::string> listenerToken(AgentKind kind) const override {
    auto it = tokens.find(kind);
    return it == tokens.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> workerKey(AgentKind kind) const override {
    auto it = keys.find(kind);
    return it == keys.end() ? std::nullopt : std::optional(it->second);
  }
};

class FakeTools : public ServerToolCaller {
 public:
  struct Call {
    std::string tool;
    nlohmann::json arguments;
    std::string token;
  };
  std::vector<Call> calls;
  // Thrown when null.
  nlohmann::json result;

  Task<nlohmann::json> call(std::string tool, nlohmann::json arguments, std::string token) override {
    calls.push_back({tool, arguments, token});
    if (result.is_null()) throw std::runtime_error("unreachable");
    co_return result;
  }
};

}  // namespace veltrane::testing
