/*
 * Asks the site who is signed in and turns its replies into results or `Failure` messages. Each
 * member method forwards to a static "On" function that takes the shared client by value, so the
 * work carries on without this object. `requestOn` turns transport errors, 401 and non-2xx
 * statuses into a `Failure` whose flag is true only when a sign-in is needed, and lets
 * cancellation pass through. `personOn` builds on it and demands a person. `personIfReadyOn` asks
 * only when the page is ready and turns every failure except cancellation into no person.
 */
#include "agents/wake/signed_in_site.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace veltrane {

using nlohmann::json;

namespace {

// Needs `actor.id` and `actor.handle` as strings. The first name is the first whitespace-separated
// word of `displayName`: "Ada Lovelace" gives "Ada", and a missing or blank name leaves it empty.
std::optional<SignedInSite::Person> personFrom(const json& reply) {
  auto actor = reply.find("actor");
  if (actor == reply.end() || !actor->is_object()) return std::nullopt;
  auto id = actor->find("id");
  auto handle = actor->find("handle");
  if (id == actor->end() || !id->is_string() || handle == actor->end() || !handle->is_string()) return std::nullopt;
  SignedInSite::Person person{id->get<std::string>(), handle->get<std::string>(), std::nullopt};
  if (auto name = actor->find("displayName"); name != actor->end() && name->is_string()) {
    std::istringstream words(name->get<std::string>());
    std::string first;
    if (words >> first) person.firstName = first;
  }
  return person;
}

}  // namespace

// The work runs in static functions over a copy of the client, so a task
// begun here does not depend on this object once it has started.
Task<json> SignedInSite::request(std::string method, std::string path, std::optional<json> body) const {
  return requestOn(site_, std::move(method), std::move(path), std::move(body));
}

Task<SignedInSite::Person> SignedInSite::signedInPerson() const { return personOn(site_); }

Task<std::optional<SignedInSite::Person>> SignedInSite::personIfReady() const {
  return personIfReadyOn(site_, pageReady_);
}

Task<json> SignedInSite::requestOn(std::shared_ptr<SiteRequests> site, std::string method, std::string path,
                                   std::optional<json> body) {
  static const char* kSignIn = "Sign in to Veltrane first.";
  SiteReply reply;
  try {
    // A null client counts as not ready, so it gets the connection message below, not the sign-in
    // one.
    if (!site) throw SiteRequestError(SiteFailure::notReady);
    reply = co_await site->request(std::move(method), std::move(path), std::move(body), std::nullopt);
  } catch (const SiteRequestError& e) {
    if (e.failure == SiteFailure::notSignedIn) throw Failure(kSignIn, true);
    throw Failure("Veltrane could not be reached. Check your connection and try again.", false);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw Failure("Veltrane could not be reached. Check your connection and try again.", false);
  }
  // Checked before the body is read, so a 401 always asks for sign-in, whatever the body says.
  if (reply.status == 401) throw Failure(kSignIn, true);
  // Parsed without exceptions: a body that is not a JSON object becomes an empty object, so a
  // failing status then falls back to the generic message.
  json object = json::parse(reply.body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) object = json::object();
  if (reply.status >= 200 && reply.status <= 299) co_return object;
  auto error = object.find("error");
  throw Failure(error != object.end() && error->is_string() ? error->get<std::string>()
                                                            : "Veltrane could not do that just now. Try again.",
                false);
}

Task<SignedInSite::Person> SignedInSite::personOn(std::shared_ptr<SiteRequests> site) {
  json reply = co_await requestOn(std::move(site), "GET", "/api/conversations/actors", std::nullopt);
  auto person = personFrom(reply);
  if (!person) throw Failure("Sign in to Veltrane first.", true);
  co_return *person;
}

Task<std::optional<SignedInSite::Person>> SignedInSite::personIfReadyOn(std::shared_ptr<SiteRequests> site,
                                                                        std::function<bool()> pageReady) {
  // A missing check function, a false check or a null client each give no person without making a
  // request.
  if (!pageReady || !pageReady() || !site) co_return std::nullopt;
  SiteReply reply;
  try {
    reply = co_await site->request("GET", "/api/conversations/actors", std::nullopt, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  // Only exactly 200 counts here, unlike `requestOn`, which accepts anything from 200 to 299.
  if (reply.status != 200) co_return std::nullopt;
  json object = json::parse(reply.body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) co_return std::nullopt;
  co_return personFrom(object);
}

}  // namespace veltrane
