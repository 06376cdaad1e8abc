#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace veltrane {

class ThreadPool;

// A named serial queue: jobs run one after another, in the order given,
// each on a thread borrowed from a pool (state-file writes, settings, an
// agent pipe's reader). A lane has no thread of its own; one job of a lane
// runs at a time, and it holds a pool thread only while it runs.
class SerialLane {
 public:
  // What the destructor does with jobs still queued. Either way a job holds
  // what it uses: a lane whose job is stuck (an fsync on a failing disk)
  // is left to finish it later.
  enum class AtEnd {
    finishQueued,  // waits until they have run, for at most the lane's end wait
    leaveQueued,   // returns at once; they run later
  };
  // How long a finishQueued lane's end waits for its jobs at most.
  static constexpr std::chrono::milliseconds kEndWait{2000};

  // A lane of the shared lane pool (lanePool()).
  explicit SerialLane(std::string label);
  SerialLane(ThreadPool& pool, std::string label, AtEnd atEnd = AtEnd::finishQueued,
             std::chrono::milliseconds endWait = kEndWait);
  ~SerialLane();
  SerialLane(const SerialLane&) = delete;
  SerialLane& operator=(const SerialLane&) = delete;

  const std::string& label() const { return label_; }

  void async(std::function<void()> job);
  // Runs `job` on the lane and waits for it; inline when already on it.
  void sync(const std::function<void()>& job);
  // Waits until every job queued before this call has run.
  void drain();
  // The same, for at most `limit` (the quit path's wait); returns whether
  // they have all run.
  bool drainFor(std::chrono::milliseconds limit);
  // Whether the caller is a job of this lane (not merely on a thread that
  // runs the lane's jobs now and then).
  bool isCurrent() const;

 private:
  struct State;
  void wait(const std::function<void()>& job);

  std::string label_;
  AtEnd atEnd_;
  std::chrono::milliseconds endWait_;
  std::shared_ptr<State> state_;
};

}  // namespace veltrane
