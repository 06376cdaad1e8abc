#pragma once

#include <glib.h>

#include <mutex>
#include <string>
#include <vector>

namespace veltrane::testing {

// The system log as this process writes it, for the log lines a test
// expects. Once installed, the log goes here instead of the journal (each
// test runs in a process of its own).
inline std::vector<std::string>& capturedLog() {
  // Never destroyed: GLib's own threads may still log while the process exits.
  static auto* lines = new std::vector<std::string>();
  return *lines;
}
inline void captureLog() {
  static bool installed = false;
  if (installed) return;
  installed = true;
  g_log_set_writer_func(
      [](GLogLevelFlags, const GLogField* fields, gsize count, gpointer) {
        // GLib's own threads (the resolver, the HTTP library's) log too.
        static std::mutex writing;
        std::lock_guard lock(writing);
        for (gsize i = 0; i < count; ++i)
          if (std::string(fields[i].key) == "MESSAGE") capturedLog().emplace_back(static_cast<const char*>(fields[i].value));
        return G_LOG_WRITER_HANDLED;
      },
      nullptr, nullptr);
}

}  // namespace veltrane::testing
