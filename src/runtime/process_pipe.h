#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.h"

namespace veltrane {

class SerialLane;

// One child process run detached from the application: its standard
// input is a FIFO and its standard output is appended to a plain file, both
// in a folder its user names. Nothing ties the process to our descriptors,
// so it survives a restart of the application, and the next launch
// reattaches and goes on reading at the saved offset. One JSON object per
// line in each direction.
class ProcessPipe {
 public:
  // What survives a restart (kept by the engine in its own state file).
  struct Saved {
    std::int32_t pid = 0;
    std::string input;       // the FIFO
    std::string output;      // the output file
    std::uint64_t read = 0;  // bytes of the output already taken in

    bool operator==(const Saved&) const = default;
  };

  using MessageHandler = std::function<void(const nlohmann::json&)>;
  using LineHandler = std::function<void(std::string_view line)>;

  // A saved value that is not one (a missing key, a wrong type).
  struct UnreadableSaved : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  // Spawns `executable` (a full path) in a session of its own, in `folder`,
  // with exactly `environment`; its FIFO and output file are made in
  // `filesFolder` (which must exist), named after `name`. Nothing on
  // failure (and no files left). Watching is not started.
  static std::shared_ptr<ProcessPipe> start(const std::string& executable, const std::vector<std::string>& arguments,
                                            const std::string& folder,
                                            const std::map<std::string, std::string>& environment,
                                            const std::string& name, const std::filesystem::path& filesFolder);
  // A pipe for a saved process that still runs and is still ours, with both
  // files present; nothing otherwise (and nothing is touched).
  static std::shared_ptr<ProcessPipe> reattach(const Saved& saved, const std::string& name);

  // Whether `saved.pid` is still the process started for this pipe: a
  // process id can be reused by another program once ours has ended, so
  // the process must have the pipe's FIFO as its standard input.
  static bool processIsOurs(const Saved& saved);
  // The same for this pipe's process, by the FIFO as it was when the pipe
  // was made: only the process's /proc entry is looked at (never waits on
  // a disk), so it may be asked on the main thread.
  bool isOurs() const;

  // No check of the process or the files.
  ProcessPipe(Saved saved, std::string name);
  // Releasing a pipe neither signals the process nor removes its files.
  ~ProcessPipe();
  ProcessPipe(const ProcessPipe&) = delete;
  ProcessPipe& operator=(const ProcessPipe&) = delete;

  const std::string& name() const { return name_; }
  // "ai.veltrane.pipe." + name: the reader runs here, on threads
  // shared by every pipe. A pipe has no thread of its own: reading and
  // sending run on two small shared pools, and one shared thread watches
  // every output file.
  SerialLane& queue() { return *queue_; }

  // Called on the main thread with each output line that is a JSON object.
  // Main thread only, as are the other handler setters.
  void setOnMessage(MessageHandler handler);
  // Called on the main thread with each complete output line (without its
  // newline) that is not skipped, in order, before the message handler sees
  // it. For a consumer that parses only what it needs.
  void setOnLine(LineHandler handler);
  // Output lines containing any of these bytes are dropped before parsing.
  void setSkipping(std::vector<std::string> patterns);

  // Starts taking in output: on file events, every tick, and once at once.
  // A second call while watching does nothing.
  void startWatching();
  // Writes `object` as one line to the FIFO on the pipe's queue and resumes
  // on the main loop; true when the whole line went. Fails at once when the
  // process has exited; waits up to about 2 s for a full FIFO. Lines go out in
  // the order of the calls.
  Task<bool> send(nlohmann::json object);
  // SIGTERM to the process's group now (SIGKILL to what is left of
  // it after killDelay, also when the application quits first: see
  // ChildProcesses::finishPendingStopsBeforeQuit), stops watching and
  // removes both files. Signals only a process that is ours.
  void stop();
  // The saved value with `read` at the end of the last line handed to the
  // handlers on the main thread (lines skipped before it included): a later
  // reattach from it delivers every line after it, once. A line counts from
  // the moment its handlers are called, so a snapshot taken inside them
  // includes it.
  Saved snapshot() const;
  // The saved value as it stands (read counts every byte taken in).
  Saved saved() const;

  static constexpr std::size_t kChunkSize = 1 << 20;         // 1 MiB per read
  static constexpr std::size_t kMaxPartial = 32u << 20;      // 32 MiB of one unfinished line
  // Lines go to the main loop in slices of at most this many lines or bytes
  // (or one longer line), and reading waits while this many slices wait.
  static constexpr std::size_t kSliceLines = 512;
  static constexpr std::size_t kSliceBytes = 2u << 20;
  static constexpr int kSlicesWaiting = 3;
  // Named so tests can shorten them; the shipped values stay.
  std::chrono::milliseconds tickInterval{500};
  std::chrono::milliseconds killDelay{5000};
  std::chrono::milliseconds fullPause{10};
  int maxFullPauses = 200;

  struct Reader;  // the state the reader passes share (internal)

 private:
  void stopWatching();

  std::string name_;
  Saved saved_;  // its `read` lives in the reader
  // The FIFO as it was when this pipe was made, to know the process by even
  // after the file is gone.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> fifo_;
  std::shared_ptr<Reader> reader_;
  std::unique_ptr<SerialLane> queue_;   // reader passes
  std::unique_ptr<SerialLane> writes_;  // sends, in order
  std::mutex watchMutex_;
  std::uint64_t watchId_ = 0;  // in the shared watcher while watching
  struct Writer;
  std::shared_ptr<Writer> writer_;
};

// ProcessPipe::Saved as its owner stores it: {"pid", "input", "output",
// "read"} in that order (kept by ordered_json; plain json sorts its keys).
// Every key is required; a missing key or a wrong type throws
// ProcessPipe::UnreadableSaved.
void to_json(nlohmann::json& j, const ProcessPipe::Saved& saved);
void to_json(nlohmann::ordered_json& j, const ProcessPipe::Saved& saved);
void from_json(const nlohmann::json& j, ProcessPipe::Saved& saved);
void from_json(const nlohmann::ordered_json& j, ProcessPipe::Saved& saved);

}  // namespace veltrane
