#pragma once

#include "support/proc_file.h"

#include <dirent.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrane::testing {

// Watches the argument lists of every process on the machine, every
// millisecond while it lives, for any of `secrets` (random per test, so a
// hit is one of ours). What `ps` shows to every local user must never hold
// a secret.
class ArgumentWatch {
 public:
  explicit ArgumentWatch(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
    thread_ = std::thread([this] {
      while (!stop_) {
        scan();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  ~ArgumentWatch() { finish(); }

  // The argument lists seen with a secret in them (NUL bytes as spaces).
  std::vector<std::string> finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return hits_;
  }

 private:
  void scan() {
    DIR* proc = opendir("/proc");
    if (!proc) return;
    while (dirent* entry = readdir(proc)) {
      if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
      std::string arguments = readProcFile(std::string("/proc/") + entry->d_name + "/cmdline");
      for (char& c : arguments)
        if (c == '\0') c = ' ';
      for (const auto& secret : secrets_)
        if (arguments.find(secret) != std::string::npos) {
          std::lock_guard lock(mutex_);
          hits_.push_back(arguments);
        }
    }
    closedir(proc);
  }

  std::vector<std::string> secrets_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::string> hits_;
  std::thread thread_;
};

}  // namespace veltrane::testing
