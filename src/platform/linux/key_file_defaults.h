#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

typedef struct _GKeyFile GKeyFile;

#include "platform/defaults.h"
#include "runtime/serial_queue.h"

namespace veltrane::platform::linux_gtk {

// The defaults database as a key file ("defaults.ini" in the application's
// configuration folder), read once and written whole, atomically, after a
// change. The writes happen on a queue of their own, never on the caller's
// thread: a burst of changes (a window being dragged) makes one write of the
// latest values, and writes land in the order of the changes.
class KeyFileDefaults final : public Defaults {
 public:
  explicit KeyFileDefaults(std::filesystem::path file);
  // $XDG_CONFIG_HOME/Veltrane/defaults.ini
  static std::filesystem::path standardFile();
  ~KeyFileDefaults() override;

  std::optional<std::string> string(const std::string& key) const override;
  void setString(const std::string& key, const std::string& value) override;
  std::optional<bool> boolean(const std::string& key) const override;
  void setBool(const std::string& key, bool value) override;
  void remove(const std::string& key) override;

  // Waits until every change so far is on disk (quit, tests).
  void flush();
  // The same for at most `limit` (the quit's wait); whether all is on disk.
  bool flush(std::chrono::milliseconds limit);

 private:
  // The values and the file, shared with the queued write, which may run
  // after the defaults have gone (the queue's end waits only so long).
  struct Keys;
  void save();  // with the keys' mutex held
  static void write(Keys& keys);
  std::shared_ptr<Keys> keys_;
  SerialLane queue_{"ai.veltrane.defaults"};
};

}  // namespace veltrane::platform::linux_gtk
