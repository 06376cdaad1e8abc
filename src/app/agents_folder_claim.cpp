/*
 * Claims the folder in steps. First, claim opens and locks the lock file and reads agents.json in
 * the background, then acts on the main loop. A file that is taken or cannot be locked goes
 * straight to taken_. A file held elsewhere stays open in waiting_ and is retried on the timer
 * until timings_.wait runs out; once it is free, adopt reads agents.json and hands both on.
 */
#include "app/agents_folder_claim.h"

#include <cstring>
#include <optional>
#include <string>

#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

namespace {

// Truncates toward zero: a wait of 1500 ms reads as "1".
std::string wholeSeconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

}  // namespace

AgentsFolderClaim::AgentsFolderClaim(std::filesystem::path lockFile, Taken taken)
    : AgentsFolderClaim(std::move(lockFile), std::move(taken), Timings{}) {}

AgentsFolderClaim::AgentsFolderClaim(std::filesystem::path lockFile, Taken taken, Timings timings)
    : file_(std::move(lockFile)), taken_(std::move(taken)), timings_(timings) {}

void AgentsFolderClaim::start() {
  VELTRANE_ASSERT_MAIN_THREAD();
  tasks_.spawn(claim(weak_.weak(), file_));
}

// Background jobs already running are not cancelled here; the stopped_ flag is what makes claim
// and adopt drop their result when they resume.
void AgentsFolderClaim::stop() {
  VELTRANE_ASSERT_MAIN_THREAD();
  stopped_ = true;
  retry_.stop();
  tasks_.cancelAll();
}

Task<void> AgentsFolderClaim::claim(WeakRef<AgentsFolderClaim> weak, std::filesystem::path file) {
  struct Claim {
    FileLock lock;
    std::optional<AgentsState> state;
  };
  auto claiming = inBackground([file] {
    appSupportFolder();
    Claim claim{FileLock::open(file), std::nullopt};
    // Read once the folder is ours: a copy that holds it may still change it.
    if (claim.lock.lock() != FileLock::Outcome::heldElsewhere) claim.state = AgentsState::load();
    return claim;
  });
  Claim claim = co_await claiming;
  // The pool's job is not cancelled with the claim, which may have gone
  // meanwhile (the lock then goes with this frame).
  AgentsFolderClaim* self = weak.get();
  if (!self || self->stopped_) co_return;
  switch (claim.lock.outcome()) {
    case FileLock::Outcome::taken:
      self->taken_(std::move(claim.lock), std::move(*claim.state));
      co_return;
    case FileLock::Outcome::heldElsewhere:
      log::error("Veltrane runs without its agents side: another copy of Veltrane holds " + file.string() +
                 ", and its agents and files are left to it. Veltrane starts its agents side once that copy lets "
                 "go of it (waiting at most " + wholeSeconds(self->timings_.wait) + " s).");
      // The open file is kept so retry can call lock on it again rather than reopening it.
      self->waiting_ = std::move(claim.lock);
      self->waitEnds_ = std::chrono::steady_clock::now() + self->timings_.wait;
      // With the default timings this is up to about 240 tries (60 s every 250 ms); retry stops
      // the timer itself.
      self->retry_.start(self->timings_.retry, true, [self] { self->retry(); });
      co_return;
    case FileLock::Outcome::unavailable:
    case FileLock::Outcome::open:
      break;
  }
  // One that cannot lock at all runs with its agents side, as it did.
  log::error("Veltrane could not lock " + file.string() + " (" + std::strerror(claim.lock.error()) +
             "); it runs its agents side without the lock.");
  self->taken_(std::move(claim.lock), std::move(*claim.state));
}

void AgentsFolderClaim::retry() {
  auto outcome = waiting_.lock();
  // Still held and within the deadline: return with the timer running, to try again on its next
  // tick.
  if (outcome == FileLock::Outcome::heldElsewhere && std::chrono::steady_clock::now() < waitEnds_) return;
  retry_.stop();
  if (outcome == FileLock::Outcome::heldElsewhere) {
    log::error("Veltrane stopped waiting for " + file_.string() + ": another copy of Veltrane still holds it after " +
               wholeSeconds(timings_.wait) + " s, and this copy runs without its agents side.");
    return;
  }
  // Unavailable or open still goes on to adopt, running without the lock.
  if (outcome != FileLock::Outcome::taken)
    log::error("Veltrane could not lock " + file_.string() + " (" + std::strerror(waiting_.error()) +
               "); it runs its agents side without the lock.");
  tasks_.spawn(adopt(weak_.weak()));
}

Task<void> AgentsFolderClaim::adopt(WeakRef<AgentsFolderClaim> weak) {
  // The state is read only now: claim skipped it while another copy held the folder.
  auto loading = inBackground([] { return AgentsState::load(); });
  AgentsState state = co_await loading;
  AgentsFolderClaim* self = weak.get();
  if (!self || self->stopped_) co_return;
  log::info("Veltrane has the agents' folder now that the copy that held " + self->file_.string() + " let go of it.");
  self->taken_(std::move(self->waiting_), std::move(state));
}

}  // namespace veltrane
