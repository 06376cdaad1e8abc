#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agents/turn_request.h"
#include "agents/engine/claude_stream.h"

namespace veltrane {

// How the engine starts `claude` for a chat and what it tells both agents.
namespace AgentLaunch {

// The standing texts: four paragraphs for Claude's system prompt, the same
// and a fifth for Codex's developer instructions.
const std::string& claudeSystemPrompt();
const std::string& codexDeveloperInstructions();

// Codex's "sandbox" and Claude's "--permission-mode" for an access level.
std::string_view codexSandbox(WakeAccess access);
std::string_view claudePermissionMode(WakeAccess access);

// model|effort|access|worker id|folder, "-" for a missing model or effort:
// what a live process must share with a new turn to be reused.
std::string claudeSignature(const TurnRequest& request);

// The arguments of a chat's `claude` process.
std::vector<std::string> claudeArguments(const TurnRequest& request, const std::string& sessionId,
                                         bool resume, const std::string& mcpConfigPath);

// Writes the chat's tool configuration (the tool server of `site`) and starts
// `claude` in the request's folder; nothing when the process does not start.
// Throws AgentSessionStarter::Failure(didNotStart) when the file cannot be
// written. File work and a spawn: for a queue, not the main thread.
std::shared_ptr<ProcessPipe> startClaudeProcess(const Url& site, const TurnRequest& request,
                                                const std::string& sessionId, bool resume);

}  // namespace AgentLaunch
}  // namespace veltrane
