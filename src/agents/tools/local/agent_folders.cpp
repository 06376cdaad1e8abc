/*
 * Proposes working folders from what the agents have recorded. claudeFolders reads the "projects"
 * object of ~/.claude.json, keeps trusted folders that exist and are not excluded, and orders them
 * by the modification time of each project's last session transcript. codexFolders walks
 * ~/.codex/sessions through its year, month and day folders in descending name order and takes the
 * "cwd" from the first JSON line of each log. defaultFolder takes the first proposal that is not
 * the home folder, and isInsideFolder judges where a path lies after resolving links in its parent
 * folders.
 */
#include "agents/tools/local/agent_folders.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "agents/tools/local/agent_process.h"
#include "agents/tools/rules/agent_text.h"
#include "runtime/files.h"
#include "runtime/owned_fd.h"

namespace veltrane::AgentConfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

bool isFolder(const std::string& path) {
  std::error_code ec;
  // Any error, such as a denied permission, counts as not a folder.
  return fs::is_directory(path, ec);
}

// Claude's key for a project: every character that is neither an ASCII
// letter nor a number replaced by "-".
std::string projectKey(const std::string& folder) {
  // Example: "/home/u/my.app" gives "-home-u-my-app". Invalid UTF-8 is returned unchanged, and
  // non-ASCII letters become "-".
  std::string key;
  if (!g_utf8_validate(folder.data(), static_cast<gssize>(folder.size()), nullptr)) return folder;
  for (const char* p = folder.data(); p < folder.data() + folder.size(); p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    // The check c < 0x80 is needed because casting a wider code point to char before
    // g_ascii_isalpha could make a non-ASCII character look like an ASCII letter.
    if (c < 0x80 && g_ascii_isalpha(static_cast<char>(c)))
      key += static_cast<char>(c);
    else if (AgentText::isNumber(c))
      key.append(p, static_cast<std::size_t>(g_utf8_next_char(p) - p));
    else
      key += '-';
  }
  return key;
}

}  // namespace

bool isExcludedFolder(const std::string& folder) {
  // These are plain text checks: "/tmp/x" is excluded, but "/tmp" itself is not.
  return folder.find("/.claude/") != std::string::npos || folder.find("/.claude-worktrees/") != std::string::npos ||
         folder.starts_with("/private/") || folder.starts_with("/tmp/");
}

std::vector<std::string> claudeFolders() {
  std::string home = AgentProcess::homeFolder();
  auto text = readFile(home + "/.claude.json");
  if (!text) return {};
  // Parsing does not throw: malformed text gives a discarded value, which is not an object, so the
  // result is an empty list.
  json root = json::parse(*text, nullptr, false);
  if (!root.is_object()) return {};
  auto projects = root.find("projects");
  if (projects == root.end() || !projects->is_object()) return {};

  struct Kept {
    std::string folder;
    std::optional<timespec> used;  // none: the distant past
  };
  std::vector<Kept> kept;
  for (auto& [folder, value] : projects->items()) {
    if (!value.is_object()) continue;
    auto trusted = value.find("hasTrustDialogAccepted");
    // Only an explicit boolean true counts; a missing or non-boolean value skips the project.
    if (trusted == value.end() || !trusted->is_boolean() || !trusted->get<bool>()) continue;
    if (!isFolder(folder) || isExcludedFolder(folder)) continue;
    Kept k{folder, std::nullopt};
    auto session = value.find("lastSessionId");
    if (session != value.end() && session->is_string()) {
      std::string transcript =
          home + "/.claude/projects/" + projectKey(folder) + "/" + session->get<std::string>() + ".jsonl";
      struct stat st {};
      if (stat(transcript.c_str(), &st) == 0) k.used = st.st_mtim;
    }
    kept.push_back(std::move(k));
  }
  // Dated folders come first, newest first by seconds and then by nanoseconds; undated folders
  // come last. The stable sort keeps nlohmann::json's key order, which is alphabetical for a
  // default object, among ties and among undated folders.
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    if (!b.used) return a.used.has_value();
    if (!a.used) return false;
    if (a.used->tv_sec != b.used->tv_sec) return a.used->tv_sec > b.used->tv_sec;
    return a.used->tv_nsec > b.used->tv_nsec;
  });
  std::vector<std::string> out;
  for (auto& k : kept) out.push_back(std::move(k.folder));
  return out;
}

bool claudeTrusts(const std::string& folder) {
  // Reads and parses ~/.claude.json again on every call. A trusted "/a/b" covers "/a/b" and
  // "/a/b/c" but not "/a/bc", because a "/" boundary is added before the prefix test.
  for (const auto& trusted : claudeFolders()) {
    if (folder == trusted) return true;
    std::string prefix = trusted.ends_with("/") ? trusted : trusted + "/";
    if (folder.starts_with(prefix)) return true;
  }
  return false;
}

std::vector<std::string> codexFolders(const CodexWalkLimits& limits) {
  std::vector<std::string> found;
  int count = 0;
  std::string sessions = AgentProcess::homeFolder() + "/.codex/sessions";
  // Each level is listed in descending name order, so larger-numbered year, month and day folders
  // are read first.
  for (const auto& year : sortedEntries(sessions))
    for (const auto& month : sortedEntries(year))
      for (const auto& day : sortedEntries(month))
        for (const auto& log : sortedEntries(day)) {
          if (!log.ends_with(".jsonl")) continue;
          // count includes logs that give no usable folder. With the defaults, the walk stops at
          // the 41st log, or at the first log reached once 8 folders have been found.
          if (++count > limits.logs || found.size() >= limits.folders) return found;
          auto folder = sessionFolder(log, limits.firstLineBytes);
          if (!folder || !isFolder(*folder) || isExcludedFolder(*folder)) continue;
          // A folder found again keeps its first, more recent position.
          if (std::find(found.begin(), found.end(), *folder) == found.end()) found.push_back(*folder);
        }
  return found;
}

std::optional<std::string> sessionFolder(const std::string& logPath, std::size_t firstLineBytes) {
  OwnedFd fd(open(logPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  // Only the first line is needed: read up to its end, never past the limit.
  std::string head;
  std::size_t end = std::string::npos;
  char buf[65536];
  // The read asks for no more than fits under firstLineBytes and retries on EINTR; end of file or
  // an error ends the loop. The newline search covers only the bytes just read.
  while (head.size() < firstLineBytes) {
    ssize_t n = read(fd.get(), buf, std::min(sizeof buf, firstLineBytes - head.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::size_t from = head.size();
    head.append(buf, static_cast<std::size_t>(n));
    if ((end = head.find('\n', from)) != std::string::npos) break;
  }
  // The file is closed before parsing; bytes after the first newline are ignored.
  fd.reset();
  // A first line with no newline inside the limit gives nothing, even when the whole file is
  // shorter than the limit.
  if (end == std::string::npos) return std::nullopt;
  json line = json::parse(std::string_view(head).substr(0, end), nullptr, false);
  if (!line.is_object()) return std::nullopt;
  auto payload = line.find("payload");
  if (payload == line.end() || !payload->is_object()) return std::nullopt;
  auto cwd = payload->find("cwd");
  if (cwd == payload->end() || !cwd->is_string()) return std::nullopt;
  return cwd->get<std::string>();
}

std::vector<std::string> sortedEntries(const std::string& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  // A folder that cannot be opened gives an empty list; files and folders alike are listed.
  if (ec) return {};
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end(), std::greater<>());
  std::vector<std::string> out;
  for (auto& name : names) out.push_back(folder + "/" + name);
  return out;
}

// Example with folder "/f": "/f/x" has parent "/f", which relative to the base is ".", so it is
// inside; "/g/x" gives "../g", and "/f" itself gives "..", so neither is inside.
bool isInsideFolder(const std::string& path, const std::string& folder) {
  fs::path given(path);
  if (!given.is_absolute() || folder.empty()) return false;
  // Normalizing first turns "/f/a/../b" into "/f/b"; a trailing slash leaves an empty last name,
  // which is rejected below.
  given = given.lexically_normal();
  fs::path name = given.filename();
  if (name.empty() || name == "." || name == "..") return false;
  std::error_code ec;
  // Links in the parent folders and in the folder are followed; the last name is kept as given.
  fs::path parent = fs::weakly_canonical(given.parent_path(), ec);
  if (ec) return false;
  fs::path base = fs::weakly_canonical(fs::path(folder), ec);
  if (ec) return false;
  fs::path relative = parent.lexically_relative(base);
  // lexically_relative gives an empty path when no relative path can be formed, for example when
  // the roots differ, and that counts as outside.
  if (relative.empty()) return false;
  auto first = relative.begin();
  return *first != "..";
}

std::string defaultFolder(AgentKind kind) {
  std::string home = AgentProcess::homeFolder();
  std::vector<std::string> folders;
  switch (kind) {
    case AgentKind::claude: folders = claudeFolders(); break;
    case AgentKind::codex: folders = codexFolders(); break;
  }
  // The home folder is skipped, so a session started there does not become the default; with no
  // other proposal, the home folder is returned.
  for (auto& folder : folders)
    if (folder != home) return folder;
  return home;
}

}  // namespace veltrane::AgentConfig
