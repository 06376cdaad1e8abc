#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_server.h"

namespace veltrane::testing {

// A call the model asks the agent to make: a tool of the Veltrane server
// (the agent reaches it over /mcp) or one of the agent's own tools.
struct ModelCall {
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
  bool veltrane = true;
};

// Codex's own command tool: runs `command` in a plain (not login) shell.
ModelCall codexCommand(const std::string& command);

// A tiny model server for a real `codex` (a custom provider whose base_url
// is the server's "/v1", wire_api "responses"): POST "/v1/responses" answers
// a server-sent event stream. A request that carries the outputs of n tool
// calls is answered with call n of `calls` while there is one, then with
// the message `reply`. Every stream ends "response.completed" with an id
// and usage. `holdFirst`, when given, runs on the server's thread before the
// first answer goes out (a turn that stays running while a test acts).
void serveModelCalls(TestServer& server, std::vector<ModelCall> calls, const std::string& reply = "Done.",
                     std::function<void()> holdFirst = nullptr);
// The same, turn by turn: a request that carries no tool output since the
// person's last message begins the next of `turns`, whose calls are made in
// order before `reply` (a turn past the last makes none).
void serveModelTurns(TestServer& server, std::vector<std::vector<ModelCall>> turns, const std::string& reply = "Done.");
// One call of the Veltrane tool `tool`, then `reply`.
void serveModel(TestServer& server, const std::string& tool, const nlohmann::json& arguments,
                const std::string& reply = "Done.", std::function<void()> holdFirst = nullptr);

// The lines of ~/.codex/config.toml that point codex at that server.
std::string modelProviderConfig(const TestServer& server);

// The same for a real `claude` (ANTHROPIC_BASE_URL is the server's address):
// POST "/v1/messages" answers as the Messages API does, streamed when the
// request asks for it. A request that offers tools is a step of the turn:
// with the results of n tool calls in its messages it is answered with call
// n while there is one, then with the text `reply` (stop reason "end_turn").
// Any other request (the tool's own small asks on the side) gets `reply`. `holdTurn`, when given, runs on the
// server's thread before the answer to the turn's step `holdAt` goes out.
void serveMessagesModel(TestServer& server, std::vector<ModelCall> calls, const std::string& reply = "Done.",
                        std::function<void()> holdTurn = nullptr, size_t holdAt = 0);

// The tool name a Veltrane tool has in Claude (its server is "veltrane").
std::string claudeToolName(const ModelCall& call);

}  // namespace veltrane::testing
