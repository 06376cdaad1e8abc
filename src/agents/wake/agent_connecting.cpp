// Connecting an agent kind as a worker of the signed-in person, and the
// session key a woken agent acts with.

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agents/tools/agent_config.h"
#include "agents/tools/agent_folders.h"
#include "agents/wake/agents_model.h"
#include "platform/login_item.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;
using Identity = AgentSessionStarter::Identity;

namespace {

// A failure whose text the row shows as it stands.
struct ShownFailure : std::runtime_error {
  explicit ShownFailure(const std::string& text) : std::runtime_error(text) {}
};

// Returns object[outer][inner] only when outer is an object and inner is a string; any other shape
// gives none. For example, {"worker":{"id":"w1"}} gives "w1", while {"worker":{"id":5}} gives
// none.
std::optional<std::string> textAt(const json& object, const char* outer, const char* inner) {
  auto o = object.find(outer);
  if (o == object.end() || !o->is_object()) return std::nullopt;
  auto i = o->find(inner);
  if (i == o->end() || !i->is_string()) return std::nullopt;
  return i->get<std::string>();
}

// Thrown from a plain function: g++ 12 cannot throw a text literal's
// conversion from within a coroutine.
[[noreturn]] void fail(const std::string& text) { throw ShownFailure(text); }

// A missing value becomes the generic failure text, which connect then shows on the row.
std::string required(const std::optional<std::string>& value) {
  if (!value) throw ShownFailure(AgentsModel::kGenericFailure);
  return *value;
}

// The name the site stores and shows for a key a woken agent uses.
std::string onThisComputer(AgentKind kind) { return productName(kind) + " on this computer"; }

// The request bodies are built outside the coroutines: g++ 12 cannot keep
// braced JSON literals in a coroutine frame.
json listenerRequest(AgentKind kind, const std::string& choice, bool newWorker) {
  // The listener token gets read scope only. With newWorker, choice is the new worker's name and
  // the provider is set; otherwise choice is the id of an existing worker.
  json request = {{"scopes", json::array({"read"})},
                  {"expiresInDays", 365},
                  {"connectionName", "Veltrane for Linux, " + agentName(kind)}};
  if (newWorker) {
    request["name"] = choice;
    request["provider"] = productName(kind);
  } else {
    request["workerId"] = choice;
  }
  return request;
}

// The base scopes for a key an agent acts with; fetchSessionKey adds the scopes of the worker's
// existing tokens to these.
std::set<std::string> agentKeyScopes() { return {"read", "write"}; }

json keyRequest(AgentKind kind, const std::string& workerId, const std::set<std::string>& scopes) {
  return {{"workerId", workerId}, {"scopes", scopes}, {"connectionName", onThisComputer(kind)}};
}

}  // namespace

// One session-key fetch per kind, shared by every caller that asks while it runs. finish stores
// the result and resolves each waiter exactly once; callers that arrive after done read the result
// directly.
struct AgentsModel::KeyFlight {
  bool done = false;
  std::optional<Identity> result;
  std::vector<Resolver<std::optional<Identity>>> waiting;

  void finish(std::optional<Identity> identity) {
    done = true;
    result = std::move(identity);
    for (auto& r : waiting) r.resolve(result);
    waiting.clear();
  }
};

// --- connecting ---

Task<void> AgentsModel::connect(AgentKind kind, std::string choice, bool newWorker) {
  // Runs on the main thread only, since it reads and writes rows, state and found without locking.
  VELTRANE_ASSERT_MAIN_THREAD();
  // Only kinds found on this computer can connect; for any other kind the row is left untouched.
  if (!found.contains(kind)) co_return;
  ListenStatus status = rows.contains(kind) ? rows[kind].status : ListenStatus::stopped;
  // The row becomes connecting, keeps its listening status and loses its old message.
  rows[kind] = Row{true, status, std::nullopt};
  changed();

  std::optional<NewWorker> made;
  std::optional<std::string> failure;
  try {
    co_await connectSteps(kind, std::move(choice), newWorker, made);
  } catch (const Cancelled&) {
    throw;
  } catch (const SiteFailure& f) {
    failure = f.message;
  } catch (const ShownFailure& f) {
    failure = f.what();
  } catch (const std::exception&) {
    failure = kGenericFailure;
  }
  if (failure) row(kind).message = *failure;
  // A worker made by a failed attempt is offered again, so trying again
  // does not make another one.
  if (made) keepNewWorker(*made, kind);
  // Cleared after any failure message and any kept worker are in place, so a single changed()
  // shows all of them together.
  row(kind).connecting = false;
  changed();
}

// Runs in this order: the signed-in person, the listener token, saving it to the keyring, swapping
// the token id, setting up the agent's configuration, a first check, and only then storing the
// connection. Any throw before the store leaves state.connections without a new entry for the
// kind.
Task<void> AgentsModel::connectSteps(AgentKind kind, std::string choice, bool newWorker,
                                     std::optional<NewWorker>& made) {
  Person person;
  try {
    person = co_await signedInPerson();
  } catch (const SiteFailure& f) {
    // A signed-out failure also shows the main window; the failure still goes up to connect, which
    // shows its message.
    if (f.signedOut) deps_.showMainWindow();
    throw;
  }

  json reply = co_await siteRequest("POST", "/api/connected-agents", listenerRequest(kind, choice, newWorker));
  std::string workerId = required(textAt(reply, "worker", "id"));
  // Set as soon as the site names the worker, before any later step can fail, so connect can offer
  // the same worker again. The name falls back to the requested one.
  if (newWorker) made = NewWorker{workerId, textAt(reply, "worker", "name").value_or(choice)};
  std::string token = required(textAt(reply, "token", "token"));
  std::optional<std::string> tokenId = textAt(reply, "token", "id");

  if (!co_await VeltraneMCP::saveToken(deps_.keyring, token, kind, VeltraneMCP::TokenItem::listener))
    fail("Your computer would not save the connection to the keyring. Try again.");
  // The keyring now holds the new token: the connection names it from here
  // on, and the token it replaces is revoked rather than left live.
  if (auto c = state.connections.find(kind); c != state.connections.end()) {
    std::optional<std::string> old = c->second.listenerTokenId;
    c->second.listenerTokenId = tokenId;
    // The cached token is replaced only when the kind already has an entry in tokens.
    if (tokens.contains(kind)) tokens[kind] = token;
    updateState();
    if (old && old != tokenId) deleteOnSiteLater(*old, "an old listener token");
  }

  // Empty when the kind is no longer found after the waits above.
  std::string path = found.contains(kind) ? found[kind].path : std::string();
  // Only an agent that is not yet set up gets a separate read-and-write key written into its
  // configuration.
  if (!co_await AgentConfig::isSetUp(kind, path)) {
    json keyReply =
        co_await siteRequest("POST", "/api/connected-agents", keyRequest(kind, workerId, agentKeyScopes()));
    std::string key = required(textAt(keyReply, "token", "token"));
    bool setUp = true;
    try {
      co_await AgentConfig::setUp(kind, path, deps_.siteURL, key);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      setUp = false;
    }
    if (!setUp) {
      // The key just made is deleted at once when the reply gave its id; if the delete fails, this
      // is only logged, and the row still gets the setup message.
      if (auto keyId = textAt(keyReply, "token", "id")) {
        try {
          co_await siteRequest("DELETE", "/api/access-tokens/" + *keyId, std::nullopt);
        } catch (const Cancelled&) {
          throw;
        } catch (const std::exception& e) {
          // It stays valid on the site until it expires.
          log::info(std::string("Veltrane could not delete an unused agent key on the site: ") + e.what());
        }
      }
      std::string name = productName(kind);
      fail(name + " would not save its Veltrane setup. Open " + name + " once, then try again.");
    }
  }

  json me;
  try {
    // The first check calls veltrane_me with the new listener token. Any failure other than
    // cancellation becomes a shown failure, even though by this point the new token is already
    // saved and any old one is queued for deletion.
    me = co_await VeltraneMCP::call(*deps_.http, deps_.siteURL, "veltrane_me", json::object(), token);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    fail("Connected, but Veltrane did not answer the first check. Try again.");
  }

  // Storing the connection makes the kind no longer offerable, so its form is dropped.
  state.connections[kind] = connectionFor(kind, workerId, person, me, reply, tokenId);
  connectForms.erase(kind);
  updateState();
  refreshFolderOptions();
  co_await listen(kind);
  // Awaited only to fill the key cache ahead of the first wake; the identity it returns is not
  // used here.
  co_await sessionKey(kind);

  // The login item is turned on only when it is off, and the outcome of that call is ignored.
  if (auto* login = deps_.loginItem; login && !login->isEnabled()) login->setEnabled(true, [](bool) {});
  tellPagesChoiceChanged();
}

// For the same worker, the whole earlier connection is kept. For a different worker, the settings
// are kept but ready and the seen state are reset. A new connection gets default settings. The
// worker name comes from the check's reply, then the listener reply, then agentName.
AgentConnection AgentsModel::connectionFor(AgentKind kind, const std::string& workerId, const Person& person,
                                           const json& me, const json& reply,
                                           const std::optional<std::string>& tokenId) const {
  AgentConnection connection;
  if (auto c = state.connections.find(kind); c != state.connections.end()) {
    connection = c->second;
    if (connection.workerId != workerId) {
      connection.ready = false;
      connection.seen.clear();
      connection.lastSeenId.reset();
    }
  } else {
    connection.folder = AgentConfig::defaultFolder(kind);
    connection.access = WakeAccess::readAndReply;
    connection.approvals = WakeApprovals::never;
    connection.onlyMe = true;
  }
  connection.workerId = workerId;
  connection.workerName =
      textAt(me, "worker", "name").value_or(textAt(reply, "worker", "name").value_or(agentName(kind)));
  connection.personActorId = person.actorId;
  connection.personHandle = person.handle;
  connection.workerActorId = textAt(me, "worker", "actorId");
  connection.listenerTokenId = tokenId;
  return connection;
}

// A wanted worker is applied only once the form lists it. Applying it erases the wish, so it takes
// effect once.
void AgentsModel::applyWantedWorker(AgentKind kind) {
  auto wish = wantedWorkers.find(kind);
  auto form = connectForms.find(kind);
  if (wish == wantedWorkers.end() || form == connectForms.end()) return;
  const auto& workers = form->second.yourWorkers;
  bool listed = std::any_of(workers.begin(), workers.end(), [&](const auto& w) { return w.id == wish->second; });
  // Not listed yet: the wish waits for a later load of the forms.
  if (!listed) return;
  form->second.usesYourWorker = true;
  form->second.workerId = wish->second;
  form->second.edited = true;
  wantedWorkers.erase(wish);
  changed();
}

void AgentsModel::keepNewWorker(const NewWorker& worker, AgentKind kind) {
  // Skipped for a kind that connected after all, or that has no form to take the worker.
  if (state.connections.contains(kind)) return;
  auto form = connectForms.find(kind);
  if (form == connectForms.end()) return;
  form->second.useNewWorker(worker.id, worker.name);
  changed();
}

// --- the connect forms ---

Task<void> AgentsModel::loadConnectForms(bool clearMessages) {
  // Runs one load at a time: a call made while loadingConnectForms is set returns at once, without
  // waiting for the running load.
  VELTRANE_ASSERT_MAIN_THREAD();
  std::vector<AgentKind> kinds = offerableKinds();
  if (loadingConnectForms || kinds.empty()) co_return;
  loadingConnectForms = true;
  if (clearMessages) {
    for (AgentKind kind : kinds)
      if (auto r = rows.find(kind); r != rows.end()) r->second.message.reset();
    changed();
  }

  std::optional<json> reply;
  std::optional<std::string> failure;
  bool signedOut = false;
  try {
    reply = co_await siteRequest("GET", "/api/connected-agents", std::nullopt);
  } catch (const Cancelled&) {
    // The flag is reset before rethrowing; every other path falls through to the reset at the end.
    loadingConnectForms = false;
    throw;
  } catch (const SiteFailure& f) {
    failure = f.message;
    signedOut = f.signedOut;
  } catch (const std::exception&) {
    failure = kGenericFailure;
  }

  if (reply) {
    std::optional<Person> person;
    try {
      person = co_await personActorIfReady();
    } catch (const Cancelled&) {
      loadingConnectForms = false;
      throw;
    } catch (const std::exception& e) {
      // The forms are made without the person's first name.
      log::info(std::string("Veltrane could not look up the signed-in person: ") + e.what());
    }
    std::optional<std::string> personName = person ? person->firstName : std::nullopt;
    // Offerable again after the wait: a kind connected meanwhile gets no form.
    for (AgentKind kind : offerableKinds()) {
      std::optional<ConnectForm> previous;
      // An existing form is passed to make as the previous one. A kind getting its first form has
      // any stale row message cleared instead.
      if (auto f = connectForms.find(kind); f != connectForms.end()) previous = f->second;
      else if (auto r = rows.find(kind); r != rows.end()) r->second.message.reset();
      connectForms[kind] = ConnectForm::make(kind, *reply, personName, previous);
      applyWantedWorker(kind);
    }
  } else {
    // The main window is shown only for a signed-out failure, and only in a load that was asked to
    // clear messages.
    if (clearMessages && signedOut) deps_.showMainWindow();
    // The failure message goes only to kinds without a form, so a form that is already shown stays
    // up with no error.
    for (AgentKind kind : offerableKinds())
      if (!connectForms.contains(kind)) row(kind).message = *failure;
  }
  loadingConnectForms = false;
  changed();
}

// --- deleting tokens on the site ---

void AgentsModel::deleteOnSiteLater(std::string tokenId, std::string what) {
  // Owned by the model's scope and given only a weak pointer, so a pending delete never keeps the
  // model alive.
  own(deleteOnSite(weak_from_this(), std::move(tokenId), std::move(what)));
}

Task<void> AgentsModel::deleteOnSite(std::weak_ptr<AgentsModel> weak, std::string tokenId, std::string what) {
  try {
    Task<json> deleting;
    {
      // The model is held only while the request starts and is released before the wait. If the
      // model is already gone, nothing is deleted.
      auto self = weak.lock();
      if (!self) co_return;
      deleting = self->siteRequest("DELETE", "/api/access-tokens/" + tokenId, std::nullopt);
    }
    co_await deleting;
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // It stays valid on the site until it expires.
    log::info("Veltrane could not delete " + what + " on the site: " + e.what());
  }
}

// --- the session key ---

Task<std::optional<Identity>> AgentsModel::sessionKey(AgentKind kind) {
  // Joins the kind's running flight or starts a new one. The flight leaves keyFlights_ when it
  // ends, so a later call fetches again and relies on fetchSessionKey's own cache.
  VELTRANE_ASSERT_MAIN_THREAD();
  std::shared_ptr<KeyFlight> flight;
  if (auto it = keyFlights_.find(kind); it != keyFlights_.end()) {
    flight = it->second;
  } else {
    flight = std::make_shared<KeyFlight>();
    keyFlights_[kind] = flight;
    // May run to its end before returning.
    own(flySessionKey(weak_from_this(), kind, flight));
  }
  // Needed because the flight may have finished inside own() above, before this point is reached.
  if (flight->done) co_return flight->result;
  auto waiting = awaitCallback<std::optional<Identity>>(
      [flight](Resolver<std::optional<Identity>> r) {
        // Checked again here, since the flight may finish between the check above and this
        // callback.
        if (flight->done)
          r.resolve(flight->result);
        else
          flight->waiting.push_back(std::move(r));
      },
      [] {});
  co_return co_await waiting;
}

Task<void> AgentsModel::flySessionKey(std::weak_ptr<AgentsModel> weak, AgentKind kind,
                                      std::shared_ptr<KeyFlight> flight) {
  std::optional<Identity> identity;
  try {
    Task<std::optional<Identity>> fetching;
    bool asked = false;
    // The model is held only to start the fetch; if it is already gone, the waiters get no key.
    if (auto self = weak.lock()) {
      fetching = self->fetchSessionKey(kind);
      asked = true;
    }
    // Not held across the wait: the model's scope cancels this task when it goes.
    if (asked) identity = co_await fetching;
  } catch (const Cancelled&) {
    // Cancelled with the model: whoever waits gets no key.
  } catch (const std::exception& e) {
    log::info(std::string("Veltrane could not get a session key: ") + e.what());
  }
  // Erased only while the map still holds this very flight, so a newer flight started meanwhile is
  // kept. Erasing before finish means a waiter that asks again starts a fresh fetch.
  if (auto self = weak.lock())
    if (auto it = self->keyFlights_.find(kind); it != self->keyFlights_.end() && it->second == flight)
      self->keyFlights_.erase(it);
  flight->finish(std::move(identity));
}

// A stored key for the current worker is reused without a check when it was confirmed within
// keyRecheck. Otherwise it is checked with veltrane_me, and a matching worker id confirms it. A
// refusal or a different worker falls through to making a new key; any other MCP failure gives
// none. Exceptions of other types go up to flySessionKey, which logs them.
Task<std::optional<Identity>> AgentsModel::fetchSessionKey(AgentKind kind) {
  auto connection = state.connections.find(kind);
  if (connection == state.connections.end()) co_return std::nullopt;
  std::string workerId = connection->second.workerId;
  if (connection->second.sessionKeyWorkerId == workerId) {
    if (auto key = co_await readStoredToken(kind, VeltraneMCP::TokenItem::sessionKey)) {
      // A key this run saw working for this worker a short while ago is
      // not asked about again on every wake.
      auto checked = keyCheckedAt_.find(kind);
      auto known = workerKeys.find(kind);
      if (checked != keyCheckedAt_.end() && known != workerKeys.end() && known->second == *key &&
          std::chrono::steady_clock::now() - checked->second < deps_.timings.keyRecheck)
        co_return Identity{workerId, *key};
      try {
        json me = co_await VeltraneMCP::call(*deps_.http, deps_.siteURL, "veltrane_me", json::object(), *key);
        if (textAt(me, "worker", "id") == workerId) {
          workerKeys[kind] = *key;
          keyCheckedAt_[kind] = std::chrono::steady_clock::now();
          co_return Identity{workerId, *key};
        }
      } catch (const VeltraneMCP::Failure& f) {
        if (f.kind != VeltraneMCP::Failure::Kind::refused) co_return std::nullopt;
      }
    }
  }

  std::string key;
  std::optional<std::string> keyId;
  try {
    // The new key's scopes are read and write plus every scope on this worker's listed tokens; for
    // example, a token listed with ["read","upload"] gives {read, upload, write}.
    json listing = co_await siteRequest("GET", "/api/connected-agents", std::nullopt);
    std::set<std::string> scopes = agentKeyScopes();
    if (auto list = listing.find("tokens"); list != listing.end() && list->is_array())
      for (const auto& entry : *list) {
        // Entries without a string workerId equal to this worker are skipped, because the default
        // null never matches.
        if (!entry.is_object() || entry.value("workerId", json()) != json(workerId)) continue;
        auto s = entry.find("scopes");
        if (s == entry.end() || !s->is_array()) continue;
        for (const auto& scope : *s)
          if (scope.is_string()) scopes.insert(scope.get<std::string>());
      }
    json reply = co_await siteRequest("POST", "/api/connected-agents", keyRequest(kind, workerId, scopes));
    auto token = textAt(reply, "token", "token");
    if (!token) co_return std::nullopt;
    key = *token;
    keyId = textAt(reply, "token", "id");
  } catch (const SiteFailure&) {
    co_return std::nullopt;
  }
  if (!co_await VeltraneMCP::saveToken(deps_.keyring, key, kind, VeltraneMCP::TokenItem::sessionKey))
    co_return std::nullopt;

  // The kind may have been disconnected or moved to another worker meanwhile.
  connection = state.connections.find(kind);
  if (connection == state.connections.end() || connection->second.workerId != workerId) {
    // The new key is deleted on the site in the background, since no connection will use it.
    if (keyId) deleteOnSiteLater(*keyId, "an unused session key");
    co_return std::nullopt;
  }
  std::optional<std::string> old = connection->second.sessionKeyId;
  connection->second.sessionKeyId = keyId;
  // Recording the worker together with the id lets the next call take the stored-key path.
  connection->second.sessionKeyWorkerId = workerId;
  updateState();
  if (old && old != keyId) {
    try {
      // The old key is deleted only after the new one is saved and recorded; if the delete fails,
      // the new key is still returned.
      co_await siteRequest("DELETE", "/api/access-tokens/" + *old, std::nullopt);
    } catch (const SiteFailure& e) {
      // It stays valid on the site until it expires.
      log::info("Veltrane could not delete an old session key on the site: " + e.message);
    }
  }
  // Primes the cache, so a call within keyRecheck returns this key without asking the site.
  workerKeys[kind] = key;
  keyCheckedAt_[kind] = std::chrono::steady_clock::now();
  co_return Identity{workerId, key};
}

}  // namespace veltrane
