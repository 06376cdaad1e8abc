#pragma once

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/process_pipe.h"
#include "runtime/cancel.h"
#include "runtime/task.h"

namespace veltrane::engine {

// The text at `key` of an object; none for another type or a missing key.
inline std::optional<std::string> textAt(const nlohmann::json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto found = object.find(key);
  if (found == object.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The member at `key` of an object, or null.
inline const nlohmann::json& memberOr(const nlohmann::json& object, const char* key) {
  static const nlohmann::json null;
  if (!object.is_object()) return null;
  auto found = object.find(key);
  return found == object.end() ? null : *found;
}

inline std::string lowercased(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// A part's runs hold it weakly across their waits: a run whose part went
// meanwhile ends as cancelled instead of touching it.
template <class T>
void throwIfGone(const std::weak_ptr<T>& weak) {
  if (weak.expired()) throw Cancelled();
}

// Both sides' records of a start on disk, for a start the journal does not
// hold: the engine's save, begun by `saving`, and the wake side's start,
// waited for side by side. False when either did not reach the disk (or the
// agents' output files have no room): then no line may go. A part gone
// meanwhile ends the wait as cancelled.
template <class T>
Task<bool> bothRecordsSaved(std::weak_ptr<T> part, Task<bool> saving, std::function<Task<bool>()> startRecorded) {
  bool recorded = true;
  if (startRecorded) {
    auto recording = startRecorded();
    recorded = co_await recording;
    throwIfGone(part);
  }
  bool saved = co_await saving;
  throwIfGone(part);
  co_return recorded && saved;
}

// A process started on the engine's queue, until the main loop claims it:
// when the run that asked for it is gone by then, nobody will, and it is
// stopped instead of being left to run unknown.
struct LaunchedPipe {
  std::shared_ptr<ProcessPipe> pipe;
  // Why a launch that threw did not start, taken on the queue: the main loop
  // throws its own failure, and no exception object crosses threads.
  std::optional<std::string> failedBecause;
  // The start's records went into the journal with the launch: nothing
  // else need be on disk before the line goes.
  bool journaled = false;
  // Not launched: the disk of its output file had no room.
  bool noRoom = false;
  static std::shared_ptr<LaunchedPipe> of(std::shared_ptr<ProcessPipe> pipe) {
    auto launched = std::make_shared<LaunchedPipe>();
    launched->pipe = std::move(pipe);
    return launched;
  }
  std::shared_ptr<ProcessPipe> claim() { return std::exchange(pipe, nullptr); }
  LaunchedPipe() = default;
  LaunchedPipe(const LaunchedPipe&) = delete;
  LaunchedPipe& operator=(const LaunchedPipe&) = delete;
  ~LaunchedPipe() {
    if (pipe) pipe->stop();
  }
};

}  // namespace veltrane::engine
