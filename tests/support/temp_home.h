#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>

namespace veltrane::testing {

// A throw-away home for one test: HOME and the XDG folders point into a new
// temporary folder, restored and removed afterwards.
class TempHome {
 public:
  TempHome();
  ~TempHome();
  TempHome(const TempHome&) = delete;
  TempHome& operator=(const TempHome&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path dataHome() const { return path_ / ".local" / "share"; }
  std::filesystem::path configHome() const { return path_ / ".config"; }

 private:
  std::filesystem::path path_;
  std::map<std::string, std::optional<std::string>> saved_;
};

// Writes a file (making its folders) with the given mode; for fixtures.
void writeTextFile(const std::filesystem::path& path, const std::string& text, unsigned mode = 0644);

}  // namespace veltrane::testing
