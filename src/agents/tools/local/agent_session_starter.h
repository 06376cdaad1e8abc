#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "agents/state/agent_records.h"
#include "agents/tools/local/agent_process.h"
#include "runtime/date.h"
#include "runtime/task.h"
#include "runtime/url.h"

namespace veltrane {

// Small stateless tools around agent sessions: the worker's identity and
// environment, Claude's background jobs (`claude agents --json`, `claude
// stop`), whether the user has a Claude session open, the progress of a
// Codex JSON event log, and the command that reopens a session in a
// terminal. The asynchronous operations never throw.
namespace AgentSessionStarter {

// Who an agent run acts as: the worker and its session key.
struct Identity {
  std::string workerId;
  std::string key;
  bool operator==(const Identity&) const = default;
};

// The progress read so far from one Codex JSON event log.
struct CodexLog {
  std::optional<std::string> threadId;
  bool finished = false;
  bool failed = false;
  std::uint64_t position = 0;  // bytes read, always at a line start
  bool operator==(const CodexLog&) const = default;
};

// One Claude background job.
struct ClaudeJob {
  WakeSession::Phase phase = WakeSession::Phase::running;
  std::optional<std::string> sessionId;
  bool operator==(const ClaudeJob&) const = default;
};

using ClaudeJobs = std::map<std::string, ClaudeJob>;

// Why an agent run could not start.
class Failure : public std::runtime_error {
 public:
  // notRecorded: the start's records (or room for the agent's answer)
  // could not be put on disk, so nothing was sent; it may go once they can.
  enum class Case { folderNotTrusted, didNotStart, stillWorking, notRecorded };
  explicit Failure(Case which);
  // With the cause a log line should name (a folder that could not be
  // written, a limit that passed) after the case's own text.
  Failure(Case which, const std::string& cause);
  Case which() const { return which_; }
  const std::string& cause() const { return cause_; }

 private:
  Case which_;
  std::string cause_;
};

// The time limits and pauses of these tools, in seconds.
struct Timing {
  double jobListSeconds = 20.0;
  double stopSeconds = 20.0;
  double goneDeadlineSeconds = 10.0;
  double gonePauseSeconds = 0.5;
  double sessionPauseSeconds = 1.0;
  int sessionListings = 8;
  double processScanSeconds = 10.0;
  // A job working without a status counts as running this long after its start.
  double workingGraceSeconds = 30.0;
};

// VELTRANE_WORKER_AUTH = "Bearer " + key: Codex takes its Authorization
// header for the tool server from it.
AgentProcess::Environment workerEnvironment(const std::string& key);

// The jobs of `claude agents --json` (with "--all" when `all`), or none
// when the command fails or prints no array of objects.
Task<std::optional<ClaudeJobs>> claudeJobs(std::string claudePath, bool all, Timing timing = {});

// The jobs of a job-list output (text before the array is skipped).
std::optional<ClaudeJobs> jobsFromOutput(const std::string& output, Date now, const Timing& timing = {});

WakeSession::Phase jobPhase(const std::optional<std::string>& state, const std::optional<std::string>& status,
                            const std::optional<Date>& startedAt, Date now, double workingGraceSeconds = 30.0);

// Stops a listed job and waits until it is gone; an unlisted job is left alone.
Task<void> stopClaudeJob(std::string jobId, std::string claudePath, Timing timing = {});
// Lists the jobs until `jobId` is gone or the deadline passes.
Task<void> waitUntilJobGone(std::string jobId, std::string claudePath, Timing timing = {});
// Lists all jobs until `jobId` shows its session id, a limited number of times.
Task<std::optional<std::string>> waitForJobSession(std::string jobId, std::string claudePath, Timing timing = {});

// Whether a process of the user's shows the job attached, or the session
// resumed interactively (not in the background, not driven by a program).
Task<bool> hasInteractiveProcess(std::string jobId, std::optional<std::string> sessionId, Timing timing = {});
// The same test on the command lines of a process listing.
bool hasInteractiveProcessIn(const std::string& processList, const std::string& jobId,
                             const std::optional<std::string>& sessionId);

// Reads the log from `after.position` on, on the utility pool; an
// incomplete last line is left for the next read.
Task<CodexLog> readCodexLog(std::string path, CodexLog after);
CodexLog readCodexLogBlocking(const std::string& path, CodexLog after);

// A command (executable first) and the variables to export for it.
struct TerminalCommand {
  std::vector<std::string> command;
  AgentProcess::Environment environment;
  bool operator==(const TerminalCommand&) const = default;
};

// The command that reopens a finished or waiting session by hand, or none
// when the session has no agent session id; its agent is pointed at `site`'s
// tool server.
Task<std::optional<TerminalCommand>> terminalCommand(Url site, WakeSession session, std::optional<AgentChat> chat,
                                                     std::string agentPath, std::optional<Identity> identity,
                                                     Timing timing = {});

}  // namespace AgentSessionStarter
}  // namespace veltrane
