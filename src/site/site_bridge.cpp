/*
 * Checks and dispatches the page's script messages. `didReceive` refuses anything not sent from
 * the main frame of the site's origin, any body that is not a non-empty object, and any "cmd"
 * outside `kCommands`; `run` then routes the command to the notification, sign-in, desktop,
 * window, connect, worker or model-menu targets the services hold. Each value read from a body
 * goes through `text`, `boundedText`, `number`, `rect` or `rects`, which cut, drop or bound it
 * first. Commands answer through the reply, either at once or from a target's callback. `deliver`
 * goes the other way and only reaches a view that still shows the site's origin.
 */
#include "site/site_bridge.h"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/log.h"
#include "runtime/text_cut.h"
#include "runtime/url.h"
#include "site/site_configuration.h"
#include "site/site_services.h"
#include "site/site_window.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using nlohmann::json;

constexpr const char* kRefused = "Refused";
// The allowed commands; `didReceive` refuses any other "cmd", and `commands()` exposes the same
// list.
constexpr std::string_view kCommands[] = {
    "notificationPermission", "requestNotificationPermission", "showNotification", "closeNotification",
    "setBadge",               "startGoogleSignIn",             "openLink",         "reportTheme",
    "dragAreas",              "screenShape",                   "modelChoice",      "openModelMenu",
    "modelMenuOptions",       "chooseModelOption",             "messageSent",      "connectOnThisMac",
    "workerCall",             "focusWindow",
};
// Limit on the absolute value of any geometry number the page sends.
constexpr double kGeometryBound = 100000;

// The first `limit` characters of `text` as a reader counts them;
// `longer` tells whether anything was left out.
std::string cut(const std::string& text, size_t limit, bool* longer) {
  auto cut = text::cutAfter(text, limit);
  *longer = cut.longer;
  return text.substr(0, cut.bytes);
}

}  // namespace

std::span<const std::string_view> SiteBridge::commands() { return kCommands; }

bool SiteBridge::isSiteOrigin(const Url& site, const std::string& protocol, const std::string& host, int port) {
  std::string origin = protocol + "://" + host;
  if (port != 0) origin += ":" + std::to_string(port);
  return origin == originOf(site);
}

bool SiteBridge::isSiteOrigin(const Url& site, const std::string& origin) {
  auto url = Url::parse(origin);
  // An origin that does not parse or has no host is never the site.
  if (!url || !url->host) return false;
  return isSiteOrigin(site, url->scheme, *url->host, url->port.value_or(0));
}

std::string SiteBridge::text(const json& body, const std::string& key, size_t limit) {
  auto it = body.find(key);
  // A missing or non-string value reads as "".
  if (it == body.end() || !it->is_string()) return {};
  bool longer = false;
  return cut(it->get<std::string>(), limit, &longer);
}

std::string SiteBridge::boundedText(const json& body, const std::string& key, size_t limit) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return {};
  bool longer = false;
  std::string value = cut(it->get<std::string>(), limit, &longer);
  // Unlike `text`, a value over the limit is dropped whole, so a cut URL or icon is never used.
  return longer ? std::string() : value;
}

std::optional<double> SiteBridge::number(const json& body, const std::string& key, double bound) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_number()) return std::nullopt;
  double value = it->get<double>();
  // NaN, infinities and values beyond the bound give none; e.g. 1e6 with a bound of 100000 is
  // refused.
  if (!std::isfinite(value) || std::fabs(value) > bound) return std::nullopt;
  return value;
}

std::optional<PageRect> SiteBridge::rect(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto x = number(value, "x", kGeometryBound), y = number(value, "y", kGeometryBound);
  auto w = number(value, "width", kGeometryBound), h = number(value, "height", kGeometryBound);
  // x and y may be negative, but a negative width or height is refused.
  if (!x || !y || !w || !h || *w < 0 || *h < 0) return std::nullopt;
  return PageRect{*x, *y, *w, *h};
}

std::vector<PageRect> SiteBridge::rects(const json& value) {
  std::vector<PageRect> out;
  if (!value.is_array()) return out;
  size_t looked = 0;
  for (const auto& entry : value) {
    // At most 200 entries are examined, and entries that are skipped count toward that limit.
    if (looked++ == 200) break;
    // Each usable entry is an [x, y, width, height] array of four numbers within the bound.
    if (!entry.is_array() || entry.size() != 4) continue;
    double n[4];
    bool usable = true;
    for (size_t i = 0; i < 4 && usable; ++i) {
      usable = entry[i].is_number() && std::isfinite(entry[i].get<double>()) &&
               std::fabs(entry[i].get<double>()) <= kGeometryBound;
      if (usable) n[i] = entry[i].get<double>();
    }
    if (usable && n[2] >= 0 && n[3] >= 0) out.push_back({n[0], n[1], n[2], n[3]});
  }
  return out;
}

std::optional<std::string> SiteBridge::badgeLabel(const json& body) {
  // Judged on the double itself: any count of 100 or more, however large
  // (even infinite), shows "99+", and only a value already inside 1..99 is
  // turned into an integer.
  auto it = body.find("count");
  if (it == body.end() || !it->is_number()) return std::nullopt;
  double count = it->get<double>();
  // NaN, 0, negatives and 0.5 give no label; 3.7 gives "3" and 150 gives "99+".
  if (std::isnan(count) || count < 1) return std::nullopt;
  if (count >= 100) return "99+";
  return std::to_string(static_cast<int>(count));
}

bool SiteBridge::isUsableWorkerId(const std::string& id) {
  // The id must be non-empty, valid UTF-8, and made only of letters, digits, '-' and '_'; the
  // letter and digit test is Unicode-wide, so "é" passes.
  if (id.empty() || !g_utf8_validate(id.c_str(), static_cast<gssize>(id.size()), nullptr)) return false;
  for (const char* p = id.c_str(); *p; p = g_utf8_next_char(p)) {
    gunichar c = g_utf8_get_char(p);
    if (!(g_unichar_isalnum(c) || c == '-' || c == '_')) return false;
  }
  return true;
}

void SiteBridge::didReceive(platform::WebView& sender, const platform::ScriptMessageSource& source, const json& body,
                            platform::ScriptReply reply) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (!source.mainFrame || !source.origin || !isSiteOrigin(site_.siteURL(), *source.origin) ||
      !body.is_object() || body.empty()) {
    reply(std::nullopt, kRefused);
    return;
  }
  auto cmd = body.find("cmd");
  if (cmd == body.end() || !cmd->is_string() ||
      std::find(std::begin(kCommands), std::end(kCommands), cmd->get<std::string>()) == std::end(kCommands)) {
    reply(std::nullopt, kRefused);
    return;
  }
  run(cmd->get<std::string>(), sender, body, reply);
}

void SiteBridge::run(const std::string& command, platform::WebView& sender, const json& body,
                     const platform::ScriptReply& reply) {
  const auto& targets = site_.targets();
  // A null answer with no error, for commands that have nothing to return.
  auto nothing = [&reply] { reply(std::nullopt, std::nullopt); };
  // Copies the reply, since the notification target may answer after `run` returns.
  auto later = [reply](std::string permission) { reply(json(std::move(permission)), std::nullopt); };

  if (command == "notificationPermission") {
    targets.notifications->permissionForPage(later);
  } else if (command == "requestNotificationPermission") {
    // Records that the page asked, when defaults are available.
    if (auto* defaults = site_.defaults()) defaults->setBool("VeltraneAskedNotificationPermission", true);
    targets.notifications->requestPermission(later);
  } else if (command == "showNotification") {
    // The icon (up to 1,000,000 characters) and deep link (up to 2000) are dropped if longer; the
    // other fields are cut.
    targets.notifications->show(text(body, "id", 500), text(body, "title", 500), text(body, "body", 4000),
                                boundedText(body, "icon", 1000000), boundedText(body, "deepLink", 2000),
                                text(body, "workspaceId", 200));
    nothing();
  } else if (command == "closeNotification") {
    targets.notifications->close(text(body, "id", 500));
    nothing();
  } else if (command == "setBadge") {
    // A body without a usable count passes none.
    site_.desktop().setBadgeLabel(badgeLabel(body));
    if (auto signedIn = body.find("signedIn"); signedIn != body.end() && signedIn->is_boolean())
      targets.notifications->signedIn(signedIn->get<bool>());
    nothing();
  } else if (command == "startGoogleSignIn") {
    targets.googleSignIn->start([reply](json outcome) { reply(std::move(outcome), std::nullopt); });
  } else if (command == "openLink") {
    std::string url = boundedText(body, "url", 8000);
    bool opened = !url.empty() && Url::parse(url) && openOutside(site_.desktop(), url);
    reply(json(opened), std::nullopt);
  } else if (command == "reportTheme") {
    if (auto* window = site_.owning(sender))
      window->applyTheme(text(body, "theme", 8) == "dark");
    nothing();
  } else if (command == "dragAreas") {
    if (auto* window = site_.owning(sender))
      window->setDragAreas(rects(body.value("areas", json())), rects(body.value("holes", json())));
    nothing();
  } else if (command == "screenShape") {
    if (auto* window = site_.owning(sender))
      window->screenShape(number(body, "width", kGeometryBound).value_or(0),
                          number(body, "height", kGeometryBound).value_or(0),
                          number(body, "titleBar", kGeometryBound).value_or(0));
    nothing();
  } else if (command == "modelChoice" || command == "openModelMenu" || command == "modelMenuOptions" ||
             command == "chooseModelOption" || command == "messageSent") {
    runModelCommand(command, sender, body, reply);
  } else if (command == "connectOnThisMac") {
    // An unknown kind answers false and leaves the connect state alone.
    auto kind = agentKindFromString(text(body, "kind", 20));
    if (!kind) {
      reply(json(false), std::nullopt);
      return;
    }
    std::string workerId = text(body, "workerId", 200);
    auto& connect = *targets.connect;
    // An unusable worker id leaves no worker wanted for that kind.
    connect.setWantedWorker(*kind, isUsableWorkerId(workerId) ? std::optional(workerId) : std::nullopt);
    connect.applyWantedWorker(*kind);
    connect.showConnectWindow();
    json result = {{"opened", true}};
    if (auto connection = connect.connection(*kind)) {
      result["connectedAs"] = connection->workerName;
      result["connectedWorkerId"] = connection->workerId;
    }
    reply(result, std::nullopt);
  } else if (command == "workerCall") {
    // Only the main web view's worker calls are handled; others get the plain null answer.
    if (site_.isMainWebView(sender)) targets.workerCalls->handlePageMessage(body);
    nothing();
  } else if (command == "focusWindow") {
    // The window is brought forward only while the application is already active, so a page cannot
    // pull it in front of another application.
    if (site_.desktop().applicationIsActive())
      if (auto* window = site_.owning(sender)) window->window().present();
    nothing();
  } else {
    reply(std::nullopt, kRefused);
  }
}

void SiteBridge::runModelCommand(const std::string& command, platform::WebView& sender, const json& body,
                                 const platform::ScriptReply& reply) {
  auto& menu = *site_.targets().modelMenu;
  auto answer = [&reply](std::optional<json> result) { reply(std::move(result), std::nullopt); };
  // A sender with no site window, or a body without a valid "place", gets a null answer.
  if (!site_.owning(sender)) return answer(std::nullopt);
  auto made = ChatPlace::fromPayload(body.value("place", json()));
  if (!made) return answer(std::nullopt);
  const ChatPlace& place = *made;
  if (command == "modelChoice") return answer(menu.modelChoice(place));
  if (command == "modelMenuOptions") return answer(menu.menuOptions(place));
  if (command == "messageSent") {
    menu.messageSent(place);
    return answer(std::nullopt);
  }
  if (command == "chooseModelOption") {
    // A missing or non-object "pick" is treated as empty, so both choices come out as none.
    json pick = body.value("pick", json::object());
    if (!pick.is_object()) pick = json::object();
    auto choice = [&pick](const char* key) -> std::optional<std::string> {
      auto it = pick.find(key);
      if (it == pick.end() || !it->is_string()) return std::nullopt;
      auto value = it->get<std::string>();
      // Empty values and values over 200 characters count as no choice.
      if (value.empty() || text::cutAfter(value, 200).longer) return std::nullopt;
      return value;
    };
    return answer(menu.chooseOption(place, choice("model"), choice("effort")));
  }
  // openModelMenu
  auto rectangle = rect(body.value("rect", json()));
  if (!rectangle) return answer(std::nullopt);
  // Copied because the menu answers after this call returns, when the referenced reply may be
  // gone.
  platform::ScriptReply kept = reply;
  menu.openMenu(place, sender, *rectangle, [kept](std::optional<json> pick) { kept(std::move(pick), std::nullopt); });
}

void SiteBridge::deliver(const json& message, platform::WebView& view) const {
  // A view that has navigated away from the site's origin gets nothing.
  if (!isSameOrigin(Url::parse(view.url().value_or("")), site_.siteURL())) return;
  std::string text;
  try {
    // Dumping can throw, e.g. for a string that is not valid UTF-8; the message is then logged and
    // not sent.
    text = message.dump();
  } catch (const json::exception& e) {
    log::error(std::string("Veltrane could not hand the page a message: ") + e.what());
    return;
  }
  // The && guard does nothing when the page has no bridge object, and the trailing undefined keeps
  // the script's result empty.
  view.evaluate("window.__veltraneMac && window.__veltraneMac.deliver(" + text + "); undefined", "");
}

}  // namespace veltrane
