#pragma once

#include <string>

#include "support/test_server.h"

namespace veltrane::testing {

// Makes `server` load like the site: "/" (and any path under "/app/") is a
// page that sets the cookies "csrf_token" ("csrf-1") and
// "veltrane_workspace_id" ("ws-cookie"), records the messages the
// application delivers in `window.__received`, and can add frames; "/frame"
// is a page for those frames that posts to the bridge itself and through its
// parent and reports both outcomes, and whether it has a bridge of its own, to
// the parent (`window.__frameResults`);
// "/api/auth/csrf" sets a fresh "csrf_token" ("csrf-2"); every other "/api/"
// path answers 200 with {"method", "path"}. Tests add routes over these.
void serveSitePages(TestServer& server);

// The first CSRF token and the one "/api/auth/csrf" sets.
inline constexpr const char* kStandInCSRF = "csrf-1";
inline constexpr const char* kStandInFreshCSRF = "csrf-2";

}  // namespace veltrane::testing

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane::testing {

// The server's side of what the application relies on, scripted: the "/mcp"
// tool endpoint (veltrane_me, veltrane_inbox, veltrane_ticket,
// veltrane_channel, plus the protocol's "initialize" and "tools/list" so a
// real agent can use it), the inbox event stream "/api/inbox/stream" with its
// "ready" and "inbox" events, and the in-page API paths. A test adds an inbox
// item and every open stream announces it. Everything may be called from the
// test's thread while the server's threads answer.
class ScriptedSite {
 public:
  struct Worker {
    std::string id;
    std::string name;
    std::string actorId;
    std::string handle;
  };
  struct ToolCall {
    std::string tool;
    nlohmann::json arguments;
    std::string token;  // the Bearer token, without "Bearer "
  };

  explicit ScriptedSite(TestServer& server);
  ~ScriptedSite();  // ends the open streams
  ScriptedSite(const ScriptedSite&) = delete;
  ScriptedSite& operator=(const ScriptedSite&) = delete;

  // A token the tool endpoint and the stream accept, acting as `worker`.
  void acceptToken(const std::string& token, const Worker& worker);
  void refuseToken(const std::string& token);

  // The inbox: items are kept ordered by id; "after" gives the items with a
  // greater id. Adding one announces "inbox" on every open stream.
  void addInboxItem(const nlohmann::json& item);
  void setPageSize(size_t size);  // at most "limit"; default: "limit"
  // Every page answers with this "nextCursor" (paging that never ends).
  void setEndlessCursor(std::optional<std::string> cursor);

  // veltrane_ticket "get" answers this object for the ticket.
  void setTicket(const std::string& ticketId, const nlohmann::json& result);
  // veltrane_channel "list" lists it; "read" answers its messages.
  void addConversation(const std::string& conversationId, const std::string& kind, const std::string& label);
  void addMessage(const std::string& conversationId, const nlohmann::json& message);
  // The next `count` calls of `tool` answer a tool error with `message`.
  void failTool(const std::string& tool, const std::string& message, int count = 1000000);
  // The next `count` requests to "/mcp" answer `status` with no result.
  void failEndpoint(int status, int count = 1000000);
  // The stream answers this status instead of events.
  void setStreamStatus(int status);
  // Announces an event of any name on the open streams.
  void announce(const std::string& event, const std::string& data = "{}");

  // The signed-in person ("/api/conversations/actors").
  void setPerson(std::optional<nlohmann::json> actor);

  std::vector<ToolCall> toolCalls() const;
  std::vector<ToolCall> toolCalls(const std::string& tool) const;
  size_t streamConnections() const;
  size_t openStreams() const;
  // Waits (without the main loop) for a condition on the recorded calls.
  bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace veltrane::testing
