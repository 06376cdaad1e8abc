#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.h"

namespace veltrane {

// Requests made for the signed-in person, through the signed-in page so its
// cookies, CSRF token and workspace apply. The in-page HTTP client is the
// real one; callers take this interface so tests can record instead.
struct SiteReply {
  int status = 0;
  std::string body;  // the response text's UTF-8 bytes
};

enum class SiteFailure { notReady, notSignedIn, badResponse };

struct SiteRequestError : std::runtime_error {
  explicit SiteRequestError(SiteFailure f)
      : std::runtime_error(f == SiteFailure::notReady      ? "notReady"
                           : f == SiteFailure::notSignedIn ? "notSignedIn"
                                                           : "badResponse"),
        failure(f) {}
  SiteFailure failure;
};

class SiteRequests {
 public:
  virtual ~SiteRequests() = default;
  // Every status but 401 is returned; throws SiteRequestError or Cancelled.
  virtual Task<SiteReply> request(std::string method, std::string path, std::optional<nlohmann::json> json,
                                  std::optional<std::string> workspaceId) = 0;
};

}  // namespace veltrane
