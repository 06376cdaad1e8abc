#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/agent_kind.h"
#include "runtime/serial_queue.h"
#include "runtime/task.h"
#include "runtime/url.h"

namespace veltrane {

// Registering this application's tool server ("veltrane") with the agents:
// in Claude's user-wide configuration through `claude mcp add-json`, as a
// section appended to ~/.codex/config.toml, as a per-worker file named on
// Claude's command line, and as command-line overrides for Codex.
namespace AgentConfig {

// A configuration file could not be created or moved into place, or
// Claude's registration command failed.
class Failure : public std::runtime_error {
 public:
  enum class Case { notSaved };
  explicit Failure(Case which = Case::notSaved)
      : std::runtime_error("Veltrane could not save the agent's configuration."), which_(which) {}
  // With what went wrong (a write's own error, naming the file).
  Failure(Case which, const std::string& cause)
      : std::runtime_error("Veltrane could not save the agent's configuration: " + cause + "."), which_(which) {}
  Case which() const { return which_; }

 private:
  Case which_;
};

inline constexpr const char* kServerName = "veltrane";
inline constexpr const char* kWorkerAuthVariable = "VELTRANE_WORKER_AUTH";
// This product's own connector app in Codex, always switched off.
inline constexpr const char* kOwnConnectorApp = "fvji_xnu_1v1g5g66n09z5z7243j2u0t52rp61v4c";

// The server's tools, in order.
const std::vector<std::string>& serverTools();

// The site's tool endpoint: the site URL with "mcp" appended.
std::string endpointURL(const Url& site);

// ~/.codex/config.toml.
std::filesystem::path codexConfigPath();

// The time limit of Claude's registration commands, in seconds.
struct ConfigLimits {
  double claudeSeconds = 30.0;
};

// Whether the server is registered already: `claude mcp get veltrane` ends
// with 0, or the Codex configuration holds the section.
Task<bool> isSetUp(AgentKind kind, std::string path, ConfigLimits limits = {});

// Registers the server of `site` with `token` (without "Bearer "). Throws
// Failure, or std::filesystem::filesystem_error when a folder cannot be made.
Task<void> setUp(AgentKind kind, std::string path, Url site, std::string token, ConfigLimits limits = {});

// Whether a Codex configuration text holds a "veltrane" server entry.
bool hasServerSection(const std::string& text);

// The section registration appends for `token`.
std::string codexSection(const Url& site, const std::string& token);

// Appends the section to the file at `path` (a link keeps being a link; its
// target is replaced), keeping every byte that was there. The file ends up
// readable and writable by its owner only, never looser than it was.
void writeCodexSection(const std::filesystem::path& path, const Url& site, const std::string& token);

// The blocking forms below are for `queue()` (or tests); tasks of the main
// loop hop there with `runOn`.

// AgentSessions/mcp-<letters and digits of the worker id>.json in the
// application's folder.
std::filesystem::path sessionMCPConfigURL(const std::string& workerId);
// Writes that file (0600, in a 0700 folder) and returns its path; one that
// already holds the same bytes, private and ours, is not written again.
std::string writeSessionMCPConfig(const Url& site, const std::string& workerId, const std::string& key);
// Deletes it; a missing file is no error.
void removeSessionMCPConfig(const std::string& workerId);

// "-c" pairs pointing Codex at the site's endpoint with the Authorization
// header taken from VELTRANE_WORKER_AUTH (unless `headerFromEnvironment` is
// false: the header then comes with each thread, see kCodexThreadHeader),
// then one per connector app to switch off.
std::vector<std::string> codexOverrides(const Url& site, bool headerFromEnvironment = true);
// The key of a thread's "config" that carries the tool server's
// Authorization header ("Bearer " + the worker's key) for that thread.
inline constexpr const char* kCodexThreadHeader = "mcp_servers.veltrane.http_headers.Authorization";
// The own connector app, then this product's apps from Codex's apps cache.
std::vector<std::string> connectorAppsToDisable();

// The serial queue on which the task forms read and write the agents'
// configuration files, in order and never on the main loop.
SerialLane& queue();

// `text` as a TOML basic string (a JSON string literal, slashes unescaped).
std::string tomlString(const std::string& text);

}  // namespace AgentConfig
}  // namespace veltrane
