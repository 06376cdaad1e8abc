#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltrane::testing {

// The system log as this process writes it, for the log lines a test
// expects. Once installed, the log goes here instead of the journal (each
// test runs in a process of its own). GLib's own threads (the resolver, the
// HTTP library's) and our lanes log too, so the lines are only ever touched
// under one lock: readers get a copy.
// Never destroyed: a thread may still log while the process exits.
namespace captured_log_detail {
inline std::mutex& lock() {
  static auto* mutex = new std::mutex;
  return *mutex;
}
inline std::vector<std::string>& lines() {
  static auto* captured = new std::vector<std::string>;
  return *captured;
}
}  // namespace captured_log_detail

// The lines logged since the capture began or was last cleared.
inline std::vector<std::string> capturedLog() {
  std::lock_guard guard(captured_log_detail::lock());
  return captured_log_detail::lines();
}
// The lines logged so far, which the log then forgets.
inline std::vector<std::string> takeCapturedLog() {
  std::lock_guard guard(captured_log_detail::lock());
  return std::exchange(captured_log_detail::lines(), {});
}
inline void clearCapturedLog() { (void)takeCapturedLog(); }

inline void captureLog() {
  static std::once_flag installed;
  std::call_once(installed, [] {
    g_log_set_writer_func(
        [](GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
          for (gsize i = 0; i < count; ++i)
            if (std::string(fields[i].key) == "MESSAGE") {
              std::string line(static_cast<const char*>(fields[i].value));
              std::lock_guard guard(captured_log_detail::lock());
              captured_log_detail::lines().push_back(std::move(line));
            }
          return G_LOG_WRITER_HANDLED;
        },
        nullptr, nullptr);
  });
}

}  // namespace veltrane::testing
