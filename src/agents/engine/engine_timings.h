#pragma once

#include <chrono>
#include <functional>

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
  // The wall clock, for the dates the engine shows and stores; tests move it.
  std::function<Date()> wallClock;

  Date wallNow() const { return wallClock ? wallClock() : std::chrono::system_clock::now(); }
};

// What the engine's parts ask of the engine that owns them.
struct EngineHooks {
  // Queues a write of agent-engine.json now.
  std::function<void()> save;
  // Saves once the lines being handed over now have been handled.
  std::function<void()> saveSoon;
  // Makes sure the tending loop runs.
  std::function<void()> tend;
  // Queues a write of agent-engine.json and ends once it is on disk (the
  // write runs on the engine's queue; a failed one is logged there).
  std::function<Task<void>()> saved;
};

}  // namespace veltrane
