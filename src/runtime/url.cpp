/*
 * Parses text with GLib's GUri, keeping each component encoded as written, and rebuilds the part
 * of an address that follows its authority.
 */
#include "runtime/url.h"

#include <glib.h>

namespace veltrane {

std::optional<Url> Url::parse(const std::string& text) {
  // Not an address: nothing more to say than that.
  g_autoptr(GUri) uri = g_uri_parse(text.c_str(), G_URI_FLAGS_ENCODED, nullptr);
  if (!uri) return std::nullopt;
  Url url;
  url.text = text;
  url.scheme = g_uri_get_scheme(uri);
  // An empty host is left unset like an absent one, and a port of -1 means none was given.
  if (const char* host = g_uri_get_host(uri); host && *host) url.host = host;
  if (int port = g_uri_get_port(uri); port >= 0) url.port = port;
  url.path = g_uri_get_path(uri);
  if (const char* q = g_uri_get_query(uri)) url.query = q;
  if (const char* f = g_uri_get_fragment(uri)) url.fragment = f;
  return url;
}

std::string pathQueryAndFragment(const std::string& url) {
  auto parsed = Url::parse(url);
  if (!parsed) return "/";
  std::string out = parsed->path.empty() ? "/" : parsed->path;
  if (parsed->query) out += "?" + *parsed->query;
  if (parsed->fragment) out += "#" + *parsed->fragment;
  return out;
}

}  // namespace veltrane
