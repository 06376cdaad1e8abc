#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "base/bridge_targets.h"
#include "platform/desktop.h"
#include "base/site_requests.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"

namespace veltrane {

struct GoogleSignInTiming {
  // How long the browser has to come back before the sign-in counts as cancelled.
  std::chrono::milliseconds browserWait{std::chrono::minutes(10)};
};

// Google sign-in for the site's page. Google does not allow its sign-in in
// an embedded view, so it runs in the person's default browser: a PKCE
// proof key, the sign-in address from the server, the browser, and the
// callback through the application's own scheme; the server then exchanges
// the code for a session. Both server calls run in the main page, so the
// session's cookie lands in the page's own store. The page gets exactly one
// reply per start: {"status": "success", "newSignup"}, {"status":
// "canceled"} or {"status": "error", "message"}.
class GoogleSignIn final : public GoogleSignInTarget {
 public:
  using Timing = GoogleSignInTiming;

  static constexpr const char* kAlreadyOpen = "Sign-in is already open.";
  static constexpr const char* kFailed = "Failed to sign in. Please try again.";
  static constexpr const char* kWaiting = "Waiting for your browser\u2026";

  // `requests` is the in-page HTTP client and `desktop` opens the browser
  // and the waiting window; both must outlive the sign-in.
  GoogleSignIn(SiteRequests& requests, platform::Desktop& desktop, Timing timing = {});
  ~GoogleSignIn() override;
  GoogleSignIn(const GoogleSignIn&) = delete;
  GoogleSignIn& operator=(const GoogleSignIn&) = delete;

  void start(std::function<void(nlohmann::json)> reply) override;
  // A callback address of the application's scheme; true when a sign-in
  // that waits for its browser took it.
  bool receiveCallback(const std::string& url) override;
  // For tests.
  bool isOpen() const { return static_cast<bool>(current_); }

  // The verifier's URL-safe base64 (no padding) and its S256 challenge.
  static std::string base64URL(const unsigned char* bytes, size_t size);
  static std::string challengeFor(const std::string& verifier);
  // The message for a callback's error code.
  static std::string messageForError(const std::string& code);

 private:
  struct Attempt;
  Task<void> run(std::shared_ptr<Attempt> attempt);
  Task<nlohmann::json> signIn(std::shared_ptr<Attempt> attempt);
  Task<std::string> waitForBrowser(std::shared_ptr<Attempt> attempt, std::string address);

  SiteRequests& requests_;
  platform::Desktop& desktop_;
  Timing timing_;
  std::shared_ptr<Attempt> current_;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<GoogleSignIn> weak_{this};
};

}  // namespace veltrane
