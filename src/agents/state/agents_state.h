#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agents/state/agent_records.h"
#include "runtime/task.h"

namespace veltrane {

class SerialLane;
struct StartJournalEntry;

// Everything the agents side remembers across launches, kept as agents.json
// in the application's folder. A plain value: the agents model changes it on
// the main thread and hands a copy to the state queue after each change.
struct AgentsState {
  std::map<AgentKind, AgentConnection> connections;
  std::vector<WakeSession> sessions;
  std::vector<WakeItem> held;
  std::vector<WakeItem> waiting;
  bool paused = false;
  bool offeredConnect = false;
  std::map<std::string, AgentChat> chats;  // by chat key
  std::map<std::string, AgentChatChoice> nextChats;
  std::map<std::string, std::vector<SentChatChoice>> sentChoices;
  // Ids of held items whose session the agent did not start (tried again,
  // once, when it works again), and of those tried again already. Written
  // only when not empty; a file without them reads as none.
  std::vector<std::string> heldForAgent;
  std::vector<std::string> retriedForAgent;
  // How many starts went ahead through agent-starts.journal (StartJournal):
  // the journal's entries up to this number are in this state; a later one
  // is a start a kill cut before this file caught up with it. Written only
  // when not 0.
  std::uint64_t startsJournaled = 0;

  static constexpr std::size_t kChatCap = 500;
  // The most ids heldForAgent keeps (the newest). retriedForAgent keeps an
  // id while its item is held or waits, and past this many only those.
  static constexpr std::size_t kHeldForAgentCap = 200;

  // Stores `chat` under its key, then keeps the kChatCap most recently used.
  void rememberChat(const AgentChat& chat);

  // The compact JSON text of the whole state (the nine keys, and the held
  // ids above when there are any).
  std::string encoded() const;
  // Throws UnreadableRecord when the text is not a state.
  static AgentsState decode(std::string_view text);

  // Writes agents.json atomically, now, on the calling thread; false when it
  // was not written. A failure is logged once with its cause (until a save
  // succeeds again): the next save writes the then-current state. An agents.json
  // that is there but does not read is first kept aside (see load).
  bool save() const;
  // Queues a save of this copy on the state queue; saves are written in the
  // order they were queued, and one queued while another still waits takes
  // its place (the newest state is written once).
  void saveInBackground() const;
  // Ends once the saves queued so far have been tried, without holding up
  // the caller's thread: true when the newest state handed in by then is on
  // disk, false when its save failed (a full disk, say).
  static Task<bool> written();
  // Whether a state handed in is not on disk yet (queued, or its save
  // failed). Main thread.
  static bool unsaved();
  // Queues the newest state whose save failed once more (saves are not
  // tried again by themselves); false when none waits. Main thread.
  static bool retryFailedSave();
  // Whether the last save failed (and none has succeeded since).
  static bool saveFailing();
  // Background saves handed in and not yet written.
  static std::atomic<int>& savesUnwritten();
  // The serial queue "ai.veltrane.agents-state" that orders the writes;
  // drain it at quit to wait for the last save.
  static SerialLane& queue();
  // The startsJournaled of the last agents.json written or read: the
  // journal's slots up to that number plus StartJournal::kSlots are free to
  // write over.
  static std::atomic<std::uint64_t>& journaledOnDisk();
  // Whether the sessions and held items of the last save handed in are on
  // disk: a start journaled while a change to them is not could be taken in
  // over it after a kill (a session's end, its items held). Main thread.
  static bool sessionsOnDisk();

  // Reads agents.json: an empty state when there is none. A file that is
  // there but does not read is renamed to "agents.unreadable-<id>.json"
  // beside it (and logged), so a new save never destroys what it held.
  // Temporary files that killed writes of agents.json, agent-engine.json
  // and agent-traces.json left beside them are removed first. Starts of the
  // journal the file does not hold yet are taken in (see takeInJournal).
  static AgentsState load();
  // Takes in the wake side of the journal's `entries` past startsJournaled:
  // each is a session that was starting when a kill came, saved as it was
  // then; its items leave the waiting and held ones and count as seen, so
  // they are neither asked again nor lost.
  void takeInJournal(const std::vector<StartJournalEntry>& entries);

  // <application folder>/agents.json, without touching the disk.
  static std::filesystem::path fileURL();
  // <application folder>/AgentLogs, created (with the application's folder)
  // when missing (failures ignored); off the main loop only.
  static std::filesystem::path logsFolder();

  bool operator==(const AgentsState&) const = default;
};

void to_json(nlohmann::json& j, const AgentsState& v);
void from_json(const nlohmann::json& j, AgentsState& v);

}  // namespace veltrane
