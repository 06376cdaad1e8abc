#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "runtime/date.h"
#include "runtime/task.h"

namespace veltrane {

// The engine's times as shipped; tests build the engine with short ones.
struct EngineTimings {
  std::chrono::milliseconds tending{5000};
  std::chrono::milliseconds claudeIdle{300000};
  std::chrono::milliseconds codexIdle{600000};
  std::chrono::milliseconds steeredEnd{3000};
  std::chrono::milliseconds request{60000};
  std::chrono::milliseconds resumeStartWait{20000};
  std::chrono::milliseconds resumeStartPoll{100};
  std::chrono::milliseconds pruneAge{std::chrono::hours(24 * 7)};
  // SIGTERM to SIGKILL when an agent process is stopped.
  std::chrono::milliseconds killDelay{5000};
  // At quit, how long the engine's queue may take to write what it holds.
  std::chrono::milliseconds quitFlush{5000};
  // After a failed write of agent-engine.json, when it is tried again.
  std::chrono::milliseconds saveRetry{5000};
  // The wall clock, for the dates the engine shows and stores; tests move it.
  std::function<Date()> wallClock;

  Date wallNow() const { return wallClock ? wallClock() : std::chrono::system_clock::now(); }
};

// Where a driver journals a start (agent-starts.journal, StartJournal), with
// what the engine's file holds of it. Used from any thread.
struct StartJournalTarget {
  std::filesystem::path file;
  // The number of the last start whose records agent-engine.json holds, as
  // last written: a slot is only written over once the entry it held is in
  // the file (see StartJournal).
  std::atomic<std::uint64_t> onDisk{0};
  // agent-engine.json is on disk: a journal is only taken in beside a file
  // that was read, so none is written before there is one.
  std::atomic<bool> fileOnDisk{false};
  // A failed write is logged once, until one succeeds again.
  std::atomic<bool> failing{false};

  // Writes `entry` as start `seq`; false when the slot is not free or the
  // write fails (then the start goes the slow way, through both files).
  bool write(std::uint64_t seq, const nlohmann::json& entry);
};

// What the engine's parts ask of the engine that owns them.
struct EngineHooks {
  // Queues a write of agent-engine.json now.
  std::function<void()> save;
  // Saves once the lines being handed over now have been handled.
  std::function<void()> saveSoon;
  // Makes sure the tending loop runs.
  std::function<void()> tend;
  // Queues a write of agent-engine.json and ends once it has been tried
  // (the write runs on the engine's queue; a failed one is logged there):
  // true when it is on disk and the agents' output files have room for
  // what an agent writes next, so a line may go.
  std::function<Task<bool>()> saved;
  // The journal, when the engine's file is the application's own.
  std::shared_ptr<StartJournalTarget> journal;
  // Called on the main thread once a start's entry is in the journal: the
  // engine's file counts only starts whose entries were written.
  std::function<void(std::uint64_t seq)> journaled;
  // The same for an entry whose run began no turn: it is counted, and the
  // file keeps it from being taken in while it cannot count it yet.
  std::function<void(std::uint64_t seq)> unbegun;
};

}  // namespace veltrane
