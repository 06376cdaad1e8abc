#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/http_client.h"
#include "runtime/task.h"
#include "base/site_requests.h"
#include "support/test_server.h"

namespace veltrane::testing {

// Requests as the signed-in person, sent straight to the binary's stand-in
// (the page's own client is tested with the site). A 401 throws "not signed
// in" as the page's client does, unless the test wants every status back.
class DirectSiteRequests final : public SiteRequests {
 public:
  enum class On401 { notSignedIn, reply };
  // `http` must outlive the requests.
  explicit DirectSiteRequests(HttpClient& http, On401 on401 = On401::notSignedIn) : http_(http), on401_(on401) {}

  Task<SiteReply> request(std::string method, std::string path, std::optional<nlohmann::json> body,
                          std::optional<std::string>) override {
    HttpRequest r;
    r.method = method;
    r.url = standIn().url() + path;
    if (body) r.body = body->dump();
    HttpResponse response = co_await http_.send(std::move(r));
    if (response.status == 401 && on401_ == On401::notSignedIn) throw SiteRequestError(SiteFailure::notSignedIn);
    co_return SiteReply{response.status, response.body};
  }

 private:
  HttpClient& http_;
  On401 on401_;
};

}  // namespace veltrane::testing
