#pragma once

#include <string>

#include "platform/desktop.h"
#include "platform/web_window.h"
#include "runtime/url.h"

namespace veltrane {

// The page's handler name and message types are the site's contract and
// stay as the site knows them.
inline constexpr const char* kBridgeHandlerName = "veltraneMac";
// The isolated world of the bridge's relay and its handler; no page script
// can reach either.
inline constexpr const char* kRelayWorld = "veltrane-bridge";
inline constexpr const char* kRelayHandlerName = "veltraneMacRelay";
// Native page scripts (the in-page HTTP client) run in a world of their own
// that shares the page's cookies, storage and origin but not its globals.
inline constexpr const char* kClientWorld = "veltrane-client";

// "Version/26.0 Safari/605.1.15 VeltraneMac/" and the build's short version.
std::string userAgentApplicationName();
// The bridge script with its configuration (the origin of `site`) in place;
// stops the process when the script is missing from the program.
std::string bridgeScript(const Url& site);
std::string relayScript(const Url& site);
// The recipe every web view of `site` is made from; `handler` is the bridge
// of the site's services.
platform::WebViewConfiguration makeSiteConfiguration(const Url& site, platform::ScriptMessageHandler& handler);
// Hands an http, https or mailto address to the desktop's default program.
bool openOutside(platform::Desktop& desktop, const std::string& url);

}  // namespace veltrane
