#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json_fwd.hpp>

#include "base/site_requests.h"
#include "runtime/task.h"

namespace veltrane {

// The agents side's requests to the site as the signed-in person, through
// the in-page client, with the failures put in words a row can show. A
// value: each part that asks keeps a copy. Main thread only.
class SignedInSite {
 public:
  struct Failure : std::exception {
    std::string message;
    bool signedOut = false;
    Failure(std::string m, bool s) : message(std::move(m)), signedOut(s) {}
    const char* what() const noexcept override { return message.c_str(); }
  };

  struct Person {
    std::string actorId;
    std::string handle;
    std::optional<std::string> firstName;
  };

  // None answers as a page that is not there.
  SignedInSite(std::shared_ptr<SiteRequests> site, std::function<bool()> pageReady)
      : site_(std::move(site)), pageReady_(std::move(pageReady)) {}

  // The reply's object on a 2xx; throws Failure otherwise (or Cancelled).
  Task<nlohmann::json> request(std::string method, std::string path, std::optional<nlohmann::json> body) const;
  // Throws Failure, signed out, when the site names no person.
  Task<Person> signedInPerson() const;
  // The person, when the page is ready and the site names one; never throws but Cancelled.
  Task<std::optional<Person>> personIfReady() const;

 private:
  static Task<nlohmann::json> requestOn(std::shared_ptr<SiteRequests> site, std::string method, std::string path,
                                        std::optional<nlohmann::json> body);
  static Task<Person> personOn(std::shared_ptr<SiteRequests> site);
  static Task<std::optional<Person>> personIfReadyOn(std::shared_ptr<SiteRequests> site,
                                                     std::function<bool()> pageReady);

  std::shared_ptr<SiteRequests> site_;
  std::function<bool()> pageReady_;
};

}  // namespace veltrane
