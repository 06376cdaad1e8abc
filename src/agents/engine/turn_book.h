#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/report/agent_live_reporter.h"
#include "agents/turn_request.h"
#include "base/agent_kind.h"
#include "runtime/date.h"

namespace veltrane {

// One chat's latest turn, running or ended; kept in agent-engine.json.
struct EngineTurn {
  enum class Phase { running, finished, failed };

  AgentKind kind = AgentKind::claude;
  std::string threadKey;
  std::string workerId;
  std::string sessionId;  // the Codex thread id or the Claude session id
  Date startedAt;
  Phase phase = Phase::running;
  std::optional<std::string> liveRunId;
  std::optional<std::string> codexTurnId;
  // The wake side's start this turn is (agents.json names it too), and the
  // messages it answers: the start's, and those steered in, each added
  // before its line went. A record answers for this start only.
  std::optional<std::string> startId;
  std::vector<std::string> messageIds;
  // The id of the turn's message, as Codex keeps it with the thread's turns
  // ("clientUserMessageId"): whether a turn/start sent just before a kill
  // reached the thread is read from there.
  std::optional<std::string> clientMessageId;
  // Claude: how much of claude's output had been taken in when the record
  // was made, before our line went. Output past it that begins a turn for
  // a line of ours is claude's receipt of the line.
  std::optional<std::uint64_t> outputOffset;
  // The agent was found not to have this start (after a restart): the
  // record ends, and says so until the wake side has started its messages
  // anew, so a kill in between settles it the same way again.
  bool notTaken = false;
  // The wake side's number of the start (the journal's numbering, whether
  // or not this start went through it): an entry of the journal with this
  // number or a lower one is older than this record.
  std::optional<std::uint64_t> journalSeq;
  // The agent called a tool in this turn: it acted on the messages, so a
  // failure after that is no refusal, and they are not tried again by
  // themselves (a second turn could answer them twice).
  bool acted = false;
  // claude began a line of this start (its own comes first): the start was
  // taken, whatever the stream's counters say after a later steered line.
  bool begun = false;
  // Lines steered into the turn (each its message ids) not known to have
  // reached the agent: saved with the ids before the line goes, and gone
  // once the write is over or the agent begins a turn for a later line.
  // After a restart, a turn that ends with some left has not answered them
  // as far as anyone can tell.
  std::vector<std::vector<std::string>> unconfirmedSteers;
  // The chat's record this one replaced, when that turn had finished: a
  // relaunch that finds that start's session still running (agents.json
  // had not saved its end) learns here that it finished, and what it
  // answered.
  struct FinishedStart {
    std::string startId;
    std::vector<std::string> messageIds;
    std::string sessionId;
    bool operator==(const FinishedStart&) const = default;
  };
  std::optional<FinishedStart> finishedBefore;

  bool operator==(const EngineTurn&) const = default;
};

std::string_view toString(EngineTurn::Phase phase);

// What a driver learnt of a restored turn's start: the agent has it, may
// have it, or never had it (then its record is gone).
enum class StartSettling { taken, unknown, notTaken };

// agent-engine.json's turn records: the first six keys required, the
// others written only when present.
void to_json(nlohmann::json& j, const EngineTurn& turn);
void from_json(const nlohmann::json& j, EngineTurn& turn);

// Which turns exist, their phases and their live reporters; an end is
// reported once. Owned by the engine, which the book tells when a turn
// begins or ends (`changed`, to save). Main thread only.
class TurnBook {
 public:
  using Turn = EngineTurn;
  using Phase = EngineTurn::Phase;
  using TurnEnded = std::function<void(AgentKind kind, const std::string& threadKey, bool failed)>;

  // `wallNow` dates the turns.
  TurnBook(LiveReporterFactory makeReporter, std::function<void()> changed, std::function<Date()> wallNow);
  TurnBook(const TurnBook&) = delete;
  TurnBook& operator=(const TurnBook&) = delete;

  // Tells apart the turns begun since the book was made: a chat's later
  // turn has another one.
  using TurnId = std::uint64_t;

  void setOnTurnEnded(TurnEnded handler) { onTurnEnded_ = std::move(handler); }

  // Records the request's turn as running with a fresh reporter; a turn of
  // the chat still running is ended, and told, first. With `reportNow`
  // false the reporter waits for `startReporting`: a start the agent may
  // still refuse shows no run on the site. The id lets the run that began
  // the turn tell whether it still runs (see isRunning).
  TurnId begin(const TurnRequest& request, const std::string& sessionId, bool reportNow = true);
  // The record `begin` makes for the request's turn, dated `at` (also for
  // the journal, off the main loop).
  static Turn recordFor(const TurnRequest& request, const std::string& sessionId, Date at);
  // Makes and starts the reporter of a running turn begun without one; a
  // turn that ends first is reported then. Nothing for any other turn.
  void startReporting(const std::string& chatKey);
  // Ends a running turn once (nothing for an ended or unknown one).
  void end(const std::string& chatKey, bool failed);
  // A turn whose start failed with didNotStart: the caller hears of it
  // through that error, so no turn-ended callback follows.
  void dropSilently(const std::string& chatKey);
  // Until its run marks it sent, a turn begun here has not had its line
  // written to the agent (a line being written counts as sent): at quit
  // such a record is dropped, so nothing keeps its agent alive for it.
  void markSent(const std::string& chatKey) { unsent_.erase(chatKey); }
  bool isUnsent(const std::string& chatKey) const { return unsent_.count(chatKey) > 0; }
  // Ends a running turn found not taken, without telling (the settling
  // says so), and keeps it so marked.
  void markNotTaken(const std::string& chatKey);
  // The chat's running turn called a tool (saves the first time).
  void markActed(const std::string& chatKey);
  // claude began a line of the chat's running turn (saves the first time).
  void markBegun(const std::string& chatKey);
  // Steered messages join the chat's running turn's record (false when it
  // has none), or leave it again when their line did not go; both save.
  bool addMessages(const std::string& chatKey, const std::vector<std::string>& ids);
  void forgetMessages(const std::string& chatKey, const std::vector<std::string>& ids);
  // A steer's messages whose line has gone (or is going) to the agent.
  void steerSent(const std::string& chatKey, const std::vector<std::string>& ids);
  // A steered line whose write may or may not reach the agent, and its
  // write being over (both save); see EngineTurn::unconfirmedSteers.
  void steerUnconfirmed(const std::string& chatKey, const std::vector<std::string>& ids);
  void steerConfirmed(const std::string& chatKey, const std::vector<std::string>& ids);
  // The agent began a turn for a line written to it, with `pending` lines
  // still not begun: every steered line before those reached it.
  void steersReached(const std::string& chatKey, int pending);
  // Drops every running turn whose line was not sent, and the messages of
  // steers not sent from their turns' records; the chat keys of the turns.
  std::vector<std::string> dropUnsent();
  // Takes the turns of the state file as they were saved. A turn's age
  // goes on from its stored date (wall-clock, the only one that outlives a
  // reboot); a date after now (the clock went back since) counts from now.
  void take(std::map<std::string, Turn> turns);
  // Once their processes are known: a running turn whose process is `alive`
  // gets its reporter back under its saved run, the others end as failed.
  void reattach(const std::function<bool(const std::string& chatKey, const Turn& turn)>& alive);
  // Forgets ended turns older than `age`, measured on the monotonic clock.
  void prune(std::chrono::milliseconds age);

  bool isRunning(const std::string& chatKey) const;
  // The chat's turn was read from the state file, not begun by this run.
  bool isRestored(const std::string& chatKey) const { return turns_.count(chatKey) > 0 && !ids_.count(chatKey); }
  // When the chat's turn began, on the monotonic clock (a restored one: its
  // stored age taken back from the restore).
  std::optional<std::chrono::steady_clock::time_point> begunAt(const std::string& chatKey) const;
  // Whether the chat's turn is still the one `begin` returned `turn` for,
  // and runs: false once it has ended (and been told) or been replaced.
  bool isRunning(const std::string& chatKey, TurnId turn) const;
  bool anyRunning() const;
  bool anyRunning(AgentKind kind) const;
  Turn* find(const std::string& chatKey);
  const std::map<std::string, Turn>& turns() const { return turns_; }
  std::shared_ptr<AgentLiveReporter> reporter(const std::string& chatKey) const;
  const std::map<std::string, std::shared_ptr<AgentLiveReporter>>& reporters() const { return reporters_; }

  // Codex turn ids of turns replaced while running: their late notices
  // must not touch the chat's new turn.
  bool isRetiredCodexTurn(const std::string& turnId) const { return retiredCodexTurns_.count(turnId) > 0; }
  // The thoughts of the chat's running turn that have text: a Codex summary
  // part opens a blank line only after text. The text itself is the
  // reporter's, streamed to it piece by piece.
  std::set<std::string>& thoughts(const std::string& chatKey) { return thoughts_[chatKey]; }

 private:
  std::shared_ptr<AgentLiveReporter> makeReporter(const Turn& turn, std::string runId, bool resumed,
                                                  std::optional<std::string> workerKey);
  void finishReporter(const std::string& chatKey);
  bool makeWaitingReporter(const std::string& chatKey);
  // Sets `mark` on the chat's running turn, saving when it changes.
  void markRunning(const std::string& chatKey, bool EngineTurn::*mark);

  LiveReporterFactory makeReporter_;
  std::function<void()> changed_;
  std::function<Date()> wallNow_;
  TurnEnded onTurnEnded_;
  std::map<std::string, Turn> turns_;
  // When each turn began, on the monotonic clock (startedAt is the date
  // shown and stored).
  std::map<std::string, std::chrono::steady_clock::time_point> begunAt_;
  // The id of each chat's turn begun here (none for a restored one).
  std::map<std::string, TurnId> ids_;
  TurnId lastId_ = 0;
  std::map<std::string, std::shared_ptr<AgentLiveReporter>> reporters_;
  // The worker key of each running turn whose reporter waits to be made.
  std::map<std::string, std::string> waitingReporters_;
  std::set<std::string> retiredCodexTurns_;
  std::set<std::string> unsent_;
  std::map<std::string, std::vector<std::string>> unsentSteers_;
  std::map<std::string, std::set<std::string>> thoughts_;
};

}  // namespace veltrane
