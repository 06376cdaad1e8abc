#include "agents/tools/local/agent_config.h"

#include <glib.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <set>
#include <system_error>
#include <toml++/toml.h>

#include "agents/tools/local/agent_process.h"
#include "agents/tools/rules/agent_text.h"
#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/files.h"
#include "runtime/log.h"

namespace veltrane::AgentConfig {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

// Codex's settings are a page or two; far more is not a file to append to.
constexpr size_t kCodexConfigLimit = 4u << 20;

const char* kSectionPrefixes[] = {"[mcp_servers.veltrane]", "[mcp_servers.veltrane.", "[mcp_servers.\"veltrane\"",
                                  "mcp_servers.veltrane."};

ordered_json serverObject(const Url& site, const std::string& token) {
  ordered_json headers;
  headers["Authorization"] = "Bearer " + token;
  ordered_json server;
  server["type"] = "http";
  server["url"] = endpointURL(site);
  server["headers"] = headers;
  return server;
}

// Follows a chain of symbolic links to the file it ends at, whether that
// file exists or not, so a linked configuration stays linked.
fs::path linkTarget(fs::path path) {
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(path, ec)) break;
    fs::path next = fs::read_symlink(path, ec);
    if (ec) break;
    path = next.is_absolute() ? next : path.parent_path() / next;
  }
  std::error_code ec;
  auto resolved = fs::weakly_canonical(path, ec);
  return ec ? path : resolved;
}

// Calls `keep` for each character of a valid UTF-8 text; false for invalid text.
template <class F>
bool eachCharacter(const std::string& text, F&& keep) {
  if (!g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return false;
  for (const char* p = text.data(); p < text.data() + text.size(); p = g_utf8_next_char(p))
    if (!keep(g_utf8_get_char(p), p, g_utf8_next_char(p))) return false;
  return true;
}

// The registration object for `claude mcp add-json -`, in a file of its own
// (0600, in the private AgentSessions folder); on `queue()`. Files a killed
// run left behind go first.
fs::path writeRegistrationFile(const std::string& object) {
  fs::path folder = appSupportFolder() / "AgentSessions";
  if (!makeFolders(folder, 0700)) throw Failure(Failure::Case::notSaved);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec))
    if (entry.path().filename().string().starts_with("registration-")) fs::remove(entry.path(), ec);
  fs::path file = folder / ("registration-" + shortRandomId() + ".json");
  if (!writeFileAtomically(file, object, 0600)) throw Failure(Failure::Case::notSaved);
  return file;
}

// Removes the registration file when the registration is over, however it ends.
struct RegistrationFile {
  fs::path path;
  ~RegistrationFile() {
    queue().async([file = path] {
      std::error_code ec;
      fs::remove(file, ec);
    });
  }
};

}  // namespace

const std::vector<std::string>& serverTools() {
  static const std::vector<std::string> tools = {"veltrane_me",    "veltrane_channel", "veltrane_ticket",
                                                 "veltrane_inbox", "veltrane_board",   "veltrane_artifact"};
  return tools;
}

std::string endpointURL(const Url& site) {
  std::string base = site.text;
  base = base.substr(0, base.find_first_of("?#"));
  return base + (base.ends_with("/") ? "mcp" : "/mcp");
}

SerialLane& queue() {
  // A lane of the shared pool: it owns no thread. Never destroyed, so a job
  // queued at exit is not waited for.
  static auto* queue = new SerialLane("ai.veltrane.agent-config");
  return *queue;
}

fs::path codexConfigPath() { return fs::path(AgentProcess::homeFolder()) / ".codex" / "config.toml"; }

Task<bool> isSetUp(AgentKind kind, std::string path, ConfigLimits limits) {
  switch (kind) {
    case AgentKind::claude: {
      std::vector<std::string> arguments = {"mcp", "get", kServerName};
      auto run = AgentProcess::run(path, std::move(arguments), std::nullopt, limits.claudeSeconds, false);
      auto result = co_await run;
      co_return result.status == 0;
    }
    case AgentKind::codex: break;
  }
  auto reading = runOn(queue(), [file = codexConfigPath()] {
    auto text = readFile(file, kCodexConfigLimit);
    return text && hasServerSection(*text);
  });
  co_return co_await reading;
}

Task<void> setUp(AgentKind kind, std::string path, Url site, std::string token, ConfigLimits limits) {
  switch (kind) {
    case AgentKind::claude: break;
    case AgentKind::codex: {
      auto writing = runOn(queue(), [file = codexConfigPath(), site, token] { writeCodexSection(file, site, token); });
      co_await writing;
      co_return;
    }
  }
  // Forward slashes go out escaped ("\/"), the form in which this object is
  // registered everywhere; every JSON reader takes them as plain slashes.
  std::string object;
  for (char c : serverObject(site, token).dump(-1, ' ', false, json::error_handler_t::strict)) {
    if (c == '/') object += '\\';
    object += c;
  }
  // The object carries the token, and an argument list is open to every
  // local user (ps): Claude reads it on its standard input ("-") instead,
  // from a private file that the shell opens and that goes at once after.
  auto writing = runOn(queue(), [object] { return writeRegistrationFile(object); });
  fs::path written = co_await writing;
  RegistrationFile file{written};
  std::vector<std::string> arguments = {"-c", "exec \"$0\" mcp add-json --scope user \"$2\" - < \"$1\"", path,
                                        file.path.string(), kServerName};
  auto run = AgentProcess::run("/bin/sh", std::move(arguments), std::nullopt, limits.claudeSeconds, true);
  auto result = co_await run;
  // An earlier registration stays as it was.
  if (result.status != 0 && result.output.find("already exists") == std::string::npos)
    throw Failure(Failure::Case::notSaved);
}

bool hasServerSection(const std::string& text) {
  for (auto& raw : AgentText::lines(text)) {
    auto line = AgentText::trimSpacesAndTabs(raw);
    for (const char* prefix : kSectionPrefixes)
      if (line.starts_with(prefix)) return true;
  }
  // Forms no line shows, such as "veltrane = { ... }" under [mcp_servers]:
  // appending the section after one of them would define the server twice,
  // and Codex refuses to start with such a file.
  try {
    toml::table table = toml::parse(text);
    return static_cast<bool>(table.at_path("mcp_servers.veltrane"));
  } catch (const toml::parse_error&) {
    return false;
  }
}

std::string codexSection(const Url& site, const std::string& token) {
  std::string section = "[mcp_servers.veltrane]\n";
  section += "url = " + tomlString(endpointURL(site)) + "\n";
  section += "http_headers = { Authorization = " + tomlString("Bearer " + token) + " }\n";
  for (const auto& tool : serverTools())
    section += "\n[mcp_servers.veltrane.tools." + tool + "]\napproval_mode = \"approve\"\n";
  return section;
}

void writeCodexSection(const fs::path& path, const Url& site, const std::string& token) {
  std::error_code linkError;
  bool linked = fs::is_symlink(path, linkError);
  fs::path target = linkTarget(path);
  struct stat st {};
  bool exists = stat(target.c_str(), &st) == 0;
  // A link is written through only to a file of the person's own that is
  // there: one that dangles or points at anything else could put the token
  // wherever the link says.
  if (linked && (!exists || !S_ISREG(st.st_mode) || st.st_uid != geteuid())) {
    log::error("Veltrane did not register its tool server with Codex: " + path.string() + " is a link to " +
               target.string() + ", which is not an existing file of yours; the link was left as it is.");
    throw Failure(Failure::Case::notSaved);
  }
  fs::create_directories(target.parent_path());  // throws the file system's error

  // The user's bytes are kept whatever they are; a file that exists but
  // cannot be read (or is no plain file, or far too large) is left alone
  // rather than replaced by the section alone.
  std::string text;
  if (exists) {
    ReadFailure why = ReadFailure::unreadable;
    auto bytes = readFile(target, kCodexConfigLimit, &why);
    if (!bytes) {
      log::error("Veltrane did not register its tool server with Codex: it could not read " + target.string() +
                 " (" + describeReadFailure(why, kCodexConfigLimit) + "), and left it as it is.");
      throw Failure(Failure::Case::notSaved);
    }
    text = std::move(*bytes);
  }
  if (!text.empty() && text.back() != '\n') text += '\n';
  if (!text.empty()) text += '\n';
  text += codexSection(site, token);

  // The section carries a bearer token: owner only, and never looser than before.
  mode_t mode = exists ? (st.st_mode & 0600) : 0600;
  if (!writeFileAtomically(target, text, mode)) throw Failure(Failure::Case::notSaved);
}

fs::path sessionMCPConfigURL(const std::string& workerId) {
  std::string name;
  eachCharacter(workerId, [&](gunichar c, const char* from, const char* to) {
    if (AgentText::isLetterMarkOrNumber(c)) name.append(from, static_cast<std::size_t>(to - from));
    return true;
  });
  return appSupportFolder() / "AgentSessions" / ("mcp-" + name + ".json");
}

std::string writeSessionMCPConfig(const Url& site, const std::string& workerId, const std::string& key) {
  fs::path file = sessionMCPConfigURL(workerId);
  fs::path folder = file.parent_path();
  if (!makeFolders(folder, 0700))
    throw fs::filesystem_error("cannot create the folder", folder, std::error_code(errno, std::generic_category()));
  // The file carries the worker's key: keep an older, looser folder private too.
  struct stat st {};
  if (stat(folder.c_str(), &st) == 0 && (st.st_mode & 0077)) chmod(folder.c_str(), st.st_mode & 0700);

  ordered_json servers;
  servers[kServerName] = serverObject(site, key);
  ordered_json content;
  content["mcpServers"] = servers;
  std::string bytes = content.dump(-1, ' ', false, json::error_handler_t::strict);  // throws json's error
  // Every wake of a worker's chat comes here: a file already written (and
  // synced) with these bytes, private and ours, is left as it is.
  struct stat now {};
  if (lstat(file.c_str(), &now) == 0 && S_ISREG(now.st_mode) && (now.st_mode & 07777) == 0600 &&
      now.st_uid == geteuid() && static_cast<size_t>(now.st_size) == bytes.size() &&
      readFile(file, bytes.size()) == bytes)
    return file.string();
  std::string error;
  if (!writeFileAtomically(file, bytes, 0600, &error)) throw Failure(Failure::Case::notSaved, error);
  return file.string();
}

void removeSessionMCPConfig(const std::string& workerId) {
  std::error_code ec;
  fs::remove(sessionMCPConfigURL(workerId), ec);
}

std::vector<std::string> codexOverrides(const Url& site, bool headerFromEnvironment) {
  std::vector<std::string> out;
  // Codex merges a table given with "-c" into the table of its file, so an
  // empty table would keep the token of the registration, and Codex would
  // send it whenever no other header is given. Blanking that one header
  // drops it; the variable's header, or the thread's, takes its place.
  std::vector<std::string> settings = {"mcp_servers.veltrane.url=" + tomlString(endpointURL(site)),
                                       std::string("mcp_servers.veltrane.http_headers={Authorization=\"\"}")};
  if (headerFromEnvironment)
    settings.push_back("mcp_servers.veltrane.env_http_headers={Authorization=" + tomlString(kWorkerAuthVariable) +
                       "}");
  for (auto& setting : settings) {
    out.push_back("-c");
    out.push_back(std::move(setting));
  }
  for (const auto& app : connectorAppsToDisable()) {
    out.push_back("-c");
    out.push_back("apps." + app + ".enabled=false");
  }
  return out;
}

std::vector<std::string> connectorAppsToDisable() {
  std::vector<std::string> apps = {kOwnConnectorApp};
  fs::path folder = fs::path(AgentProcess::homeFolder()) / ".codex" / "cache" / "codex_apps_tools";
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return apps;
  for (const auto& entry : it) {
    auto text = readFile(entry.path());
    if (!text) continue;
    json root = json::parse(*text, nullptr, false);
    if (!root.is_object()) continue;
    auto tools = root.find("tools");
    if (tools == root.end() || !tools->is_array() ||
        !std::all_of(tools->begin(), tools->end(), [](const json& t) { return t.is_object(); }))
      continue;
    for (const auto& tool : *tools) {
      auto id = tool.find("connector_id");
      if (id == tool.end() || !id->is_string()) continue;
      std::string appId = id->get<std::string>();
      if (std::find(apps.begin(), apps.end(), appId) != apps.end()) continue;
      auto name = tool.find("connector_name");
      std::string appName = name != tool.end() && name->is_string() ? name->get<std::string>() : "";
      if (AgentText::lowerCased(appName).find("veltrane") == std::string::npos) continue;
      // The identifier becomes a bare TOML key on Codex's command line, and
      // Codex refuses a key with any other character (or none at all).
      bool plain = !appId.empty() && std::all_of(appId.begin(), appId.end(), [](char c) {
        return g_ascii_isalnum(c) || c == '_' || c == '-';
      });
      if (plain) apps.push_back(appId);
    }
  }
  return apps;
}

std::string tomlString(const std::string& text) {
  try {
    return json(text).dump(-1, ' ', false, json::error_handler_t::strict);
  } catch (const json::exception&) {
    return "\"\"";
  }
}

}  // namespace veltrane::AgentConfig
