#include "runtime/child_processes.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/owned_fd.h"
#include "runtime/main_loop.h"

namespace veltrane::ChildProcesses {
namespace {

using Clock = std::chrono::steady_clock;
// How often processes are looked at where no descriptor says they ended
// (no pidfd, or a group whose leader has gone before the rest).
constexpr std::chrono::milliseconds kPollInterval{50};

int openPidfd(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int signalProcess(pid_t pid, int pidfd, int signal) {
  if (pidfd >= 0 && syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0) return 0;
  return ::kill(pid, signal);
}

struct Entry {
  pid_t pid = 0;
  OwnedFd pidfd;
  bool reap = false;      // our child: its status is collected
  bool stopping = false;  // SIGKILL to the group is due at killAt
  bool group = false;     // pid leads its group: signals go to the group
  bool leaderEnded = false;
  Clock::time_point killAt;

  bool leaderHasEnded() {
    if (leaderEnded) return true;
    if (reap) {
      int status = 0;
      pid_t done = ::waitpid(pid, &status, WNOHANG);
      return done == pid || (done < 0 && errno == ECHILD);
    }
    if (pidfd) {
      pollfd p{pidfd.get(), POLLIN, 0};
      return ::poll(&p, 1, 0) > 0;
    }
    return ::kill(pid, 0) < 0 && errno == ESRCH;
  }
  // Nothing of it left to stop: the leader has ended, and so has the rest
  // of its group (a group's id is not given out again while any of it runs).
  bool gone() const { return leaderEnded && (!group || ::kill(-pid, 0) < 0); }
  void kill() {
    if (group) ::kill(-pid, SIGKILL);
    if (!leaderEnded) signalProcess(pid, pidfd.get(), SIGKILL);
  }
};

class Watcher {
 public:
  Watcher() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), "child-stops");
    thread_.detach();  // lives as long as the program
  }

  void add(Entry entry) {
    {
      std::lock_guard lock(mutex_);
      entries_.push_back(std::move(entry));
    }
    wake();
  }

  bool finish(std::chrono::milliseconds deadline) {
    auto until = Clock::now() + deadline;
    std::unique_lock lock(mutex_);
    quitting_ = true;
    for (Entry& e : entries_)
      if (e.stopping) e.killAt = std::min(e.killAt, until);
    wake();
    // The SIGKILLs go out at `until`; a killed process ends at once, so a
    // second is plenty to see it go and still bounds the wait.
    changed_.wait_until(lock, until + std::chrono::seconds(1), [this] { return stoppingCount() == 0; });
    return stoppingCount() == 0 && killedAtQuit_ == 0;
  }

  int pending() {
    std::lock_guard lock(mutex_);
    return stoppingCount();
  }

 private:
  int stoppingCount() const {
    return static_cast<int>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.stopping; }));
  }

  void wake() {
    std::uint64_t one = 1;
    if (!wakeFd_ || ::write(wakeFd_.get(), &one, sizeof one) < 0) {
      // Without a wake-up descriptor the watcher still looks every round.
    }
  }

  void run() {
    std::unique_lock lock(mutex_);
    for (;;) {
      auto now = Clock::now();
      std::chrono::milliseconds wait{-1};
      std::vector<pollfd> fds;
      fds.push_back({wakeFd_.get(), POLLIN, 0});
      for (Entry& e : entries_) {
        bool watchable = e.pidfd && !e.leaderEnded;
        if (watchable) fds.push_back({e.pidfd.get(), POLLIN, 0});
        std::chrono::milliseconds next{-1};
        if (!watchable || !wakeFd_) next = kPollInterval;
        if (e.stopping) {
          auto due = std::chrono::ceil<std::chrono::milliseconds>(std::max(e.killAt - now, Clock::duration::zero()));
          next = next.count() < 0 ? due : std::min(next, due);
        }
        if (next.count() >= 0) wait = wait.count() < 0 ? next : std::min(wait, next);
      }
      if (!wakeFd_) wait = wait.count() < 0 ? kPollInterval : std::min(wait, kPollInterval);
      lock.unlock();
      ::poll(fds.data(), fds.size(), static_cast<int>(wait.count()));
      std::uint64_t count;
      while (wakeFd_ && ::read(wakeFd_.get(), &count, sizeof count) > 0) {
      }
      lock.lock();
      look();
      changed_.notify_all();
    }
  }

  void look() {
    auto now = Clock::now();
    for (auto it = entries_.begin(); it != entries_.end();) {
      Entry& e = *it;
      if (!e.leaderEnded && e.leaderHasEnded()) {
        e.leaderEnded = true;
        e.pidfd.reset();
      }
      if (e.stopping && e.gone()) e.stopping = false;
      if (e.stopping && now >= e.killAt) {
        e.kill();
        e.stopping = false;
        if (quitting_) ++killedAtQuit_;
      }
      bool done = !e.stopping && (e.leaderEnded || !e.reap);
      if (done) {
        it = entries_.erase(it);
      } else {
        ++it;
      }
    }
  }

  std::mutex mutex_;
  bool quitting_ = false;
  int killedAtQuit_ = 0;
  std::condition_variable changed_;
  std::vector<Entry> entries_;
  OwnedFd wakeFd_;
  std::thread thread_;
};

Watcher& watcher() {
  static auto* w = new Watcher();  // never destroyed: its thread may still run at exit
  return *w;
}

}  // namespace

void reapWhenEnded(pid_t pid) {
  if (pid <= 0) return;
  Entry e;
  e.pid = pid;
  e.pidfd.reset(openPidfd(pid));
  e.reap = true;
  watcher().add(std::move(e));
}

bool stopGroup(pid_t leader, std::chrono::milliseconds grace, const std::function<bool()>& isOurs) {
  if (leader <= 0) return false;  // never 0 or -1: those mean whole groups
  Entry e;
  e.pid = leader;
  // Pinned first, asked second: a process that passes the question after
  // the descriptor was opened is the one the descriptor holds.
  e.pidfd.reset(openPidfd(leader));
  if (isOurs && !isOurs()) return false;
  e.group = ::getpgid(leader) == leader;
  int rc = e.group ? ::kill(-leader, SIGTERM) : signalProcess(leader, e.pidfd.get(), SIGTERM);
  if (rc != 0) return false;
  int status = 0;
  pid_t child = ::waitpid(leader, &status, WNOHANG);
  e.reap = child == 0;  // ours and still running (or a zombie just collected)
  e.stopping = true;
  e.killAt = Clock::now() + grace;
  watcher().add(std::move(e));
  return true;
}

Waited waitForExit(pid_t pid, std::chrono::milliseconds limit, int* status) {
  VELTRANE_ASSERT_MAY_BLOCK();
  OwnedFd pidfd(openPidfd(pid));
  auto deadline = Clock::now() + limit;
  Waited outcome = Waited::ended;
  for (;;) {
    pid_t done = ::waitpid(pid, status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      outcome = Waited::lost;
      break;
    }
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      outcome = Waited::timedOut;
      break;
    }
    // The descriptor becomes readable when the process ends; without one,
    // look again shortly.
    pollfd p{pidfd.get(), POLLIN, 0};
    if (pidfd)
      ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), INT32_MAX)));
    else
      std::this_thread::sleep_for(std::min(left, kPollInterval));
  }
  return outcome;
}

bool finishPendingStopsBeforeQuit(std::chrono::milliseconds deadline) {
  VELTRANE_ASSERT_MAY_BLOCK();
  return watcher().finish(deadline);
}

int pendingStops() { return watcher().pending(); }

}  // namespace veltrane::ChildProcesses
