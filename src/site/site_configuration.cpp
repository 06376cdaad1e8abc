/*
 * Builds the recipe every site web view is made from: the user-agent suffix, the page and relay
 * scripts taken from resources embedded in the program, and the names of the relay world and the
 * handlers. Each script gets a JSON configuration, holding the site's origin and the embedded
 * stylesheet, written in wherever the placeholder stands. openOutside filters which addresses may
 * go to the desktop's default program.
 */
#include "site/site_configuration.h"

#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/url.h"
#include "site/embedded_resources.h"

namespace veltrane {
namespace {

// Every occurrence in a script is replaced, not only the first.
constexpr std::string_view kPlaceholder = "__VELTRANE_MAC_CONFIG__";

std::string replaceAll(std::string text, std::string_view from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that itself held the placeholder
  // would not be expanded again.
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::string configured(std::string_view script, const Url& site) {
  auto css = embeddedResource("mac-app.css");
  // A missing stylesheet only leaves "css" empty; a missing script stops the process.
  nlohmann::json config = {{"origin", originOf(site)}, {"css", css ? std::string(*css) : std::string()}};
  // The dumped JSON text goes in where the placeholder stood.
  return replaceAll(std::string(script), kPlaceholder, config.dump());
}

std::string lowered(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::string userAgentApplicationName() {
  return "Version/26.0 Safari/605.1.15 VeltraneMac/" + AppIdentity::fromBuild().shortVersion.value_or("1.0");
}

// A script the program cannot work without; its absence is a broken build.
std::string requiredScript(std::string_view name, const Url& site) {
  auto script = embeddedResource(name);
  if (!script) {
    std::fprintf(stderr, "%.*s is missing from the app\n", static_cast<int>(name.size()), name.data());
    // Aborts instead of running a web view without its bridge or relay.
    std::abort();
  }
  return configured(*script, site);
}

std::string bridgeScript(const Url& site) { return requiredScript("bridge.js", site); }
std::string relayScript(const Url& site) { return requiredScript("bridge-relay.js", site); }

platform::WebViewConfiguration makeSiteConfiguration(const Url& site, platform::ScriptMessageHandler& handler) {
  platform::WebViewConfiguration configuration;
  configuration.applicationNameForUserAgent = userAgentApplicationName();
  configuration.pageScript = bridgeScript(site);
  configuration.relayScript = relayScript(site);
  configuration.relayWorld = kRelayWorld;
  configuration.relayHandlerName = kRelayHandlerName;
  configuration.pageHandlerName = kBridgeHandlerName;
  configuration.handler = &handler;
  return configuration;
}

bool openOutside(platform::Desktop& desktop, const std::string& url) {
  auto parsed = Url::parse(url);
  // An address that does not parse is refused, and false is returned.
  if (!parsed) return false;
  // Lowercased so that "HTTPS:" or "MailTo:" pass the same check as their lowercase forms.
  auto scheme = lowered(parsed->scheme);
  if (scheme != "http" && scheme != "https" && scheme != "mailto") return false;
  // The caller's text, not a re-serialised parse, is what gets opened.
  return desktop.openInDefaultProgram(url);
}

}  // namespace veltrane
