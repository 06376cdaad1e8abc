#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/agent_kind.h"

namespace veltrane {

// Proposing working folders from what the agents remember: the projects
// Claude was allowed to work in (~/.claude.json) and the folders of recent
// Codex sessions (~/.codex/sessions). Reads only; never throws.
namespace AgentConfig {

// How much of Codex's session logs a search reads.
struct CodexWalkLimits {
  int logs = 40;
  std::size_t folders = 8;
  std::size_t firstLineBytes = 1048576;
};

// The folders Claude trusts, most recently used first.
std::vector<std::string> claudeFolders();
// Whether Claude trusts `folder` (it or one of its parents).
bool claudeTrusts(const std::string& folder);
// The folders of recent Codex sessions, most recent first.
std::vector<std::string> codexFolders(const CodexWalkLimits& limits = {});
// The "cwd" of a Codex session log's first line.
std::optional<std::string> sessionFolder(const std::string& logPath, std::size_t firstLineBytes = 1048576);
// The folder's entries as full paths, names in descending order.
std::vector<std::string> sortedEntries(const std::string& folder);
// The first proposed folder that is not the home folder, else the home folder.
std::string defaultFolder(AgentKind kind);
// Folders never proposed: inside .claude or .claude-worktrees, or temporary.
bool isExcludedFolder(const std::string& folder);

// Whether the absolute `path` names an entry below `folder`, judged where
// both really are: the folder and the path's parent folders are resolved
// with their links followed, the last name is not (a link inside the folder
// is an entry of it, whatever it points at). A path taken from a stored file
// is removed or read only when this holds for our own folder of it.
bool isInsideFolder(const std::string& path, const std::string& folder);

}  // namespace AgentConfig
}  // namespace veltrane
