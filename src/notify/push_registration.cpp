/*
 * Registers this computer with the site once a sign-in, a granted permission and a token are all
 * present, and records the result in the page's local storage. permissionKnown asks the token
 * source; storeToken and setSignedIn both funnel into sendIfReady, which starts at most one
 * registerDevice at a time. session_ ties each request to the sign-in it began under, so a
 * sign-out in between makes its answer count for nothing.
 */
#include "notify/push_registration.h"

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/cancel.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

PushRegistration::PushRegistration(SiteRequests& requests, PageScriptRunner runPageScript, PushTokenSource& tokens)
    : requests_(requests), runPageScript_(std::move(runPageScript)), tokens_(tokens) {}

PushRegistration::~PushRegistration() {
  weak_.invalidate();
  tasks_.cancelAll();
}

void PushRegistration::permissionKnown(const std::string& permission) {
  if (permission != "granted") return;
  auto alive = weak_.weak();
  // The token may arrive at any later time, so the callback checks the weak reference before
  // storing it.
  tokens_.registerForRemoteNotifications([this, alive](std::string hexToken) {
    if (alive) storeToken(hexToken);
  });
}

void PushRegistration::storeToken(const std::string& hexToken) {
  token_ = hexToken;
  sendIfReady();
}

json PushRegistration::body(const std::string& token) {
  return json{{"kind", "ios"},       {"transport", "apns"}, {"token", token},
              {"apnsSandbox", false}, {"label", "Mac"},     {"appVersion", appVersion()}};
}

void PushRegistration::sendIfReady() {
  // Nothing is sent while signed out, after a success in this sign-in, while a request is under
  // way, or without a token.
  if (!signedIn_ || sent_ || sending_ || !token_) return;
  sending_ = true;
  tasks_.spawn(registerDevice(*token_, session_));
}

void PushRegistration::setSignedIn(bool signedIn) {
  signedIn_ = signedIn;
  if (!signedIn) {
    // Signing out clears the success and starts a new session, so the next sign-in registers
    // again.
    sent_ = false;
    ++session_;
    return;
  }
  sendIfReady();
}

Task<void> PushRegistration::registerDevice(std::string token, unsigned long session) {
  auto alive = weak_.weak();
  std::optional<SiteReply> reply;
  std::string failure;
  try {
    reply = co_await requests_.request("POST", "/api/notifications/devices", body(token), std::nullopt);
  } catch (const Cancelled&) {
    // Cancelled after destruction: no member may be touched, so the task just ends.
    if (!alive) co_return;
    failure = "cancelled";
  } catch (const std::exception& e) {
    failure = e.what();
  }
  sending_ = false;
  if (session != session_) {
    // The person signed out while this was under way: the answer belongs to
    // that sign-in. Whoever is signed in now registers afresh.
    sendIfReady();
    co_return;
  }
  // A reply outside 200 to 299, such as 403, counts as a failure just like a thrown error.
  if (reply && (reply->status < 200 || reply->status > 299)) failure = "status " + std::to_string(reply->status);
  if (!failure.empty()) {
    // Tried again at the next sign-in or token.
    log::info("Veltrane could not register this device for notifications: " + failure);
    co_return;
  }
  sent_ = true;
  std::optional<std::string> deviceId;
  json answer = json::parse(reply->body, nullptr, false);
  if (answer.is_object()) {
    auto off = answer.find("off");
    // An answer with off set to true, or without a string device id, removes the stored id instead
    // of storing one.
    bool isOff = off != answer.end() && off->is_boolean() && off->get<bool>();
    auto device = answer.find("device");
    if (!isOff && device != answer.end() && device->is_object()) {
      auto id = device->find("id");
      if (id != device->end() && id->is_string()) deviceId = id->get<std::string>();
    }
  }
  auto run = runPageScript_;
  std::string script = deviceId ? kStoreScript : kRemoveScript;
  // The script runs on the main loop with a copy of the runner, so it does not depend on this
  // object.
  postToMain([run, script, deviceId] { run(script, deviceId); });
}

}  // namespace veltrane
