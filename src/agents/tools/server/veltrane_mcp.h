#pragma once

#include <exception>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/agent_kind.h"
#include "platform/keyring.h"
#include "runtime/task.h"
#include "runtime/url.h"

namespace veltrane {

class HttpClient;

// The application acting as a worker towards the Veltrane server: one tool
// call of the site's "/mcp" endpoint per request, and the keyring items of
// the workers' tokens.
namespace VeltraneMCP {

// Why a call gave no result.
struct Failure : std::exception {
  enum class Kind {
    tool,        // the server or the tool turned the call down; `message` says why (may be empty)
    refused,     // the token was not accepted (HTTP 401 or 403)
    unreachable  // no usable answer
  };
  Kind kind;
  std::string message;
  // What actually went wrong, for the log: the HTTP error, the status, or
  // what the answer lacked. Never shown as the failure's text.
  std::string reason;

  static Failure tool(std::string message) { return {Kind::tool, std::move(message)}; }
  static Failure refused() { return {Kind::refused, {}, "HTTP 401 or 403"}; }
  static Failure unreachable(std::string reason) { return {Kind::unreachable, {}, std::move(reason)}; }
  Failure(Kind k, std::string m, std::string r = {}) : kind(k), message(std::move(m)), reason(std::move(r)) {}
  const char* what() const noexcept override;
};

// Calls tool `name` of `site`'s endpoint with `arguments` as the worker
// whose token is `token` (without "Bearer ") over `http`, which must outlive
// the call; gives the tool's structured result. Throws Failure, or
// nlohmann's error when the arguments do not serialise (nothing is sent). An
// unreachable server is logged here with its reason, once per call. A
// cancelled task ends with Cancelled.
Task<nlohmann::json> call(HttpClient& http, Url site, std::string name, nlohmann::json arguments,
                          std::string token);

// The two tokens kept per agent kind.
enum class TokenItem {
  listener,   // the application listens to the inbox and calls tools with it
  sessionKey  // a woken agent acts as the worker with it
};

// Service "ai.veltrane.app.agent-listener" or "ai.veltrane.app.agent-sessions",
// account the kind's raw value.
platform::Keyring::Query tokenQuery(AgentKind kind, TokenItem item);

// The three operations are tasks of the main loop: the keyring answers over
// D-Bus and may take any time (a prompt, a slow service), and the loop never
// waits for it. A cancelled task ends with Cancelled. `keyring` is the one
// the composition root hands down (tests bring theirs) and must outlive the
// task; without one, reads give nothing and saves and deletes fail.
// The token's text, or nothing (none stored, keyring locked, not UTF-8).
Task<std::optional<std::string>> readToken(platform::Keyring* keyring, AgentKind kind, TokenItem item);
// Replaces the stored token; true when stored. A failed save keeps the old one.
Task<bool> saveToken(platform::Keyring* keyring, std::string token, AgentKind kind, TokenItem item);
// Deletes the stored token; true when none is left.
Task<bool> deleteToken(platform::Keyring* keyring, AgentKind kind, TokenItem item);

}  // namespace VeltraneMCP
}  // namespace veltrane
