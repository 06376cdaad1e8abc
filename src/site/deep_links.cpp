/*
 * Splits addresses of the application's scheme into host, path and decoded query items, and
 * decides which "open" links name a site path the main window may show. Parsing is the shared
 * step: route parses once to send "open" links to handle and everything else to the sign-in
 * target, while handle goes through openPath, which parses again and checks the first "path" item.
 */
#include "site/deep_links.h"

#include <glib.h>

#include "base/bridge_targets.h"
#include "site/main_window_controller.h"

namespace veltrane {
namespace {

// A null result means the segment could not be decoded, and every caller turns that into refusing
// the whole address.
std::optional<std::string> unescaped(const std::string& text) {
  g_autofree char* out = g_uri_unescape_segment(text.data(), text.data() + text.size(), nullptr);
  if (!out) return std::nullopt;
  // An escaped NUL is refused by the decoding itself.
  std::string value = out;
  return value;
}

// Control characters and whitespace have no place in a site path, and the
// page's URL parser would drop some of them ("/\t/x" would become "//x").
bool isPlainPath(const std::string& path) {
  if (!g_utf8_validate(path.c_str(), static_cast<gssize>(path.size()), nullptr)) return false;
  // Validation has to come first, since stepping by UTF-8 character assumes well-formed text.
  for (const char* p = path.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (g_unichar_iscntrl(c) || g_unichar_isspace(c) || c == 0x200B || c == 0xFEFF) return false;
  }
  return true;
}

}  // namespace

std::optional<DeepLinks::Parts> DeepLinks::parse(const std::string& url) {
  // The scheme is compared as written: a link in another case is not ours.
  std::string prefix = std::string(kScheme) + "://";
  if (!url.starts_with(prefix)) return std::nullopt;
  std::string rest = url.substr(prefix.size());
  if (auto hash = rest.find('#'); hash != std::string::npos) rest.resize(hash);
  std::string query;
  bool hasQuery = false;
  if (auto question = rest.find('?'); question != std::string::npos) {
    query = rest.substr(question + 1);
    hasQuery = true;
    rest.resize(question);
  }
  Parts parts;
  auto slash = rest.find('/');
  auto host = unescaped(rest.substr(0, slash));
  auto path = unescaped(slash == std::string::npos ? std::string() : rest.substr(slash));
  if (!host || !path) return std::nullopt;
  parts.host = *host;
  parts.path = *path;
  if (!hasQuery || query.empty()) return parts;
  size_t start = 0;
  // The "<=" keeps a trailing item: for "a&" the items are "a" and an empty name.
  while (start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string item = query.substr(start, end - start);
    QueryItem entry;
    auto equals = item.find('=');
    auto name = unescaped(item.substr(0, equals));
    if (!name) return std::nullopt;
    entry.name = *name;
    // Without "=" the value stays absent, which differs from "path=" giving an empty string.
    if (equals != std::string::npos) {
      auto value = unescaped(item.substr(equals + 1));
      if (!value) return std::nullopt;
      entry.value = *value;
    }
    parts.query.push_back(std::move(entry));
    start = end + 1;
  }
  return parts;
}

std::optional<std::string> DeepLinks::openPath(const std::string& url) {
  auto parts = parse(url);
  if (!parts || parts->host != "open") return std::nullopt;
  for (const auto& item : parts->query) {
    if (item.name != "path") continue;
    // The first "path" decides.
    if (!item.value) return std::nullopt;
    const std::string& path = *item.value;
    // A leading "//" or "/\" would be read by a URL parser as another host, not a place on this
    // site.
    if (!path.starts_with("/") || path.starts_with("//") || path.starts_with("/\\") || !isPlainPath(path))
      return std::nullopt;
    return path;
  }
  return std::nullopt;
}

void DeepLinks::handle(const std::string& url, const std::function<MainWindowController&()>& mainWindow) {
  // The main window is asked for only once a path has been accepted.
  if (auto path = openPath(url)) mainWindow().open(*path, std::nullopt);
}

void DeepLinks::route(const std::string& url, const std::function<MainWindowController&()>& mainWindow,
                      GoogleSignInTarget& signIn) {
  auto parts = parse(url);
  if (!parts) return;
  if (parts->host == "open")
    handle(url, mainWindow);
  else
    signIn.receiveCallback(url);
}

}  // namespace veltrane
