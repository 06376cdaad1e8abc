/*
 * Watches and controls Claude and Codex sessions from outside. It lists Claude's background jobs
 * by running `claude agents --json` through AgentProcess::run and maps each job to a WakeSession
 * phase. Building on that listing, it stops a job, polls until the job is gone or its session id
 * appears, and scans ps output for an interactive Claude attached to a job or session. It also
 * reads Codex's JSON-lines log incrementally from a saved byte position, and builds the command
 * that reopens a session in a terminal. The polling loops share Timing limits and end early when
 * their task is cancelled.
 */
#include "agents/tools/local/agent_session_starter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/rules/agent_text.h"
#include "runtime/awaitables.h"
#include "runtime/cancel.h"
#include "runtime/log.h"
#include "runtime/owned_fd.h"

namespace veltrane::AgentSessionStarter {
namespace {

using nlohmann::json;
using Phase = WakeSession::Phase;

// The trailing return is reached only for a value outside the enum.
const char* failureText(Failure::Case which) {
  switch (which) {
    case Failure::Case::folderNotTrusted:
      return "Claude has not been allowed to work in this folder.";
    case Failure::Case::didNotStart:
      return "The agent session did not start.";
    case Failure::Case::stillWorking:
      return "The session is still working.";
    case Failure::Case::notRecorded:
      return "The start could not be saved to disk, so nothing was sent; it waits for the disk.";
  }
  return "";
}

std::chrono::duration<double> seconds(double s) { return std::chrono::duration<double>(s); }

// Pauses between listings. A cancelled task has nobody waiting for the
// answer any more: the wait ends instead of listing again without a pause.
Task<bool> pause(double s) {
  try {
    co_await sleepFor(seconds(s));
    co_return true;
  } catch (const Cancelled&) {
    co_return false;
  }
}

// The substring test skips a full JSON parse for lines that cannot be any of the three events
// handled. A thread.started event without a string id clears threadId, and turn.failed sets both
// finished and failed.
void handleCodexLine(std::string_view line, CodexLog& log) {
  if (line.empty() || line.front() != '{') return;
  if (line.find("thread.started") == std::string_view::npos && line.find("turn.completed") == std::string_view::npos &&
      line.find("turn.failed") == std::string_view::npos)
    return;
  json event = json::parse(line, nullptr, false);
  if (!event.is_object()) return;
  auto type = event.find("type");
  if (type == event.end() || !type->is_string()) return;
  if (*type == "thread.started") {
    auto id = event.find("thread_id");
    log.threadId = id != event.end() && id->is_string() ? std::optional(id->get<std::string>()) : std::nullopt;
  } else if (*type == "turn.completed") {
    log.finished = true;
  } else if (*type == "turn.failed") {
    log.finished = true;
    log.failed = true;
  }
}

}  // namespace

Failure::Failure(Case which) : std::runtime_error(failureText(which)), which_(which) {}

// For a non-empty cause, the message is the case's text, a space, then the cause.
Failure::Failure(Case which, const std::string& cause)
    : std::runtime_error(cause.empty() ? std::string(failureText(which)) : failureText(which) + (" " + cause)),
      which_(which),
      cause_(cause) {}

// The key goes into AgentConfig::kWorkerAuthVariable as a bearer value.
AgentProcess::Environment workerEnvironment(const std::string& key) {
  return {{AgentConfig::kWorkerAuthVariable, "Bearer " + key}};
}

// Parsing starts at the first '[' so that leading text before the JSON is skipped. If any element
// is not an object the result is nothing; entries without a string id are skipped, and a repeated
// id keeps the later entry. startedAt is in milliseconds since the epoch, so 1500 becomes 1.5 s.
std::optional<ClaudeJobs> jobsFromOutput(const std::string& output, Date now, const Timing& timing) {
  auto bracket = output.find('[');
  if (bracket == std::string::npos) return std::nullopt;
  json list = json::parse(std::string_view(output).substr(bracket), nullptr, false);
  if (!list.is_array()) return std::nullopt;
  for (const auto& job : list)
    if (!job.is_object()) return std::nullopt;
  auto text = [](const json& job, const char* key) -> std::optional<std::string> {
    auto it = job.find(key);
    return it != job.end() && it->is_string() ? std::optional(it->get<std::string>()) : std::nullopt;
  };
  ClaudeJobs jobs;
  for (const auto& job : list) {
    auto id = text(job, "id");
    if (!id) continue;
    std::optional<Date> startedAt;
    if (auto at = job.find("startedAt"); at != job.end() && at->is_number()) {
      auto sinceEpoch = std::chrono::duration<double>(at->get<double>() / 1000.0);
      startedAt = Date(std::chrono::duration_cast<Date::duration>(sinceEpoch));
    }
    jobs[*id] = ClaudeJob{jobPhase(text(job, "state"), text(job, "status"), startedAt, now, timing.workingGraceSeconds),
                          text(job, "sessionId")};
  }
  return jobs;
}

// The checks run in order. Status "busy" wins over any state, and a missing state counts as
// finished. "working" with any other status is finished; without a status it is running only
// within the grace period, e.g. with a 10 s grace, a start 4 s ago is running, while 12 s ago or
// an unknown start is finished.
Phase jobPhase(const std::optional<std::string>& state, const std::optional<std::string>& status,
               const std::optional<Date>& startedAt, Date now, double workingGraceSeconds) {
  if (status == "busy") return Phase::running;
  if (!state) return Phase::finished;
  if (*state == "working") {
    if (status) return Phase::finished;
    return startedAt && secondsBetween(*startedAt, now) < workingGraceSeconds ? Phase::running : Phase::finished;
  }
  if (*state == "blocked") return Phase::waitingForYou;
  if (*state == "failed" || *state == "error") return Phase::failed;
  return Phase::finished;
}

Task<std::optional<ClaudeJobs>> claudeJobs(std::string claudePath, bool all, Timing timing) {
  std::vector<std::string> arguments = {"agents", "--json"};
  if (all) arguments.push_back("--all");
  auto run = AgentProcess::run(claudePath, std::move(arguments), std::nullopt, timing.jobListSeconds, true);
  auto result = co_await run;
  // A timed-out or unstarted run has status -1, so it also gives nothing rather than an empty job
  // list.
  if (result.status != 0) co_return std::nullopt;
  co_return jobsFromOutput(result.output, std::chrono::system_clock::now(), timing);
}

// A job absent from the current (non --all) listing, or a failed listing, means nothing is
// stopped. The stop command's own result is ignored; the wait that follows is what confirms it.
Task<void> stopClaudeJob(std::string jobId, std::string claudePath, Timing timing) {
  auto jobs = co_await claudeJobs(claudePath, false, timing);
  if (!jobs || !jobs->contains(jobId)) co_return;
  std::vector<std::string> arguments = {"stop", jobId};
  auto run = AgentProcess::run(claudePath, std::move(arguments), std::nullopt, timing.stopSeconds, true);
  co_await run;
  co_await waitUntilJobGone(jobId, claudePath, timing);
}

Task<void> waitUntilJobGone(std::string jobId, std::string claudePath, Timing timing) {
  auto deadline = std::chrono::steady_clock::now() + seconds(timing.goneDeadlineSeconds);
  // The deadline is checked only before each listing, so a listing that starts just before it can
  // still run its full time limit. A failed listing does not count as the job being gone.
  while (std::chrono::steady_clock::now() < deadline) {
    auto jobs = co_await claudeJobs(claudePath, false, timing);
    if (jobs && !jobs->contains(jobId)) co_return;
    if (!co_await pause(timing.gonePauseSeconds)) co_return;
  }
}

Task<std::optional<std::string>> waitForJobSession(std::string jobId, std::string claudePath, Timing timing) {
  // With sessionListings of 3, there are three listings and two pauses, with no pause after the
  // last; the first session id seen for the job is returned.
  for (int listing = 1; listing <= timing.sessionListings; ++listing) {
    auto jobs = co_await claudeJobs(claudePath, true, timing);
    if (jobs)
      if (auto it = jobs->find(jobId); it != jobs->end() && it->second.sessionId) co_return it->second.sessionId;
    if (listing == timing.sessionListings || !co_await pause(timing.sessionPauseSeconds)) break;
  }
  co_return std::nullopt;
}

bool hasInteractiveProcessIn(const std::string& processList, const std::string& jobId,
                             const std::optional<std::string>& sessionId) {
  for (const auto& line : AgentText::lines(processList)) {
    if (line.find("claude") == std::string::npos) continue;
    // The job id is searched as a plain substring of the process line after "attach ".
    if (!jobId.empty() && line.find("attach " + jobId) != std::string::npos) return true;
    // Lines that carry --bg or --input-format are not counted as an interactive resume.
    if (sessionId && line.find("--resume " + *sessionId) != std::string::npos &&
        line.find("--bg") == std::string::npos && line.find("--input-format") == std::string::npos)
      return true;
  }
  return false;
}

Task<bool> hasInteractiveProcess(std::string jobId, std::optional<std::string> sessionId, Timing timing) {
  // The full command line of every process of this user (and of no other),
  // unlimited in width, without a header.
  std::vector<std::string> arguments = {"-u", std::to_string(geteuid()), "-ww", "-o", "args="};
  auto run = AgentProcess::run("/bin/ps", std::move(arguments), std::nullopt, timing.processScanSeconds, true);
  auto result = co_await run;
  // A failed or timed-out ps run leaves the output empty, which reads as no process.
  co_return hasInteractiveProcessIn(result.output, jobId, sessionId);
}

// Position advances only past complete lines, so a partial last line is read again next time. With
// position 100 and size 150 holding a 30-byte line, its newline, and 19 more bytes, the result has
// position 131. An unopenable file, a failed seek, or no growth returns `after` unchanged.
CodexLog readCodexLogBlocking(const std::string& path, CodexLog after) {
  OwnedFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return after;
  if (lseek(fd.get(), static_cast<off_t>(after.position), SEEK_SET) < 0) return after;
  // Chunks of at most 1 MiB, no larger than what has been added since.
  struct stat st {};
  std::uint64_t added = fstat(fd.get(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) > after.position
                            ? static_cast<std::uint64_t>(st.st_size) - after.position
                            : 0;
  if (added == 0) return after;
  CodexLog log = after;
  std::string carried;
  // Reading goes on until end of file, so bytes appended during the read are consumed too.
  std::string chunk(static_cast<std::size_t>(std::min<std::uint64_t>(added, 1048576)), '\0');
  for (;;) {
    ssize_t n = read(fd.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view bytes(chunk.data(), static_cast<std::size_t>(n));
    for (std::size_t newline; (newline = bytes.find('\n')) != std::string_view::npos;) {
      std::string_view line = bytes.substr(0, newline);
      // A line split across two chunks is joined here; `line` then views the carried buffer, which
      // must not be cleared before handleCodexLine has read it.
      if (!carried.empty()) {
        carried.append(line);
        line = carried;
      }
      log.position += line.size() + 1;
      handleCodexLine(line, log);
      carried.clear();
      bytes.remove_prefix(newline + 1);
    }
    carried.append(bytes);  // an incomplete line, read again next time
  }
  return log;
}

Task<CodexLog> readCodexLog(std::string path, CodexLog after) {
  // The file read blocks, so it runs in the background; `after` is captured by copy.
  auto reading = inBackground([path = std::move(path), after] { return readCodexLogBlocking(path, after); });
  co_return co_await reading;
}

Task<std::optional<TerminalCommand>> terminalCommand(Url site, WakeSession session, std::optional<AgentChat> chat,
                                                     std::string agentPath, std::optional<Identity> identity,
                                                     Timing timing) {
  // Without the agent's session id there is nothing to reopen, for either kind.
  if (!session.agentSessionId) co_return std::nullopt;
  const std::string& id = *session.agentSessionId;
  TerminalCommand out;
  switch (session.kind) {
    case AgentKind::claude: break;
    case AgentKind::codex: {
      out.command = {agentPath, "resume", id};
      // Overrides and the worker key are added only when an identity is given; otherwise the
      // command is a plain resume.
      if (identity) {
        // The overrides scan Codex's apps cache: off the main loop.
        auto scanning = runOn(AgentConfig::queue(), [site] { return AgentConfig::codexOverrides(site); });
        std::vector<std::string> overrides = co_await scanning;
        for (auto& word : overrides) out.command.push_back(std::move(word));
        out.environment = workerEnvironment(identity->key);
      }
      co_return out;
    }
  }
  // A failed listing counts as the job being absent and falls through to the chat's session.
  auto jobs = co_await claudeJobs(agentPath, false, timing);
  if (jobs && jobs->contains(id)) {
    out.command = {agentPath, "attach", id};
  } else if (chat && chat->sessionId) {
    out.command = {agentPath, "--resume", *chat->sessionId};
    if (identity) {
      auto writing = runOn(AgentConfig::queue(), [site, workerId = identity->workerId, key = identity->key] {
        return AgentConfig::writeSessionMCPConfig(site, workerId, key);
      });
      // When the configuration file cannot be written, the error is logged and the resume is
      // offered without --mcp-config.
      try {
        std::string file = co_await writing;
        out.command.push_back("--mcp-config");
        out.command.push_back(file);
      } catch (const std::exception& e) {
        // Resuming without the tool server is still worth offering.
        log::error(std::string("Veltrane resumes a session without its tool server: ") + e.what());
      }
    }
  } else {
    // With no running job and no chat session id, attaching to the id is the only option left.
    out.command = {agentPath, "attach", id};
  }
  co_return out;
}

}  // namespace veltrane::AgentSessionStarter
