#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/site_requests.h"

namespace veltrane {

namespace platform {
class WebView;
}
class SiteServices;

struct SiteSessionTiming {
  int readyWaits = 120;
  std::chrono::milliseconds readyInterval{250};
  // A fetch the page never answers ends as badResponse after this.
  std::chrono::milliseconds answerTimeout{60000};
};

// The in-page HTTP client: every request made for the signed-in person runs
// as a fetch inside the main window's page, so the page's cookies, CSRF
// token and workspace apply exactly as to the page's own calls.
class SiteSession final : public SiteRequests {
 public:
  using Timing = SiteSessionTiming;

  // Runs in the page of `site`'s main window, which outlives the session.
  explicit SiteSession(SiteServices& site, Timing timing = {}) : site_(site), timing_(timing) {}

  Task<SiteReply> request(std::string method, std::string path, std::optional<nlohmann::json> json,
                          std::optional<std::string> workspaceId) override;

  // Runs the fetch script in the main page; the page-side result object.
  Task<nlohmann::json> run(std::string method, std::string path, std::string body, std::string workspaceId);

  // Starts `script` (the body of an async function taking "deviceId") in the
  // main page without waiting for it or for the page to be ready.
  void runPageScript(const std::string& script, const std::optional<std::string>& deviceId);

  // A same-origin path: one leading "/", no second "/" or "\" right after
  // it, no backslash and no control character anywhere (each could make the
  // page's URL parser resolve it to another host).
  static bool isSamePagePath(const std::string& path);
  static const std::string& fetchScript();

 private:
  platform::WebView* mainWebView() const;
  bool mainPageReady() const;

  SiteServices& site_;
  Timing timing_;
};

}  // namespace veltrane
