/*
 * Reads HOME and the XDG base variables from the environment at each call, and turns them into
 * folders or into paths as a person reads them.
 */
#include "runtime/xdg_folders.h"

#include <cstdlib>

namespace veltrane {

std::filesystem::path homeOrRoot() {
  const char* home = std::getenv("HOME");
  return home && *home ? home : "/";
}

std::string withHomeAsTilde(const std::string& path) {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return path;
  std::string h = home;
  while (h.size() > 1 && h.back() == '/') h.pop_back();
  if (path == h) return "~";
  // Inside it only: the home folder's name must end where a "/" follows.
  if (path.size() > h.size() && path.compare(0, h.size(), h) == 0 && path[h.size()] == '/')
    return "~" + path.substr(h.size());
  return path;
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
  // Only a value that begins with "/" counts; an empty or relative value falls back.
  if (value && *value == '/') return value;
  return fallback;
}

}  // namespace veltrane
