#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "platform/web_window.h"
#include "base/bridge_targets.h"
#include "runtime/url.h"

namespace veltrane {

class SiteServices;

// The two-way channel between the site's page and the application. Commands
// are accepted only from the top frame of the site's own origin (as vouched
// for by the bridge's relay) and each gets exactly one answer; messages to
// the page go only into web views that show a site address.
class SiteBridge final : public platform::ScriptMessageHandler {
 public:
  // The site's services own it and hand it to every site web view they make.
  explicit SiteBridge(SiteServices& site) : site_(site) {}
  SiteBridge(const SiteBridge&) = delete;
  SiteBridge& operator=(const SiteBridge&) = delete;

  void didReceive(platform::WebView& sender, const platform::ScriptMessageSource& source, const nlohmann::json& body,
                  platform::ScriptReply reply) override;

  // The commands the page may post, in the order they are matched.
  static std::span<const std::string_view> commands();

  // Hands `message` to the page of `view` when it shows the site.
  void deliver(const nlohmann::json& message, platform::WebView& view) const;
  // "scheme://host" and ":port" unless the port is 0, compared with the origin of `site`.
  static bool isSiteOrigin(const Url& site, const std::string& protocol, const std::string& host, int port);
  static bool isSiteOrigin(const Url& site, const std::string& origin);

  // Reading the page's arguments.
  // Text under `key`, cut to `limit` user-perceived characters; empty when not text.
  static std::string text(const nlohmann::json& body, const std::string& key, size_t limit);
  // As `text`, but a longer text is refused (empty) rather than cut, for
  // addresses that would otherwise be opened cut short.
  static std::string boundedText(const nlohmann::json& body, const std::string& key, size_t limit);
  // A finite number with |value| <= bound; none otherwise.
  static std::optional<double> number(const nlohmann::json& body, const std::string& key, double bound);
  static std::optional<PageRect> rect(const nlohmann::json& value);
  static std::vector<PageRect> rects(const nlohmann::json& value);
  static std::optional<std::string> badgeLabel(const nlohmann::json& count);
  static bool isUsableWorkerId(const std::string& id);

 private:
  void run(const std::string& command, platform::WebView& sender, const nlohmann::json& body,
           const platform::ScriptReply& reply);
  void runModelCommand(const std::string& command, platform::WebView& sender, const nlohmann::json& body,
                       const platform::ScriptReply& reply);

  SiteServices& site_;
};

}  // namespace veltrane
