#include "runtime/xdg_folders.h"

#include <cstdlib>

namespace veltrane {

std::filesystem::path homeOrRoot() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

std::filesystem::path xdgBaseFolder(XdgBase which, const std::filesystem::path& home) {
  const char* variable = "XDG_DATA_HOME";
  std::filesystem::path fallback = home / ".local" / "share";
  switch (which) {
    case XdgBase::Data:
      break;
    case XdgBase::Config:
      variable = "XDG_CONFIG_HOME";
      fallback = home / ".config";
      break;
    case XdgBase::Cache:
      variable = "XDG_CACHE_HOME";
      fallback = home / ".cache";
      break;
  }
  const char* value = std::getenv(variable);
  if (value && *value == '/') return value;
  return fallback;
}

}  // namespace veltrane
