/*
 * Builds a throw-away home folder and points HOME, the XDG data, config and cache variables and
 * TMPDIR into it. The old values are restored and the folder deleted on destruction. writeTextFile
 * writes fixture files with their folders and mode.
 */
#include "support/temp_home.h"

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace veltrane::testing {
namespace {
const char* kVariables[] = {"HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME", "TMPDIR"};
}

TempHome::TempHome() {
  std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-XXXXXX").string();
  // mkdtemp replaces "XXXXXX" inside the string's own buffer, so `pattern` then names the folder
  // it created.
  if (!mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary home");
  path_ = pattern;
  for (const char* name : kVariables) {
    const char* value = std::getenv(name);
    // Variables that were unset are saved as nullopt, so the destructor unsets them rather than
    // setting them to an empty value.
    saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  std::filesystem::create_directories(path_ / "tmp");
  setenv("HOME", path_.c_str(), 1);
  setenv("XDG_DATA_HOME", dataHome().c_str(), 1);
  setenv("XDG_CONFIG_HOME", configHome().c_str(), 1);
  setenv("XDG_CACHE_HOME", (path_ / ".cache").c_str(), 1);
  setenv("TMPDIR", (path_ / "tmp").c_str(), 1);
}

TempHome::~TempHome() {
  for (const auto& [name, value] : saved_) {
    if (value)
      setenv(name.c_str(), value->c_str(), 1);
    else
      unsetenv(name.c_str());
  }
  std::error_code ec;
  // Uses the error_code overload so a failed removal cannot throw out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

void writeTextFile(const std::filesystem::path& path, const std::string& text, unsigned mode) {
  std::filesystem::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
  }
  // Runs after the stream has closed and flushed; failures of the write or the chmod are not
  // reported.
  chmod(path.c_str(), mode);
}

}  // namespace veltrane::testing
