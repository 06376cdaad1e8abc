#pragma once

#include <functional>
#include <optional>
#include <string>

#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/weak_factory.h"
#include "base/site_requests.h"

namespace veltrane {

// Where a device token for push messages comes from. Desktop Linux has no
// push service, so the shipped source never yields one; tests hand one in.
class PushTokenSource {
 public:
  virtual ~PushTokenSource() = default;
  // Asks for a token; `onToken` gets it (lower-case hexadecimal), on the main
  // loop, whenever one arrives.
  virtual void registerForRemoteNotifications(std::function<void(std::string)> /*onToken*/) {}
};

// Registers this computer with the site as a device for push messages once
// a person is signed in, notifications are allowed and a token is held;
// remembers the success until the person signs out. Main thread only.
class PushRegistration {
 public:
  // Runs a page script in the main page with one argument, deviceId.
  using PageScriptRunner = std::function<void(const std::string& script, const std::optional<std::string>& deviceId)>;

  PushRegistration(SiteRequests& requests, PageScriptRunner runPageScript, PushTokenSource& tokens);
  ~PushRegistration();
  PushRegistration(const PushRegistration&) = delete;
  PushRegistration& operator=(const PushRegistration&) = delete;

  // "granted" asks the token source for a token; anything else does nothing.
  void permissionKnown(const std::string& permission);
  // A new device token from the token source.
  void storeToken(const std::string& hexToken);
  void sendIfReady();
  // The page's signed-in report (with "setBadge").
  void setSignedIn(bool signedIn);

  const std::optional<std::string>& token() const { return token_; }
  bool signedIn() const { return signedIn_; }
  bool sent() const { return sent_; }
  bool sending() const { return sending_; }

  static nlohmann::json body(const std::string& token);
  static constexpr const char* kStoreScript = "localStorage.setItem('veltrane.push-device-id', deviceId); undefined";
  static constexpr const char* kRemoveScript = "localStorage.removeItem('veltrane.push-device-id'); undefined";

 private:
  Task<void> registerDevice(std::string token, unsigned long session);

  SiteRequests& requests_;
  PageScriptRunner runPageScript_;
  PushTokenSource& tokens_;
  std::optional<std::string> token_;
  bool signedIn_ = false;
  bool sent_ = false;
  bool sending_ = false;
  // Counts sign-outs, so that an answer for an earlier sign-in is not taken
  // for the present one.
  unsigned long session_ = 0;
  TaskScope tasks_;
  // Last, so it goes first.
  WeakFactory<PushRegistration> weak_{this};
};

}  // namespace veltrane
