#pragma once

#include <filesystem>
#include <mutex>

typedef struct _GKeyFile GKeyFile;

#include "platform/defaults.h"

namespace veltrane::platform::linux_gtk {

// The defaults database as a key file ("defaults.ini" in the application's
// configuration folder), read once and written whole, atomically, on change.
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

 private:
  void save();
  std::filesystem::path file_;
  mutable std::mutex mutex_;
  GKeyFile* keys_;
};

}  // namespace veltrane::platform::linux_gtk
