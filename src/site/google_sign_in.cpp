/*
 * Runs at most one Google sign-in at a time for the page. `start` stores the page's reply in a
 * shared Attempt, makes it `current_` and spawns `run`, which awaits `signIn` and turns its
 * result, or any thrown error, into one JSON reply. `signIn` makes a PKCE verifier and challenge,
 * asks the server for the sign-in address, waits in `waitForBrowser` for the scheme callback, then
 * posts the code with the verifier. The wait ends through `Attempt::endWait`, whether it comes
 * from `receiveCallback`, the waiting window's Cancel, the timer or teardown. `current_` blocks a
 * second start and is cleared only by the run that owns it.
 */
#include "site/google_sign_in.h"

#include <glib.h>
#include <sys/random.h>

#include <optional>

#include <nlohmann/json.hpp>

#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/timer.h"
#include "runtime/url.h"
#include "site/deep_links.h"
#include "site/site_session.h"

namespace veltrane {
namespace {

using nlohmann::json;

// The person cancelled, the browser said "canceled", or it never came back.
struct SignInCancelled : std::runtime_error {
  SignInCancelled() : std::runtime_error("canceled") {}
};
// Its text goes only to the log: `run` catches it as a std::exception and the page gets `kFailed`.
struct SignInFailed : std::runtime_error {
  explicit SignInFailed(const std::string& why) : std::runtime_error(why) {}
};

// The page's error shape, e.g. {"status":"error","message":"Failed to sign in. Please try
// again."}.
json errorReply(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

json parsedObject(const std::string& body) {
  // Parsing with exceptions off turns a body that is not JSON into a discarded value, which is not
  // an object, so callers get a null json and find no keys.
  auto parsed = json::parse(body, nullptr, false);
  return parsed.is_object() ? parsed : json();
}

// The server's own "error" text of a reply body, else the generic message.
std::string serverMessage(const json& body) {
  if (body.is_object())
    if (auto it = body.find("error"); it != body.end() && it->is_string()) return it->get<std::string>();
  return GoogleSignIn::kFailed;
}

// The pointer points into `body`, so it is valid only while that json lives unchanged; a missing
// key or a non-string value gives nullptr.
const std::string* stringAt(const json& body, const char* key) {
  if (!body.is_object()) return nullptr;
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The first item of that name, counted only with a value.
std::optional<std::string> firstValue(const DeepLinks::Parts& parts, const std::string& name) {
  for (const auto& item : parts.query)
    if (item.name == name) return item.value;
  return std::nullopt;
}

}  // namespace

// One start's state: the page's reply, the spawned task, and, during the browser wait, the pending
// resolver, the waiting window and the timeout. The callbacks hold it only weakly.
struct GoogleSignIn::Attempt {
  std::function<void(json)> reply;
  TaskHandle task;
  std::optional<Resolver<std::string>> browser;
  std::unique_ptr<platform::WaitingWindow> waiting;
  Timer timeout;

  // Settles the wait for the browser, once.
  void endWait(std::optional<std::string> callback) {
    // Taking the resolver out first makes every later call (Cancel, timer, callback, run's own
    // cleanup) find nothing to settle and only close the window and stop the timer again.
    auto resolver = std::exchange(browser, std::nullopt);
    waiting.reset();
    timeout.stop();
    if (!resolver) return;
    if (callback)
      resolver->resolve(*callback);
    else
      resolver->reject(std::make_exception_ptr(SignInCancelled()));
  }
};

GoogleSignIn::GoogleSignIn(SiteRequests& requests, platform::Desktop& desktop, Timing timing)
    : requests_(requests), desktop_(desktop), timing_(timing) {}

GoogleSignIn::~GoogleSignIn() {
  // Invalidated first, so a `run` that resumes during the cancel sees `alive` false and leaves
  // `current_` alone; ending the wait then closes the window and stops the timer.
  weak_.invalidate();
  if (current_) {
    current_->task.cancel();
    current_->endWait(std::nullopt);
  }
}

std::string GoogleSignIn::base64URL(const unsigned char* bytes, size_t size) {
  // Standard base64 with '+' → '-', '/' → '_' and '=' dropped: 32 bytes give 44 characters with
  // one '=', so 43.
  g_autofree char* encoded = g_base64_encode(bytes, size);
  std::string out;
  for (const char* p = encoded; *p; ++p) {
    if (*p == '=') continue;
    out += *p == '+' ? '-' : *p == '/' ? '_' : *p;
  }
  return out;
}

std::string GoogleSignIn::challengeFor(const std::string& verifier) {
  GChecksum* checksum = g_checksum_new(G_CHECKSUM_SHA256);
  g_checksum_update(checksum, reinterpret_cast<const guchar*>(verifier.data()), static_cast<gssize>(verifier.size()));
  unsigned char digest[32];
  gsize length = sizeof digest;
  // SHA-256 fills all 32 bytes, so the challenge is 43 characters too.
  g_checksum_get_digest(checksum, digest, &length);
  g_checksum_free(checksum);
  return base64URL(digest, length);
}

std::string GoogleSignIn::messageForError(const std::string& code) {
  if (code == "ambiguous_email") return "Multiple accounts exist for this email. Contact support to finish signing in.";
  if (code == "email_unverified")
    return "Google has not verified this email address. Verify it with Google, then try again.";
  // Any other code, the empty one included, gets the general message.
  return kFailed;
}

void GoogleSignIn::start(std::function<void(json)> reply) {
  // The guard holds from the first step to the reply, so two starts never
  // share the browser or the server's calls.
  if (current_) {
    reply(errorReply(kAlreadyOpen));
    return;
  }
  // `current_` is set before spawning, so a start made while the task is being set up is refused.
  auto attempt = std::make_shared<Attempt>();
  attempt->reply = std::move(reply);
  current_ = attempt;
  attempt->task = tasks_.spawn(run(attempt));
}

Task<void> GoogleSignIn::run(std::shared_ptr<Attempt> attempt) {
  auto alive = weak_.weak();
  json outcome;
  try {
    outcome = co_await signIn(attempt);
  } catch (const SignInCancelled&) {
    outcome = {{"status", "canceled"}};
  } catch (const Cancelled&) {
    outcome = {{"status", "canceled"}};
  } catch (const std::exception& e) {
    // The page shows the general words; the log keeps why.
    log::error(std::string("Veltrane's Google sign-in failed: ") + e.what());
    outcome = errorReply(kFailed);
  }
  // Ends any wait still open, e.g. after an exception thrown mid-wait, so the window and timer
  // never outlive the attempt.
  attempt->endWait(std::nullopt);
  // Only its own attempt is cleared: a newer one keeps its guard.
  if (alive && current_ == attempt) current_.reset();
  // The reply is taken out before it is called, so it runs at most once; `current_` is already
  // cleared, so a reply that starts again is accepted.
  if (auto reply = std::exchange(attempt->reply, nullptr)) reply(std::move(outcome));
}

Task<json> GoogleSignIn::signIn(std::shared_ptr<Attempt> attempt) {
  unsigned char random[32];
  size_t filled = 0;
  // Keeps filling until all 32 bytes are there: an EINTR retries, a short read continues from
  // `filled`, and zero or any other error ends the sign-in.
  while (filled < sizeof random) {
    ssize_t got = getrandom(random + filled, sizeof random - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) throw SignInFailed("no random bytes for the verifier");
    filled += static_cast<size_t>(got);
  }
  std::string verifier = base64URL(random, sizeof random);
  std::string challenge = challengeFor(verifier);

  // The challenge holds only URL-safe base64 characters, so it goes into the query unescaped.
  auto asking = requests_.request("GET", "/api/auth/google/url?client=app&challenge=" + challenge, std::nullopt,
                                  std::nullopt);
  SiteReply start = co_await std::move(asking);
  // Only the body counts here, whatever the status.
  json body = parsedObject(start.body);
  const std::string* address = stringAt(body, "continueUrl");
  if (!address) address = stringAt(body, "url");
  // The address must start with "https:" and also parse with the https scheme; otherwise the
  // server's "error" text or the general message is returned.
  if (!address || !address->starts_with("https:") || !Url::parse(*address) || Url::parse(*address)->scheme != "https")
    co_return errorReply(serverMessage(body));

  auto waiting = waitForBrowser(attempt, *address);
  // A cancel, a timeout or a lost attempt throws SignInCancelled from here, and `run` turns it
  // into {"status":"canceled"}.
  std::string callback = co_await std::move(waiting);

  auto parts = DeepLinks::parse(callback);
  // Only the scheme's "auth" host with the "/callback" path is taken as the answer.
  if (!parts || parts->host != "auth" || parts->path != "/callback") co_return errorReply(kFailed);
  if (auto error = firstValue(*parts, "error")) {
    // The browser's own "canceled" counts as a cancellation, not an error.
    if (*error == "canceled") throw SignInCancelled();
    co_return errorReply(messageForError(*error));
  }
  auto code = firstValue(*parts, "code");
  if (!code) co_return errorReply(kFailed);

  // The server checks this verifier against the challenge it was given, tying the code to this
  // attempt.
  auto exchanging = requests_.request("POST", "/api/auth/app/exchange", json{{"code", *code}, {"verifier", verifier}},
                                      std::nullopt);
  SiteReply exchanged = co_await std::move(exchanging);
  json result = parsedObject(exchanged.body);
  // Any status outside 200..299 is a failure; `newSignup` is true only when the reply carries the
  // boolean true.
  if (exchanged.status < 200 || exchanged.status > 299) co_return errorReply(serverMessage(result));
  bool newSignup = false;
  if (result.is_object())
    if (auto it = result.find("newSignup"); it != result.end() && it->is_boolean()) newSignup = it->get<bool>();
  co_return json{{"status", "success"}, {"newSignup", newSignup}};
}

// The default browser has no "closed" event to tell: a small window waits
// with Cancel, and the wait ends on its own after `browserWait`.
Task<std::string> GoogleSignIn::waitForBrowser(std::shared_ptr<Attempt> attempt, std::string address) {
  // Failing to open the browser throws SignInFailed, so the page gets the general error.
  if (!desktop_.openInDefaultProgram(address)) throw SignInFailed("the browser could not be opened");
  // Weak captures keep the window, timer and cancel callbacks from holding the attempt alive after
  // `run` is done.
  std::weak_ptr<Attempt> weak = attempt;
  auto wait = awaitCallback<std::string>(
      [weak, this](Resolver<std::string> resolver) {
        auto attempt = weak.lock();
        // The attempt is gone, so the wait ends as a cancellation at once.
        if (!attempt) return resolver.reject(std::make_exception_ptr(SignInCancelled()));
        attempt->browser = resolver;
        attempt->waiting = desktop_.showWaitingWindow(kWaiting, [weak] {
          if (auto a = weak.lock()) a->endWait(std::nullopt);
        });
        // Runs out after `browserWait` (ten minutes by default) and ends the wait as a
        // cancellation, like Cancel does.
        attempt->timeout.start(timing_.browserWait, false, [weak] {
          if (auto a = weak.lock()) a->endWait(std::nullopt);
        });
      },
      [weak] {
        // Ends the wait with no callback, so the awaiting coroutine gets a cancellation.
        if (auto a = weak.lock()) a->endWait(std::nullopt);
      });
  std::string callback = co_await std::move(wait);
  co_return callback;
}

bool GoogleSignIn::receiveCallback(const std::string& url) {
  // Taken only while a resolver is pending and the URL parses as a deep link; host and path are
  // checked later in `signIn`, which answers a wrong callback with the general error.
  if (!current_ || !current_->browser || !DeepLinks::parse(url)) return false;
  current_->endWait(url);
  return true;
}

}  // namespace veltrane
