#pragma once

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace veltrane::testing {

// A tiny model server for a real `codex` (a custom provider whose base_url
// is the server's "/v1", wire_api "responses"): POST "/v1/responses" answers
// a server-sent event stream. A request that does not yet carry the output
// of a tool call is answered with one call of the Veltrane tool `tool` with
// `arguments`; once the request carries its output, with the message
// `reply`. Every stream ends "response.completed" with an id and usage.
// `holdFirst`, when given, runs on the server's thread before the first
// answer goes out (a turn that stays running while a test acts).
void serveModel(TestServer& server, const std::string& tool, const nlohmann::json& arguments,
                const std::string& reply = "Done.", std::function<void()> holdFirst = nullptr);

// The lines of ~/.codex/config.toml that point codex at that server.
std::string modelProviderConfig(const TestServer& server);

}  // namespace veltrane::testing
