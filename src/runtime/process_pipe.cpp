#include "runtime/process_pipe.h"

#include <fcntl.h>
#include <pthread.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "runtime/clean_spawn.h"
#include "runtime/owned_fd.h"
#include "runtime/awaitables.h"
#include "runtime/child_processes.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"
#include "runtime/thread_slice.h"

namespace veltrane {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The text every pattern begins with (all of the only one); empty when
// they share nothing or there are none.
std::string_view commonPrefix(const std::vector<std::string>& patterns) {
  std::string_view prefix;
  bool first = true;
  for (const auto& pattern : patterns) {
    if (pattern.empty()) continue;
    if (first) {
      prefix = pattern;
      first = false;
      continue;
    }
    size_t n = 0;
    while (n < prefix.size() && n < pattern.size() && prefix[n] == pattern[n]) ++n;
    prefix = prefix.substr(0, n);
  }
  return prefix;
}

// Whether `line` holds any of `patterns`. Patterns that share a prefix (the
// quiet lines of a chatty process all begin with the same "method" key) are
// looked for at each place the prefix is found, so a line is scanned once
// rather than once per pattern.
bool containsAny(std::string_view line, const std::vector<std::string>& patterns, std::string_view prefix) {
  if (prefix.size() < 4) {
    for (const auto& pattern : patterns)
      if (!pattern.empty() && memmem(line.data(), line.size(), pattern.data(), pattern.size())) return true;
    return false;
  }
  const char* at = line.data();
  const char* end = line.data() + line.size();
  while (at < end) {
    const void* found = memmem(at, static_cast<size_t>(end - at), prefix.data(), prefix.size());
    if (!found) return false;
    const char* place = static_cast<const char*>(found);
    std::string_view rest(place, static_cast<size_t>(end - place));
    for (const auto& pattern : patterns)
      if (!pattern.empty() && rest.starts_with(pattern)) return true;
    at = place + 1;
  }
  return false;
}

// The FIFO a process must have as its standard input to be ours.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileIdentity&) const = default;
};

std::optional<FileIdentity> fifoIdentity(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0 || !S_ISFIFO(st.st_mode)) return std::nullopt;
  return FileIdentity{st.st_dev, st.st_ino};
}

bool standardInputIs(std::int32_t pid, const FileIdentity& fifo) {
  if (pid <= 0) return false;  // never 0 or -1: those signal whole groups
  struct stat st {};
  std::string link = "/proc/" + std::to_string(pid) + "/fd/0";
  return stat(link.c_str(), &st) == 0 && FileIdentity{st.st_dev, st.st_ino} == fifo;
}

void removeQuietly(const std::string& path) { ::unlink(path.c_str()); }

// Writes to a FIFO whose reader is gone raise SIGPIPE; keep it from ending
// the application by blocking it on this thread and taking it back after.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    wasPending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  ~SigpipeGuard() {
    if (!wasPending_) {
      timespec zero{0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) == SIGPIPE) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_{}, old_{};
  bool wasPending_ = false;
};

}  // namespace

// The FIFO side. Writes run one after another on the pipe's queue.
struct ProcessPipe::Writer {
  std::string input;
  // A send that failed after part of its line leaves the process a fragment;
  // the next send first ends that line so its own message is not glued on.
  bool brokenLine = false;

  bool write(const std::string& text, std::chrono::milliseconds fullPause, int maxFullPauses) {
    // Waits for room in a full FIFO: the send queue's work, never the main loop's.
    VELTRANE_ASSERT_MAY_BLOCK();
    size_t prefix = brokenLine ? 1 : 0;
    std::string line;
    line.reserve(text.size() + 2);
    if (prefix) line += '\n';
    line += text;
    line += '\n';
    OwnedFd fd(::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
    if (!fd) return false;  // no reader any more: the process has exited
    size_t written = 0;
    int pauses = 0;
    {
      SigpipeGuard guard;
      while (written < line.size()) {
        ssize_t n = ::write(fd.get(), line.data() + written, line.size() - written);
        if (n > 0) {
          written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
          continue;
        } else if ((n == 0 || errno == EAGAIN) && pauses < maxFullPauses) {
          ++pauses;
          std::this_thread::sleep_for(fullPause);
        } else {
          break;
        }
      }
    }
    fd.reset();
    bool whole = written == line.size();
    brokenLine = !whole && (written > prefix || (written == 0 && prefix == 1));
    return whole;
  }
};

// Complete lines read from the output file, on their way to the main loop.
// Slices are bounded (kSliceLines lines or kSliceBytes bytes, or one longer
// line) and at most kSlicesWaiting wait at a time, so a backlog of any size
// costs a few MiB and a main-loop turn hands over a bounded amount.
struct Slice {
  static constexpr std::int32_t kNotParsed = -2;  // no message handler when it was read
  static constexpr std::int32_t kNoMessage = -1;  // not a JSON object
  struct Line {
    std::uint32_t begin = 0;
    std::uint32_t size = 0;
    std::int32_t message = kNotParsed;  // else an index into `messages`
  };
  std::uint64_t start = 0;  // file offset of bytes[0]
  std::uint64_t end = 0;    // file offset after the slice, skipped lines included
  std::string bytes;
  std::vector<Line> lines;  // the lines that were not skipped
  std::vector<json> messages;
};

// What reader passes share. Passes run one at a time on the pipe's queue;
// slices are handed over on the main thread.
struct ProcessPipe::Reader {
  std::string output;
  std::atomic<std::uint64_t> read{0};     // bytes taken in from the file
  std::atomic<std::uint64_t> handled{0};  // bytes of lines handed over on the main thread
  std::atomic<bool> passQueued{false};
  std::mutex passing;  // held by the pass under way, wherever it runs
  std::atomic<bool> gone{false};   // the pipe was released
  std::atomic<bool> parse{false};  // a message handler is set: parse while reading
  // Queues a pass; set by the pipe and called only while it is not gone.
  std::function<void()> schedule;

  // Main thread only. Shared pointers, so that a handler that replaces
  // itself (or releases the pipe) is not destroyed while it runs.
  std::shared_ptr<const MessageHandler> onMessage;
  std::shared_ptr<const LineHandler> onLine;
  unsigned handlersVersion = 0;

  std::mutex mutex;  // guards the four below
  std::vector<std::string> skipping;
  int waiting = 0;       // slices posted and not yet handed over
  bool stalled = false;  // a pass stopped for them
  std::vector<std::shared_ptr<Slice>> spare;

  // The passes' own state.
  OwnedFd fd;
  std::string pending;  // read, not yet in a slice; pending[head] starts a line
  size_t head = 0;
  size_t scanned = 0;  // bytes after head known to hold no newline
  std::uint64_t pendingStart = 0;  // file offset of pending[head]
  bool discarding = false;         // in an overlong line: drop up to its newline

  void pass(const std::shared_ptr<Reader>& self) {
    std::lock_guard running(passing);
    passLocked(self);
  }

  // On the watcher's thread when the file changes: a pass at once, when
  // none runs or waits, saves the wake-up of a reading thread for the few
  // lines an event usually brings. It is bounded as every pass is (it stops
  // once kSlicesWaiting slices wait). False when a pass runs meanwhile.
  bool passNow(const std::shared_ptr<Reader>& self) {
    if (passQueued) return true;  // the waiting pass takes this change too
    std::unique_lock running(passing, std::try_to_lock);
    if (!running.owns_lock()) return false;
    passLocked(self);
    return true;
  }

  void passLocked(const std::shared_ptr<Reader>& self) {
    passQueued = false;
    std::vector<std::string> skip;
    {
      std::lock_guard lock(mutex);
      skip = skipping;
    }
    while (!gone) {
      {
        std::lock_guard lock(mutex);
        stalled = waiting >= kSlicesWaiting;
        if (stalled) return;  // the main loop queues a pass when one is handed over
      }
      auto slice = freshSlice();
      bool wantMessages = parse;
      while (!cut(*slice, skip, wantMessages)) {
        if (gone || !readMore()) {
          std::lock_guard lock(mutex);
          spare.push_back(std::move(slice));
          return;
        }
      }
      {
        std::lock_guard lock(mutex);
        ++waiting;
      }
      postToMain([self, slice = std::move(slice)] { self->deliver(slice); });
    }
  }

  std::shared_ptr<Slice> freshSlice() {
    std::shared_ptr<Slice> slice;
    {
      std::lock_guard lock(mutex);
      if (!spare.empty()) {
        slice = std::move(spare.back());
        spare.pop_back();
      }
    }
    if (!slice) return std::make_shared<Slice>();
    // Freed here rather than on the main thread.
    slice->bytes.clear();
    slice->lines.clear();
    slice->messages.clear();
    return slice;
  }

  // Appends the next chunk of the file to pending; false at its end (for now).
  bool readMore() {
    if (!fd) {
      fd.reset(::open(output.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) return false;
      pendingStart = read;
      if (::lseek(fd.get(), static_cast<off_t>(pendingStart), SEEK_SET) == static_cast<off_t>(-1)) {
        fd.reset();
        return false;
      }
    }
    if (head) {
      pending.erase(0, head);  // only an unfinished line is left to move
      head = 0;
    }
    // Only as much room as the file has new bytes (up to a chunk): growing
    // the buffer fills it, and a small append should not cost a whole chunk.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return false;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    std::uint64_t at = pendingStart + (pending.size() - head);
    if (size <= at) return false;
    size_t want = static_cast<size_t>(std::min<std::uint64_t>(size - at, kChunkSize));
    size_t had = pending.size();
    pending.resize(had + want);
    ssize_t n;
    while ((n = ::read(fd.get(), pending.data() + had, want)) < 0 && errno == EINTR) {
    }
    pending.resize(had + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    if (n <= 0) return false;
    read += static_cast<std::uint64_t>(n);
    return true;
  }

  // Moves the complete lines at the head of pending, up to a slice's
  // bounds, into the empty `slice`; false when there is none yet.
  bool cut(Slice& slice, const std::vector<std::string>& skip, bool wantMessages) {
    std::string_view skipPrefix = commonPrefix(skip);
    const char* data = pending.data() + head;
    size_t size = pending.size() - head;
    size_t at = 0;  // where the next line begins
    size_t from = scanned;
    while (slice.lines.size() < kSliceLines && at < kSliceBytes) {
      const void* found = std::memchr(data + from, '\n', size - from);
      if (!found) {
        scanned = size - at;
        break;
      }
      size_t newline = static_cast<size_t>(static_cast<const char*>(found) - data);
      std::string_view line(data + at, newline - at);
      auto begin = static_cast<std::uint32_t>(at);
      at = from = newline + 1;
      scanned = 0;
      if (discarding) {  // the tail of a line that was too long
        discarding = false;
        continue;
      }
      if (containsAny(line, skip, skipPrefix)) continue;
      Slice::Line entry{begin, static_cast<std::uint32_t>(line.size()), Slice::kNotParsed};
      if (wantMessages) entry.message = parseInto(slice, line);
      slice.lines.push_back(entry);
    }
    if (at == 0) {
      if (scanned > kMaxPartial) {
        // The line it began is lost, up to and with its newline.
        pendingStart += size;
        head = pending.size();
        scanned = 0;
        discarding = true;
      }
      return false;
    }
    slice.bytes.assign(data, at);  // the one copy of the lines
    slice.start = pendingStart;
    pendingStart += at;
    slice.end = pendingStart;
    head += at;
    return true;
  }

  static std::int32_t parseInto(Slice& slice, std::string_view line) {
    if (line.empty() || line.front() != '{') return Slice::kNoMessage;
    json parsed = json::parse(line.begin(), line.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return Slice::kNoMessage;
    slice.messages.push_back(std::move(parsed));
    return static_cast<std::int32_t>(slice.messages.size() - 1);
  }

  // On the main thread: each line goes to the handlers set at that moment
  // and counts as handled once they return; nothing goes on once the pipe
  // is released (even by a handler).
  void deliver(const std::shared_ptr<Slice>& slice) {
    unsigned version = handlersVersion;
    auto lineHandler = onLine;
    auto messageHandler = onMessage;
    auto refresh = [&] {
      if (version == handlersVersion) return;
      version = handlersVersion;
      lineHandler = onLine;
      messageHandler = onMessage;
    };
    for (Slice::Line& entry : slice->lines) {
      if (gone) return;
      std::string_view line(slice->bytes.data() + entry.begin, entry.size);
      // Counted before its handlers run: an owner that saves a snapshot in
      // them saves the line's effects, so the line must not come again.
      handled = slice->start + entry.begin + entry.size + 1;
      if (lineHandler) {
        (*lineHandler)(line);
        if (gone) return;
        refresh();
      }
      if (messageHandler) {
        if (entry.message == Slice::kNotParsed) entry.message = parseInto(*slice, line);
        if (entry.message >= 0) {
          (*messageHandler)(slice->messages[static_cast<size_t>(entry.message)]);
          if (gone) return;
          refresh();
        }
      }
    }
    handled = slice->end;
    bool resume;
    {
      std::lock_guard lock(mutex);
      --waiting;
      resume = std::exchange(stalled, false);
      spare.push_back(slice);
    }
    if (resume && !gone) schedule();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

// Reader passes and writes of every pipe run on these shared threads, each
// pipe's in order on lanes of its own. Reading and writing have separate
// pools, so a write that waits for room in a full FIFO never holds up reading.
// Neither uses the lane pool: a send may wait about 2 s on a full FIFO, and
// with many agents those waits would fill that pool to its limit and hold up
// the state files' lanes. Two fixed threads each keep the pipes' cost the
// same for any number of agents.
ThreadPool& readerPool() {
  static auto* pool = new ThreadPool(2, "pipe-read");
  return *pool;
}
ThreadPool& writerPool() {
  static auto* pool = new ThreadPool(2, "pipe-send");
  return *pool;
}

// The output files of every watched pipe: one thread for all of them with
// one inotify descriptor, for file events and each pipe's tick. It runs a
// pipe's reader pass itself when no pass of that pipe runs or waits (one
// thread wake-up less per line), and queues it on the pipe's lane otherwise.
class OutputWatcher {
 public:
  static OutputWatcher& shared() {
    static auto* watcher = new OutputWatcher();  // never destroyed: its thread runs to the end
    return *watcher;
  }

  std::uint64_t add(const std::string& path, std::chrono::milliseconds interval, std::function<void()> onChange) {
    std::lock_guard lock(mutex_);
    // Without file events (no inotify, a file not there yet) the tick alone
    // drives the reader.
    int wd = inotifyFd_ >= 0 ? ::inotify_add_watch(inotifyFd_, path.c_str(), IN_MODIFY) : -1;
    entries_.push_back({++lastId_, wd, interval, Clock::now() + interval, std::move(onChange)});
    wake();
    return lastId_;
  }

  // No call of the entry's onChange is under way or starts once this returns.
  void remove(std::uint64_t id) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.id == id; });
    if (it == entries_.end()) return;
    int wd = it->wd;
    entries_.erase(it);
    if (wd >= 0 && std::none_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.wd == wd; }))
      ::inotify_rm_watch(inotifyFd_, wd);
  }

 private:
  struct Entry {
    std::uint64_t id;
    int wd;
    std::chrono::milliseconds interval;
    Clock::time_point next;
    std::function<void()> onChange;
  };

  OutputWatcher()
      : inotifyFd_(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK)), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    std::thread thread([this] { run(); });
    pthread_setname_np(thread.native_handle(), "pipe-file");
    thread.detach();
  }

  void wake() {
    std::uint64_t one = 1;
    if (wakeFd_ >= 0 && ::write(wakeFd_, &one, sizeof one) < 0) {
      // Full counter: the watcher wakes anyway.
    }
  }

  void run() {
    // This thread wakes for a moment at each file event; a pass over a few
    // lines takes far less than 0.2 ms.
    askForSlice(200'000);
    alignas(inotify_event) char events[4096];
    std::vector<int> changed;
    for (;;) {
      int wait = -1;
      {
        std::lock_guard lock(mutex_);
        auto now = Clock::now();
        for (const Entry& e : entries_) {
          auto due = std::chrono::ceil<std::chrono::milliseconds>(std::max(e.next - now, Clock::duration::zero()));
          wait = wait < 0 ? static_cast<int>(due.count()) : std::min(wait, static_cast<int>(due.count()));
        }
        // Without a wake-up descriptor a new pipe is seen within this.
        if (wakeFd_ < 0) wait = wait < 0 ? 50 : std::min(wait, 50);
      }
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {inotifyFd_, POLLIN, 0}};
      ::poll(fds, 2, wait);  // a negative descriptor is passed over
      std::uint64_t count;
      while (wakeFd_ >= 0 && ::read(wakeFd_, &count, sizeof count) > 0) {
      }
      changed.clear();
      for (ssize_t n; inotifyFd_ >= 0 && (n = ::read(inotifyFd_, events, sizeof events)) > 0;)
        for (ssize_t at = 0; at < n;) {
          const auto* event = reinterpret_cast<const inotify_event*>(events + at);
          changed.push_back(event->wd);
          at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
      std::lock_guard lock(mutex_);
      auto now = Clock::now();
      for (Entry& e : entries_) {
        bool due = now >= e.next;
        if (due) e.next = std::max(e.next + e.interval, now);
        if (due || (e.wd >= 0 && std::find(changed.begin(), changed.end(), e.wd) != changed.end())) e.onChange();
      }
    }
  }

  std::mutex mutex_;
  std::vector<Entry> entries_;
  std::uint64_t lastId_ = 0;
  int inotifyFd_ = -1;
  int wakeFd_ = -1;
};

void queuePass(const std::shared_ptr<ProcessPipe::Reader>& reader, SerialLane& lane) {
  if (reader->passQueued.exchange(true)) return;  // one waiting pass covers every event before it
  lane.async([reader] { reader->pass(reader); });
}

}  // namespace

ProcessPipe::ProcessPipe(Saved saved, std::string name)
    : name_(std::move(name)),
      reader_(std::make_shared<Reader>()),
      // A pass or a send queued when the pipe goes still runs: each holds what it uses.
      queue_(std::make_unique<SerialLane>(readerPool(), "ai.veltrane.pipe." + name_, SerialLane::AtEnd::leaveQueued)),
      writes_(std::make_unique<SerialLane>(writerPool(), "ai.veltrane.pipe-send." + name_,
                                           SerialLane::AtEnd::leaveQueued)),
      writer_(std::make_shared<Writer>()) {
  writer_->input = saved.input;
  reader_->output = saved.output;
  reader_->read = saved.read;
  reader_->handled = saved.read;
  reader_->schedule = [weak = std::weak_ptr<Reader>(reader_), queue = queue_.get()] {
    if (auto reader = weak.lock()) queuePass(reader, *queue);
  };
  if (auto fifo = fifoIdentity(saved.input)) fifo_.emplace(fifo->device, fifo->inode);
  saved_ = std::move(saved);
}

ProcessPipe::~ProcessPipe() {
  reader_->gone = true;  // a pass under way stops at its next slice
  stopWatching();
}

void ProcessPipe::setOnMessage(MessageHandler handler) {
  VELTRANE_ASSERT_MAIN_THREAD();
  reader_->onMessage = handler ? std::make_shared<const MessageHandler>(std::move(handler)) : nullptr;
  reader_->parse = static_cast<bool>(reader_->onMessage);
  ++reader_->handlersVersion;
}

void ProcessPipe::setOnLine(LineHandler handler) {
  VELTRANE_ASSERT_MAIN_THREAD();
  reader_->onLine = handler ? std::make_shared<const LineHandler>(std::move(handler)) : nullptr;
  ++reader_->handlersVersion;
}

void ProcessPipe::setSkipping(std::vector<std::string> patterns) {
  std::lock_guard lock(reader_->mutex);
  reader_->skipping = std::move(patterns);
}

ProcessPipe::Saved ProcessPipe::saved() const {
  Saved s = saved_;
  s.read = reader_->read;
  return s;
}

ProcessPipe::Saved ProcessPipe::snapshot() const {
  Saved s = saved_;
  s.read = reader_->handled;
  return s;
}

bool ProcessPipe::processIsOurs(const Saved& saved) {
  auto fifo = fifoIdentity(saved.input);
  return fifo && standardInputIs(saved.pid, *fifo);
}

bool ProcessPipe::isOurs() const {
  if (!fifo_) return false;
  return standardInputIs(saved_.pid, FileIdentity{static_cast<dev_t>(fifo_->first), static_cast<ino_t>(fifo_->second)});
}

std::shared_ptr<ProcessPipe> ProcessPipe::start(const std::string& executable, const std::vector<std::string>& arguments,
                                            const std::string& folder,
                                              const std::map<std::string, std::string>& environment,
                                              const std::string& name, const fs::path& filesFolder) {
  fs::path stem = filesFolder / ("live-" + name + "-" + randomUUID().substr(0, 8));
  std::string input = stem.string() + ".in";
  std::string output = stem.string() + ".out";
  if (::mkfifo(input.c_str(), 0600) != 0) return nullptr;
  // Made here, empty and private, so the process only appends to it.
  if (!OwnedFd(::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600))) {
    removeQuietly(input);
    return nullptr;
  }

  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<std::string> envp;
  for (const auto& [k, v] : environment) envp.push_back(k + "=" + v);

  SpawnActions actions;
  actions.open(0, input.c_str(), O_RDWR)
      .open(1, output.c_str(), O_WRONLY | O_APPEND, 0600)
      .open(2, "/dev/null", O_WRONLY)
      .chdir(folder.c_str())
      .closeFrom(3);  // only 0, 1 and 2 reach the process
  pid_t pid = 0;
  // A session of its own: the process outlives the application and its terminal.
  int rc = spawnClean(&pid, executable, std::move(argv), std::move(envp), actions, POSIX_SPAWN_SETSID);
  if (rc != 0) {
    removeQuietly(input);
    removeQuietly(output);
    return nullptr;
  }
  ChildProcesses::reapWhenEnded(pid);  // so the ended child is not left a zombie
  return std::make_shared<ProcessPipe>(Saved{pid, input, output, 0}, name);
}

std::shared_ptr<ProcessPipe> ProcessPipe::reattach(const Saved& saved, const std::string& name) {
  struct stat st {};
  if (!processIsOurs(saved) || ::stat(saved.output.c_str(), &st) != 0) return nullptr;
  return std::make_shared<ProcessPipe>(saved, name);
}

void ProcessPipe::startWatching() {
  std::lock_guard lock(watchMutex_);
  if (watchId_) return;
  auto reader = reader_;
  SerialLane* lane = queue_.get();
  // The lane lives as long as the pipe, and the entry is removed before it goes.
  watchId_ = OutputWatcher::shared().add(reader_->output, tickInterval, [reader, lane] {
    if (!reader->passNow(reader)) queuePass(reader, *lane);
  });
  queuePass(reader_, *queue_);
}

void ProcessPipe::stopWatching() {
  std::uint64_t id;
  {
    std::lock_guard lock(watchMutex_);
    id = std::exchange(watchId_, 0);
  }
  if (id) OutputWatcher::shared().remove(id);
}

Task<bool> ProcessPipe::send(json object) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string text;
  try {
    text = object.dump();  // compact; slashes are not escaped
  } catch (const json::exception&) {
    co_return false;
  }
  auto writing = awaitCallback<bool>([lane = writes_.get(), writer = writer_, text = std::move(text),
                                     pause = fullPause, pauses = maxFullPauses](Resolver<bool> r) {
    lane->async([writer, text, pause, pauses, r] { r.resolve(writer->write(text, pause, pauses)); });
  });
  co_return co_await writing;
}

void ProcessPipe::stop() {
  Saved s = saved();
  // The FIFO is known by its identity, so the process is still known by it
  // after the file is removed.
  auto fifo = fifoIdentity(s.input);
  if (!fifo && fifo_) fifo = FileIdentity{static_cast<dev_t>(fifo_->first), static_cast<ino_t>(fifo_->second)};
  // The process leads a session and a group of its own: its children go with it.
  if (fifo) ChildProcesses::stopGroup(s.pid, killDelay, [&] { return standardInputIs(s.pid, *fifo); });
  stopWatching();
  removeQuietly(s.input);
  removeQuietly(s.output);
}

namespace {

template <class J>
void savedToJSON(J& j, const ProcessPipe::Saved& s) {
  j = J::object();
  j["pid"] = s.pid;
  j["input"] = s.input;
  j["output"] = s.output;
  j["read"] = s.read;
}

template <class J>
void savedFromJSON(const J& j, ProcessPipe::Saved& s) {
  auto field = [&](const char* key) -> const J& {
    if (!j.is_object() || !j.contains(key)) throw ProcessPipe::UnreadableSaved(std::string("missing ") + key);
    return j.at(key);
  };
  const J& pid = field("pid");
  const J& input = field("input");
  const J& output = field("output");
  const J& read = field("read");
  // A number above the 64-bit signed range is kept unsigned: read as signed
  // it would wrap round to a small negative pid.
  bool in32 = pid.is_number_unsigned() ? pid.template get<std::uint64_t>() <= INT32_MAX
                                        : pid.is_number_integer() && pid.template get<std::int64_t>() >= INT32_MIN &&
                                              pid.template get<std::int64_t>() <= INT32_MAX;
  if (!in32) throw ProcessPipe::UnreadableSaved("pid is not a 32-bit integer");
  if (!input.is_string() || !output.is_string()) throw ProcessPipe::UnreadableSaved("a pipe path is not a string");
  if (!read.is_number_unsigned() && !(read.is_number_integer() && read.template get<std::int64_t>() >= 0))
    throw ProcessPipe::UnreadableSaved("read is not a byte count");
  s = {pid.template get<std::int32_t>(), input.template get<std::string>(), output.template get<std::string>(),
       read.template get<std::uint64_t>()};
}

}  // namespace

void to_json(json& j, const ProcessPipe::Saved& saved) { savedToJSON(j, saved); }
void to_json(nlohmann::ordered_json& j, const ProcessPipe::Saved& saved) { savedToJSON(j, saved); }
void from_json(const json& j, ProcessPipe::Saved& saved) { savedFromJSON(j, saved); }
void from_json(const nlohmann::ordered_json& j, ProcessPipe::Saved& saved) { savedFromJSON(j, saved); }

}  // namespace veltrane
