/*
 * Maps an application folder's fixed layout to paths, reads and writes its "[Application]" key
 * file through GLib, finds the folder the running program sits in, and orders build numbers.
 * readAppFolderInfo and appFolderInfoText use the same group and key names, so text written by one
 * reads back with the other. appFolderOf accepts a folder only when its info file exists, which
 * tells an installed copy from a build tree.
 */
#include "update/app_folder.h"

#include <glib.h>

#include <cctype>

namespace veltrane {

std::filesystem::path appFolderExecutable(const std::filesystem::path& root) { return root / "bin" / "veltrane"; }

std::filesystem::path appFolderInfoFile(const std::filesystem::path& root) {
  return root / "share" / "veltrane" / "app-info.ini";
}

// Gives none only when the file cannot be loaded; a loaded file without the keys still gives info
// with version "0", an empty short version and no identifier.
std::optional<AppFolderInfo> readAppFolderInfo(const std::filesystem::path& root) {
  g_autoptr(GKeyFile) keys = g_key_file_new();
  std::optional<AppFolderInfo> info;
  if (g_key_file_load_from_file(keys, appFolderInfoFile(root).c_str(), G_KEY_FILE_NONE, nullptr)) {
    info.emplace();
    auto read = [&](const char* key) -> std::optional<std::string> {
      g_autofree char* value = g_key_file_get_string(keys, "Application", key, nullptr);
      if (!value) return std::nullopt;
      std::string text = value;
      return text;
    };
    info->identifier = read("Identifier");
    info->version = read("Version").value_or("0");
    info->shortVersion = read("ShortVersion").value_or("");
  }
  return info;
}

std::string appFolderInfoText(const AppFolderInfo& info) {
  std::string text = "[Application]\n";
  if (info.identifier) text += "Identifier=" + *info.identifier + "\n";
  text += "Version=" + info.version + "\nShortVersion=" + info.shortVersion + "\n";
  return text;
}

const std::filesystem::path& runningExecutable() {
  // Filled once, on first call, so later calls return that path even after the folder moves; it
  // stays empty when the link cannot be read, which appFolderOf rejects.
  static const std::filesystem::path path = [] {
    std::error_code ec;
    auto target = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : target;
  }();
  return path;
}

std::optional<std::filesystem::path> appFolderOf(const std::filesystem::path& executable) {
  // Example: "/opt/Veltrane/bin/veltrane" has parent "bin", giving root "/opt/Veltrane";
  // "/opt/Veltrane/veltrane" gives none.
  if (executable.empty() || executable.parent_path().filename() != "bin") return std::nullopt;
  auto root = executable.parent_path().parent_path();
  std::error_code ec;
  if (!std::filesystem::is_regular_file(appFolderInfoFile(root), ec)) return std::nullopt;
  return root;
}

bool isSystemPackagePath(const std::filesystem::path& path) {
  // Normalizing folds "..", so "/opt/../usr/lib" counts, while "/usrlocal" does not because the
  // prefix needs the slash.
  auto text = path.lexically_normal().string();
  return text == "/usr" || text.starts_with("/usr/");
}

// Walks both strings together: runs of digits compare as numbers, any other character as an
// unsigned byte. Example "1.10" against "1.9": "1" and "." match, then run "10" is longer than
// "9", so the result is 1.
int compareVersions(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
      size_t ei = i, ej = j;
      while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
      while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
      // Leading zeros do not count; then the longer run of digits is larger.
      size_t si = i, sj = j;
      while (si + 1 < ei && a[si] == '0') ++si;
      while (sj + 1 < ej && b[sj] == '0') ++sj;
      // Example: "007" against "12" skips to "7", length 1 against 2, so -1; a run of only zeros
      // keeps its last zero.
      if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
      int c = a.compare(si, ei - si, b, sj, ej - sj);
      if (c != 0) return c < 0 ? -1 : 1;
      i = ei;
      j = ej;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i == a.size() && j == b.size()) return 0;
  // When one string runs out first it is smaller: "1.2" comes before "1.2.1".
  return i == a.size() ? -1 : 1;
}

}  // namespace veltrane
