#include "agents/tools/agent_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string_view>
#include <thread>

#include "agents/state/agent_records.h"
#include "agents/state/agents_state.h"
#include "agents/tools/agent_process.h"
#include "agents/tools/clean_spawn.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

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
struct AgentPipe::Writer {
  std::string input;
  // A send that failed after part of its line leaves the agent a fragment;
  // the next send first ends that line so its own message is not glued on.
  bool brokenLine = false;

  bool write(const std::string& text, std::chrono::milliseconds fullPause, int maxFullPauses) {
    size_t prefix = brokenLine ? 1 : 0;
    std::string line;
    line.reserve(text.size() + 2);
    if (prefix) line += '\n';
    line += text;
    line += '\n';
    int fd = ::open(input.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return false;  // no reader any more: the agent has exited
    size_t written = 0;
    int pauses = 0;
    {
      SigpipeGuard guard;
      while (written < line.size()) {
        ssize_t n = ::write(fd, line.data() + written, line.size() - written);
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
    ::close(fd);
    bool whole = written == line.size();
    brokenLine = !whole && (written > prefix || (written == 0 && prefix == 1));
    return whole;
  }
};

// What reader passes share. Passes run only on the pipe's queue; `mutex`
// keeps `read` and `partial` consistent for a snapshot from another thread.
struct AgentPipe::Reader {
  std::string output;
  mutable std::mutex mutex;
  std::uint64_t read = 0;
  std::string partial;
  MessageHandler onMessage;
  LineHandler onLine;
  std::vector<std::string> skipping;
  bool reading = false;
  std::atomic<bool> passQueued{false};
  std::atomic<bool> gone{false};  // the pipe was released
  std::unique_ptr<char[]> buffer;

  struct Taken {
    std::string line;
    std::optional<json> message;
  };

  // One line, complete and without its newline: kept unless skipped, and
  // parsed when it is a JSON object and messages are wanted.
  static void take(std::string_view line, const std::vector<std::string>& skipping, bool lines, bool parse,
                   std::vector<Taken>& taken) {
    for (const auto& pattern : skipping)
      if (!pattern.empty() && line.find(pattern) != std::string_view::npos) return;
    std::optional<json> message;
    if (parse && !line.empty() && line.front() == '{') {
      json parsed = json::parse(line.begin(), line.end(), nullptr, false);
      if (!parsed.is_discarded() && parsed.is_object()) message = std::move(parsed);
    }
    if (!lines && !message) return;
    taken.push_back({lines ? std::string(line) : std::string(), std::move(message)});
  }

  void pass(const std::shared_ptr<Reader>& self) {
    passQueued = false;
    if (gone || reading) return;
    int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    reading = true;
    bool parse, wantLines;
    std::vector<std::string> skip;
    std::uint64_t offset;
    {
      std::lock_guard lock(mutex);
      // Without a handler lines are only counted.
      parse = static_cast<bool>(onMessage);
      wantLines = static_cast<bool>(onLine);
      skip = skipping;
      offset = read;
    }
    if (::lseek(fd, static_cast<off_t>(offset), SEEK_SET) == static_cast<off_t>(-1)) {
      reading = false;
      ::close(fd);
      return;
    }
    if (!buffer) buffer = std::make_unique<char[]>(kChunkSize);
    std::vector<Taken> messages;
    std::vector<std::string_view> lines;  // the chunk's complete lines
    std::string joined;                   // the one that began in an earlier chunk
    while (!gone) {
      ssize_t n = ::read(fd, buffer.get(), kChunkSize);
      if (n <= 0) break;  // the end, or an error that ends this pass
      const char* chunk = buffer.get();
      size_t size = static_cast<size_t>(n);
      lines.clear();
      {
        std::lock_guard lock(mutex);
        read += size;
        size_t start = 0;
        while (const void* found = std::memchr(chunk + start, '\n', size - start)) {
          size_t end = static_cast<size_t>(static_cast<const char*>(found) - chunk);
          if (partial.empty()) {
            lines.emplace_back(chunk + start, end - start);
          } else {
            partial.append(chunk + start, end - start);
            joined = std::move(partial);
            partial.clear();
            lines.emplace_back(joined);
          }
          start = end + 1;
        }
        partial.append(chunk + start, size - start);
        if (partial.size() > kMaxPartial) {
          // The line it began is lost; its tail becomes a line of its own.
          partial.clear();
          partial.shrink_to_fit();
        }
      }
      // Parsed outside the lock: a snapshot or a new handler never waits on it.
      if (parse || wantLines)
        for (std::string_view line : lines) take(line, skip, wantLines, parse, messages);
    }
    if (!messages.empty() && !gone)
      postToMain([self, messages = std::move(messages)] { self->deliver(messages); });
    reading = false;
    ::close(fd);
  }

  // On the main thread: each message goes to the handler set at that moment,
  // and none once the pipe is released (even by the handler itself).
  void deliver(const std::vector<Taken>& messages) {
    for (const auto& taken : messages) {
      if (gone) return;
      LineHandler lineHandler;
      {
        std::lock_guard lock(mutex);
        lineHandler = onLine;
      }
      if (lineHandler) lineHandler(taken.line);
      if (gone || !taken.message) continue;
      MessageHandler handler;
      {
        std::lock_guard lock(mutex);
        handler = onMessage;
      }
      if (handler) handler(*taken.message);
    }
  }
};

// Output file events (inotify) and the tick, on a small thread of their
// own; both only queue a reader pass on the pipe's queue.
struct AgentPipe::Watcher {
  int inotifyFd = -1;
  int wakeFd = -1;  // wakes the thread to stop at once
  // Also looked at every round, so the thread ends within one tick even
  // when no wake-up descriptor could be made.
  std::atomic<bool> stopping{false};
  std::thread thread;

  ~Watcher() {
    if (thread.joinable()) {
      stopping = true;
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(wakeFd, &one, sizeof one);
      thread.join();
    }
    if (inotifyFd >= 0) ::close(inotifyFd);
    if (wakeFd >= 0) ::close(wakeFd);
  }
};

namespace {

void queuePass(const std::shared_ptr<AgentPipe::Reader>& reader, SerialQueue& queue) {
  if (reader->passQueued.exchange(true)) return;  // one waiting pass covers every event before it
  queue.async([reader] { reader->pass(reader); });
}

}  // namespace

AgentPipe::AgentPipe(Saved saved, std::string name)
    : name_(std::move(name)),
      reader_(std::make_shared<Reader>()),
      queue_(std::make_unique<SerialQueue>("ai.veltrane.agent-pipe." + name_)),
      writer_(std::make_shared<Writer>()) {
  writer_->input = saved.input;
  reader_->output = saved.output;
  reader_->read = saved.read;
  if (auto fifo = fifoIdentity(saved.input)) fifo_.emplace(fifo->device, fifo->inode);
  saved_ = std::move(saved);
}

AgentPipe::~AgentPipe() {
  reader_->gone = true;
  stopWatching();
  if (queue_->isCurrent()) {
    // Released from a job on its own queue: let another thread wait for
    // that job to return before the queue's thread is joined.
    std::thread([queue = std::move(queue_)] {}).detach();
  }
}

void AgentPipe::setOnMessage(MessageHandler handler) {
  std::lock_guard lock(reader_->mutex);
  reader_->onMessage = std::move(handler);
}

void AgentPipe::setOnLine(LineHandler handler) {
  std::lock_guard lock(reader_->mutex);
  reader_->onLine = std::move(handler);
}

void AgentPipe::setSkipping(std::vector<std::string> patterns) {
  std::lock_guard lock(reader_->mutex);
  reader_->skipping = std::move(patterns);
}

AgentPipe::Saved AgentPipe::saved() const {
  std::lock_guard lock(reader_->mutex);
  Saved s = saved_;
  s.read = reader_->read;
  return s;
}

AgentPipe::Saved AgentPipe::snapshot() const {
  std::lock_guard lock(reader_->mutex);
  Saved s = saved_;
  s.read = reader_->read - reader_->partial.size();
  return s;
}

bool AgentPipe::processIsOurs(const Saved& saved) {
  auto fifo = fifoIdentity(saved.input);
  return fifo && standardInputIs(saved.pid, *fifo);
}

std::shared_ptr<AgentPipe> AgentPipe::start(const std::string& executable, const std::vector<std::string>& arguments,
                                            const std::string& folder,
                                            const std::map<std::string, std::string>& environment,
                                            const std::string& name) {
  fs::path stem = AgentsState::logsFolder() / ("live-" + name + "-" + randomUUID().substr(0, 8));
  std::string input = stem.string() + ".in";
  std::string output = stem.string() + ".out";
  if (::mkfifo(input.c_str(), 0600) != 0) return nullptr;
  int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    removeQuietly(input);
    return nullptr;
  }
  ::close(out);

  std::vector<std::string> argv{executable};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  auto env = AgentProcess::cleanEnvironment(fs::path(executable).parent_path().string());
  for (const auto& [k, v] : environment) env[k] = v;
  std::vector<std::string> envp;
  for (const auto& [k, v] : env) envp.push_back(k + "=" + v);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, input.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_APPEND, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);  // only 0, 1 and 2 reach the agent
  pid_t pid = 0;
  // A session of its own: the agent outlives the application and its terminal.
  int rc = spawnClean(&pid, executable, std::move(argv), std::move(envp), &actions, POSIX_SPAWN_SETSID);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    removeQuietly(input);
    removeQuietly(output);
    return nullptr;
  }
  // Only collects the exit status, so the ended child is not left a zombie.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return std::make_shared<AgentPipe>(Saved{pid, input, output, 0}, name);
}

std::shared_ptr<AgentPipe> AgentPipe::reattach(const Saved& saved, const std::string& name) {
  struct stat st {};
  if (!processIsOurs(saved) || ::stat(saved.output.c_str(), &st) != 0) return nullptr;
  return std::make_shared<AgentPipe>(saved, name);
}

void AgentPipe::startWatching() {
  std::lock_guard lock(watchMutex_);
  if (watcher_) return;
  watcher_ = std::make_unique<Watcher>();
  Watcher& w = *watcher_;
  w.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  w.inotifyFd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (w.inotifyFd >= 0 && ::inotify_add_watch(w.inotifyFd, reader_->output.c_str(), IN_MODIFY) < 0) {
    ::close(w.inotifyFd);  // no file events: the tick alone drives the reader
    w.inotifyFd = -1;
  }
  SerialQueue* queue = queue_.get();
  auto reader = reader_;
  auto interval = tickInterval;
  w.thread = std::thread([reader, queue, interval, inotifyFd = w.inotifyFd, wakeFd = w.wakeFd, &stopping = w.stopping] {
    auto next = std::chrono::steady_clock::now() + interval;
    char events[4096];
    while (!stopping) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now());
      pollfd fds[2] = {{wakeFd, POLLIN, 0}, {inotifyFd, POLLIN, 0}};
      int ready = ::poll(fds, inotifyFd >= 0 ? 2 : 1, static_cast<int>(std::max<long long>(wait.count(), 0)));
      if (ready < 0 && errno != EINTR) return;
      if (fds[0].revents || stopping) return;
      if (inotifyFd >= 0 && (fds[1].revents & POLLIN)) {
        while (::read(inotifyFd, events, sizeof events) > 0) {
        }
        queuePass(reader, *queue);
      }
      if (std::chrono::steady_clock::now() >= next) {
        next += interval;
        queuePass(reader, *queue);
      }
    }
  });
  queuePass(reader_, *queue_);
}

void AgentPipe::stopWatching() {
  std::unique_ptr<Watcher> watcher;
  {
    std::lock_guard lock(watchMutex_);
    watcher = std::move(watcher_);
  }
}

Task<bool> AgentPipe::send(json object) {
  VELTRANE_ASSERT_MAIN_THREAD();
  std::string text;
  try {
    text = object.dump();  // compact; slashes are not escaped
  } catch (const json::exception&) {
    co_return false;
  }
  auto writing = runOn(*queue_, [writer = writer_, text = std::move(text), pause = fullPause, pauses = maxFullPauses] {
    return writer->write(text, pause, pauses);
  });
  co_return co_await writing;
}

void AgentPipe::stop() {
  Saved s = saved();
  // The FIFO is known by its identity, so the check 5 s later (after the
  // file is removed) still knows the process by it.
  auto fifo = fifoIdentity(s.input);
  if (!fifo && fifo_) fifo = FileIdentity{static_cast<dev_t>(fifo_->first), static_cast<ino_t>(fifo_->second)};
  if (fifo && standardInputIs(s.pid, *fifo)) {
    ::kill(s.pid, SIGTERM);
    std::thread([pid = s.pid, fifo = *fifo, delay = killDelay] {
      std::this_thread::sleep_for(delay);
      if (standardInputIs(pid, fifo)) ::kill(pid, SIGKILL);
    }).detach();
  }
  stopWatching();
  removeQuietly(s.input);
  removeQuietly(s.output);
}

namespace {

template <class J>
void savedToJSON(J& j, const AgentPipe::Saved& s) {
  j = J::object();
  j["pid"] = s.pid;
  j["input"] = s.input;
  j["output"] = s.output;
  j["read"] = s.read;
}

template <class J>
void savedFromJSON(const J& j, AgentPipe::Saved& s) {
  auto field = [&](const char* key) -> const J& {
    if (!j.is_object() || !j.contains(key)) throw UnreadableRecord(std::string("missing ") + key);
    return j.at(key);
  };
  const J& pid = field("pid");
  const J& input = field("input");
  const J& output = field("output");
  const J& read = field("read");
  if (!pid.is_number_integer() || pid.template get<std::int64_t>() < INT32_MIN ||
      pid.template get<std::int64_t>() > INT32_MAX)
    throw UnreadableRecord("pid is not a 32-bit integer");
  if (!input.is_string() || !output.is_string()) throw UnreadableRecord("a pipe path is not a string");
  if (!read.is_number_unsigned() && !(read.is_number_integer() && read.template get<std::int64_t>() >= 0))
    throw UnreadableRecord("read is not a byte count");
  s = {pid.template get<std::int32_t>(), input.template get<std::string>(), output.template get<std::string>(),
       read.template get<std::uint64_t>()};
}

}  // namespace

void to_json(json& j, const AgentPipe::Saved& saved) { savedToJSON(j, saved); }
void to_json(nlohmann::ordered_json& j, const AgentPipe::Saved& saved) { savedToJSON(j, saved); }
void from_json(const json& j, AgentPipe::Saved& saved) { savedFromJSON(j, saved); }
void from_json(const nlohmann::ordered_json& j, AgentPipe::Saved& saved) { savedFromJSON(j, saved); }

}  // namespace veltrane
