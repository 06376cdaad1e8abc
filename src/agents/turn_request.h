#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/report/agent_live_reporter.h"
#include "agents/state/agent_records.h"
#include "agents/tools/local/agent_session_starter.h"
#include "runtime/task.h"

namespace veltrane {

// One agent turn as the wake side asks for it and the engine runs it.
struct TurnRequest {
  WakeItem wake;
  std::string chatKey;
  // The wake side's id of this start (its session in agents.json carries it
  // too) and every message it answers: the engine's record of the turn is
  // known by them after a restart.
  std::string startId;
  std::vector<std::string> messageIds;
  // Ends once the wake side's record of this start has been saved: true
  // when it is on disk. The engine writes the turn's line only once both
  // records are (the two saves run side by side, and a launch meanwhile),
  // and sends nothing when either is not. None: nothing to wait for.
  std::function<Task<bool>()> startRecorded;
  // The start's number in agent-starts.journal, and the wake side's session
  // as it is to be journaled: with it, the engine may write both sides'
  // records of the start there, in one write, instead of waiting for the two
  // files (then startRecorded is not waited for). None when the journal
  // cannot take it (the application's folder is not ours, or the slot is
  // not free yet).
  std::uint64_t startSeq = 0;
  std::optional<nlohmann::json> journalWake;
  std::optional<std::string> continuing;       // the agent's session to continue; none starts anew
  std::optional<std::string> legacyClaudeJob;  // an older background job of the chat, stopped first
  std::string folder;
  std::string prompt;
  std::optional<std::string> model;
  std::optional<std::string> effort;
  WakeAccess access = WakeAccess::readAndReply;
  WakeApprovals approvals = WakeApprovals::never;
  AgentSessionStarter::Identity identity;
  std::string agentPath;
};

// Makes the live reporter of a turn's chat. `workerKey` is known for a turn
// begun now, not for one found again after a restart.
using LiveReporterFactory = std::function<std::shared_ptr<AgentLiveReporter>(
    AgentLiveReporter::Place place, std::string runId, bool resumed, std::optional<std::string> workerKey)>;

}  // namespace veltrane
