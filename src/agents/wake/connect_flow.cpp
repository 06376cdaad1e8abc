// Connecting an agent kind as a worker of the signed-in person, the connect
// forms, disconnecting, and the session key a woken agent acts with.

#include <algorithm>
#include <set>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_folders.h"
#include "agents/wake/connect_flow.h"
#include "agents/wake/wake_dispatcher.h"
#include "platform/login_item.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;
using Identity = ConnectFlow::Identity;
using Person = SignedInSite::Person;

namespace {

// A failure whose text the row shows as it stands.
struct ShownFailure : std::runtime_error {
  // connectTask shows what() of this failure on the row unchanged, instead of the generic text.
  explicit ShownFailure(const std::string& text) : std::runtime_error(text) {}
};

// Returns object[outer][inner] when both exist and the inner value is a string. For example,
// {"worker":{"id":"w1"}} with "worker","id" gives "w1"; a numeric id gives nothing.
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

// A missing value becomes kGenericFailure, shown on the row.
std::string required(const std::optional<std::string>& value) {
  if (!value) throw ShownFailure(ConnectFlow::kGenericFailure);
  return *value;
}

// The name the site stores and shows for a key a woken agent uses.
std::string onThisComputer(AgentKind kind) { return productName(kind) + " on this computer"; }

// The request bodies are built outside the coroutines: g++ 12 cannot keep
// braced JSON literals in a coroutine frame.
json listenerRequest(AgentKind kind, const std::string& choice, bool newWorker) {
  // The listener token only reads and lasts 365 days. A new worker is named by the choice; an
  // existing worker is named by its id.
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

// A key for a woken agent needs both read and write; fetchSessionKey adds the scopes of the
// worker's existing tokens to this set.
std::set<std::string> agentKeyScopes() { return {"read", "write"}; }

json keyRequest(AgentKind kind, const std::string& workerId, const std::set<std::string>& scopes) {
  return {{"workerId", workerId}, {"scopes", scopes}, {"connectionName", onThisComputer(kind)}};
}

}  // namespace

// There is one flight per kind in keyFlights_ while a fetch runs; every sessionKey call for that
// kind during the fetch waits on the same flight.
struct ConnectFlow::KeyFlight {
  bool done = false;
  std::optional<Identity> result;
  std::vector<Resolver<std::optional<Identity>>> waiting;

  void finish(std::optional<Identity> identity) {
    done = true;
    result = std::move(identity);
    // Each waiter is resolved once with the same result, and the list is cleared so no resolver is
    // called twice.
    for (auto& r : waiting) r.resolve(result);
    waiting.clear();
  }
};

ConnectFlow::ConnectFlow(AgentsStore& store, InboxListener& listener, Dependencies deps)
    : store_(store), listener_(listener), deps_(std::move(deps)) {}

// Cancelling the scope's tasks on destruction stops the coroutines that would otherwise lock a
// flow that no longer exists.
ConnectFlow::~ConnectFlow() { cancelTasks(); }

// The flow is built into a shared_ptr because its coroutines hold it through weak_from_this.
std::shared_ptr<ConnectFlow> ConnectFlow::make(AgentsStore& store, InboxListener& listener, Dependencies deps) {
  return std::shared_ptr<ConnectFlow>(new ConnectFlow(store, listener, std::move(deps)));
}

// Throwing Cancelled lets a task whose flow went unwind from any step; the callers rethrow it
// rather than showing it.
std::shared_ptr<ConnectFlow> ConnectFlow::owner(const std::weak_ptr<ConnectFlow>& weak) {
  auto self = weak.lock();
  if (!self) throw Cancelled();
  return self;
}

// --- connecting ---

Task<void> ConnectFlow::connect(AgentKind kind, std::string choice, bool newWorker) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return connectTask(weak_from_this(), kind, std::move(choice), newWorker);
}

// Marks the row as connecting, runs connectSteps and turns failures into the row message: a site
// failure's own message, a ShownFailure's text, or kGenericFailure. Cancelled passes through and
// leaves the row untouched.
Task<void> ConnectFlow::connectTask(std::weak_ptr<ConnectFlow> weak, AgentKind kind, std::string choice,
                                    bool newWorker) {
  {
    auto self = owner(weak);
    AgentsStore& store = self->store_;
    if (!store.found.contains(kind)) co_return;
    // The listening status is kept while the row is replaced; a kind with no row counts as
    // stopped.
    AgentsStore::ListenStatus status =
        store.rows.contains(kind) ? store.rows[kind].status : AgentsStore::ListenStatus::stopped;
    // When another copy owns the folder, the row only gets kAnotherCopy and is never marked as
    // connecting.
    if (!store.ownsFolder) {
      store.rows[kind] = AgentsStore::Row{false, status, std::string(kAnotherCopy)};
      store.changed();
      co_return;
    }
    store.rows[kind] = AgentsStore::Row{true, status, std::nullopt};
    store.changed();
  }

  std::optional<NewWorker> made;
  std::optional<std::string> failure;
  try {
    co_await connectSteps(weak, kind, std::move(choice), newWorker, made);
  } catch (const Cancelled&) {
    throw;
  } catch (const SignedInSite::Failure& f) {
    failure = f.message;
  } catch (const ShownFailure& f) {
    failure = f.what();
  } catch (const std::exception&) {
    failure = kGenericFailure;
  }
  // This can itself throw Cancelled if the flow went during connectSteps.
  auto self = owner(weak);
  if (failure) self->store_.row(kind).message = *failure;
  // A worker made by a failed attempt is offered again, so trying again
  // does not make another one.
  if (made) self->keepNewWorker(*made, kind);
  // connecting is cleared on every outcome that reaches here, whether it succeeded or failed.
  self->store_.row(kind).connecting = false;
  self->store_.changed();
}

// In order, the steps are: the signed-in person, the listener token (which also creates the worker
// when newWorker is set), saving it to the keyring, recording the token id, setting up the agent
// if needed, a veltrane_me check, storing the connection, listening, a session key, and the login
// item. Any step can throw, which ends the rest.
Task<void> ConnectFlow::connectSteps(std::weak_ptr<ConnectFlow> weak, AgentKind kind, std::string choice,
                                     bool newWorker, std::optional<NewWorker>& made) {
  // The site, the keyring and the HTTP client outlive the flow's tasks; the
  // flow itself is looked for again after each wait.
  SignedInSite site = owner(weak)->deps_.site;
  platform::Keyring* keyring = nullptr;
  HttpClient* http = nullptr;
  Url siteURL;
  {
    auto self = owner(weak);
    keyring = self->deps_.keyring;
    http = self->deps_.http;
    siteURL = self->deps_.siteURL;
  }

  Person person;
  try {
    person = co_await site.signedInPerson();
  } catch (const SignedInSite::Failure& f) {
    // A signed-out person gets the main window, and the failure is rethrown so the row still shows
    // its message.
    if (f.signedOut) owner(weak)->deps_.showMainWindow();
    throw;
  }

  json reply = co_await site.request("POST", "/api/connected-agents", listenerRequest(kind, choice, newWorker));
  std::string workerId = required(textAt(reply, "worker", "id"));
  // made is set as soon as the worker exists, so a later failure can still offer it back to the
  // form.
  if (newWorker) made = NewWorker{workerId, textAt(reply, "worker", "name").value_or(choice)};
  std::string token = required(textAt(reply, "token", "token"));
  std::optional<std::string> tokenId = textAt(reply, "token", "id");

  if (!co_await VeltraneMCP::saveToken(keyring, token, kind, VeltraneMCP::TokenItem::listener))
    fail("Your computer would not save the connection to the keyring. Try again.");
  std::string path;
  {
    auto self = owner(weak);
    AgentsState& state = self->store_.state;
    // The keyring now holds the new token: the connection names it from here
    // on, and the token it replaces is revoked rather than left live.
    if (auto c = state.connections.find(kind); c != state.connections.end()) {
      std::optional<std::string> old = c->second.listenerTokenId;
      c->second.listenerTokenId = tokenId;
      self->listener_.replaceToken(kind, token);
      self->store_.updateState();
      if (old && old != tokenId) self->deleteOnSiteLater(*old, "an old listener token");
    }
    // path stays empty if the kind was not found.
    if (auto found = self->store_.found.find(kind); found != self->store_.found.end()) path = found->second.path;
  }

  // Only an agent that is not set up gets a separate read-and-write key written into its
  // configuration.
  if (!co_await AgentConfig::isSetUp(kind, path)) {
    json keyReply = co_await site.request("POST", "/api/connected-agents", keyRequest(kind, workerId, agentKeyScopes()));
    std::string key = required(textAt(keyReply, "token", "token"));
    bool setUp = true;
    try {
      co_await AgentConfig::setUp(kind, path, siteURL, key);
    } catch (const Cancelled&) {
      throw;
    } catch (const std::exception&) {
      setUp = false;
    }
    // The flag carries the failure out of the handler, because C++ does not allow co_await inside
    // a catch handler.
    if (!setUp) {
      // The unused key is deleted before failing, as a best effort.
      if (auto keyId = textAt(keyReply, "token", "id")) {
        try {
          co_await site.request("DELETE", "/api/access-tokens/" + *keyId, std::nullopt);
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
    // This first call uses the listener token. Any failure other than Cancelled becomes the
    // message below.
    me = co_await VeltraneMCP::call(*http, siteURL, "veltrane_me", json::object(), token);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    fail("Connected, but Veltrane did not answer the first check. Try again.");
  }

  Task<void> listening;
  {
    auto self = owner(weak);
    // connectionFor merges the new worker into any existing connection. The form goes because the
    // kind is no longer offerable.
    self->store_.state.connections[kind] = self->connectionFor(kind, workerId, person, me, reply, tokenId);
    self->store_.connectForms.erase(kind);
    self->store_.updateState();
    self->deps_.refreshFolderOptions();
    // The listen task is obtained under the lock and awaited after the lock is released.
    listening = self->listener_.listen(kind);
  }
  co_await listening;
  // The session key is fetched now so that the first wake finds it cached; its result is not
  // needed here.
  Task<std::optional<Identity>> keying = owner(weak)->sessionKey(kind);
  co_await keying;

  auto self = owner(weak);
  // The login item is switched on only when there is one and it is off; the callback ignores the
  // outcome.
  if (auto* login = self->deps_.loginItem; login && !login->isEnabled()) login->setEnabled(true, [](bool) {});
  self->deps_.choiceChanged();
}

// An existing connection keeps its settings. If its worker changed, ready, seen and lastSeenId
// reset. A new connection starts in the default folder with read-and-reply access, no approvals
// and only the person.
AgentConnection ConnectFlow::connectionFor(AgentKind kind, const std::string& workerId, const Person& person,
                                           const json& me, const json& reply,
                                           const std::optional<std::string>& tokenId) const {
  const AgentsState& state = store_.state;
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
  // The name comes from veltrane_me, then from the connect reply, then from agentName(kind).
  connection.workerName =
      textAt(me, "worker", "name").value_or(textAt(reply, "worker", "name").value_or(agentName(kind)));
  connection.personActorId = person.actorId;
  connection.personHandle = person.handle;
  connection.workerActorId = textAt(me, "worker", "actorId");
  connection.listenerTokenId = tokenId;
  return connection;
}

// A wanted worker waits until the kind's form lists it. The form then uses that worker and is
// marked edited, and the wish is spent.
void ConnectFlow::applyWantedWorker(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& wantedWorkers = store_.wantedWorkers;
  auto wish = wantedWorkers.find(kind);
  auto form = store_.connectForms.find(kind);
  if (wish == wantedWorkers.end() || form == store_.connectForms.end()) return;
  const auto& workers = form->second.yourWorkers;
  bool listed = std::any_of(workers.begin(), workers.end(), [&](const auto& w) { return w.id == wish->second; });
  // Not listed yet: the wish waits for a later load of the forms.
  if (!listed) return;
  form->second.usesYourWorker = true;
  form->second.workerId = wish->second;
  form->second.edited = true;
  wantedWorkers.erase(wish);
  store_.changed();
}

// Used only while the kind is unconnected and has a form, so the next attempt reuses the worker
// made by a failed one.
void ConnectFlow::keepNewWorker(const NewWorker& worker, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  if (store_.state.connections.contains(kind)) return;
  auto form = store_.connectForms.find(kind);
  if (form == store_.connectForms.end()) return;
  form->second.useNewWorker(worker.id, worker.name);
  store_.changed();
}

// --- the connect forms ---

Task<void> ConnectFlow::loadConnectForms(bool clearMessages) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return loadFormsSteps(weak_from_this(), clearMessages);
}

// loadingConnectForms lets only one load run at a time. Nothing loads when no kind is offerable.
Task<void> ConnectFlow::loadFormsSteps(std::weak_ptr<ConnectFlow> weak, bool clearMessages) {
  SignedInSite site = owner(weak)->deps_.site;
  {
    auto self = owner(weak);
    AgentsStore& store = self->store_;
    std::vector<AgentKind> kinds = store.offerableKinds();
    if (store.loadingConnectForms || kinds.empty()) co_return;
    store.loadingConnectForms = true;
    if (clearMessages) {
      for (AgentKind kind : kinds)
        if (auto r = store.rows.find(kind); r != store.rows.end()) r->second.message.reset();
      store.changed();
    }
  }
  // Cancelled: the next load may run.
  auto stopLoading = [&weak] {
    // The weak pointer is taken by reference; it lives in the coroutine frame for as long as the
    // lambda is used.
    if (auto self = weak.lock()) self->store_.loadingConnectForms = false;
  };

  std::optional<json> reply;
  std::optional<std::string> failure;
  bool signedOut = false;
  try {
    reply = co_await site.request("GET", "/api/connected-agents", std::nullopt);
  } catch (const Cancelled&) {
    stopLoading();
    throw;
  } catch (const SignedInSite::Failure& f) {
    failure = f.message;
    signedOut = f.signedOut;
  } catch (const std::exception&) {
    failure = kGenericFailure;
  }

  std::optional<Person> person;
  if (reply) {
    try {
      // The person is looked up only after a successful listing, and failing to find them only
      // logs.
      person = co_await site.personIfReady();
    } catch (const Cancelled&) {
      stopLoading();
      throw;
    } catch (const std::exception& e) {
      // The forms are made without the person's first name.
      log::info(std::string("Veltrane could not look up the signed-in person: ") + e.what());
    }
  }

  auto self = owner(weak);
  AgentsStore& store = self->store_;
  if (reply) {
    std::optional<std::string> personName = person ? person->firstName : std::nullopt;
    // Offerable again after the wait: a kind connected meanwhile gets no form.
    for (AgentKind kind : store.offerableKinds()) {
      // The previous form is passed to ConnectForm::make. A kind getting its first form also loses
      // its old row message.
      std::optional<ConnectForm> previous;
      if (auto f = store.connectForms.find(kind); f != store.connectForms.end()) previous = f->second;
      else if (auto r = store.rows.find(kind); r != store.rows.end()) r->second.message.reset();
      store.connectForms[kind] = ConnectForm::make(kind, *reply, personName, previous);
      self->applyWantedWorker(kind);
    }
  } else {
    // The main window opens only for a signed-out failure of a load that clears messages.
    if (clearMessages && signedOut) self->deps_.showMainWindow();
    // The failure is written only on kinds without a form, so kinds with forms keep showing them.
    for (AgentKind kind : store.offerableKinds())
      if (!store.connectForms.contains(kind)) store.row(kind).message = *failure;
  }
  // The flag is cleared after both outcomes; cancellation clears it through stopLoading.
  store.loadingConnectForms = false;
  store.changed();
}

// --- disconnecting ---

namespace {

// Both keyring items of the kind are deleted, listener first, then session key.
Task<void> forgetTokens(platform::Keyring* keyring, AgentKind kind) {
  co_await VeltraneMCP::deleteToken(keyring, kind, VeltraneMCP::TokenItem::listener);
  co_await VeltraneMCP::deleteToken(keyring, kind, VeltraneMCP::TokenItem::sessionKey);
}

Task<void> removeSessionConfig(std::string workerId) {
  // A file of the application's folder: off the main loop.
  auto removing = inBackground([workerId] {
    try {
      AgentConfig::removeSessionMCPConfig(workerId);
    } catch (const std::exception& e) {
      log::error(std::string("Veltrane could not remove a disconnected worker's agent setup: ") + e.what());
    }
    return true;
  });
  co_await removing;
}

}  // namespace

Task<void> ConnectFlow::reloadForms(std::weak_ptr<ConnectFlow> weak) {
  // After the disconnect has returned, as its last step.
  co_await sleepFor(std::chrono::milliseconds(0));
  Task<void> loading;
  {
    auto self = weak.lock();
    if (!self) co_return;
    loading = self->loadConnectForms(false);
  }
  co_await loading;
}

// Removes everything tied to the kind: the listener, keyring tokens, cached keys, the connection
// and its session configuration, held and waiting items, and chats. It then saves, resets the row,
// tells the pages, deletes the connection's tokens on the site and reloads the forms. The token
// ids are read before the connection is erased.
void ConnectFlow::disconnect(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  listener_.forget(kind);
  tasks_.spawn(forgetTokens(deps_.keyring, kind));
  workerKeys_.erase(kind);
  keyCheckedAt_.erase(kind);
  AgentsState& state = store_.state;
  std::optional<std::string> listenerTokenId, sessionKeyId;
  if (auto c = state.connections.find(kind); c != state.connections.end()) {
    listenerTokenId = c->second.listenerTokenId;
    sessionKeyId = c->second.sessionKeyId;
    tasks_.spawn(removeSessionConfig(c->second.workerId));
    state.connections.erase(c);
  }
  auto ofKind = [kind](const WakeItem& item) { return item.kind == kind; };
  std::erase_if(state.held, ofKind);
  std::erase_if(state.waiting, ofKind);
  std::string prefix = std::string(toString(kind)) + "|";
  // The chat maps are cleared by keys that begin with the kind's name and "|".
  std::erase_if(state.chats, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  std::erase_if(state.nextChats, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  store_.updateState();
  // The row reset comes after the save, so the kind shows stopped with no message.
  store_.rows[kind] = AgentsStore::Row{};
  store_.changed();
  deps_.choiceChanged();
  if (listenerTokenId) deleteOnSiteLater(*listenerTokenId, "a listener token");
  if (sessionKeyId) deleteOnSiteLater(*sessionKeyId, "a session key");
  tasks_.spawn(reloadForms(weak_from_this()));
}

// --- deleting tokens on the site ---

void ConnectFlow::deleteOnSiteLater(std::string tokenId, std::string what) {
  tasks_.spawn(deleteOnSite(deps_.site, std::move(tokenId), std::move(what)));
}

// Deletion is a best effort: failures are logged and only Cancelled propagates.
Task<void> ConnectFlow::deleteOnSite(SignedInSite site, std::string tokenId, std::string what) {
  try {
    co_await site.request("DELETE", "/api/access-tokens/" + tokenId, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception& e) {
    // It stays valid on the site until it expires.
    log::info("Veltrane could not delete " + what + " on the site: " + e.what());
  }
}

// --- the session key ---

std::optional<std::string> ConnectFlow::workerKey(AgentKind kind) const {
  // Reads only the in-memory cache, never the keyring.
  auto it = workerKeys_.find(kind);
  if (it == workerKeys_.end()) return std::nullopt;
  return it->second;
}

Task<std::optional<Identity>> ConnectFlow::sessionKey(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  return sessionKeySteps(weak_from_this(), kind);
}

// The first caller creates the kind's flight and spawns flySessionKey; later callers share it.
// Since the spawned task may already have finished, done is checked both here and again inside the
// callback before waiting.
Task<std::optional<Identity>> ConnectFlow::sessionKeySteps(std::weak_ptr<ConnectFlow> weak, AgentKind kind) {
  std::shared_ptr<KeyFlight> flight;
  {
    auto self = owner(weak);
    if (auto it = self->keyFlights_.find(kind); it != self->keyFlights_.end()) {
      flight = it->second;
    } else {
      flight = std::make_shared<KeyFlight>();
      self->keyFlights_[kind] = flight;
      // May run to its end before returning.
      self->tasks_.spawn(flySessionKey(weak, kind, flight));
    }
  }
  if (flight->done) co_return flight->result;
  auto waiting = awaitCallback<std::optional<Identity>>(
      [flight](Resolver<std::optional<Identity>> r) {
        if (flight->done)
          r.resolve(flight->result);
        else
          flight->waiting.push_back(std::move(r));
      },
      [] {});
  co_return co_await waiting;
}

// Every failure ends as an empty result. The flight leaves the map only if it is still the current
// one, so the next call starts a fresh fetch.
Task<void> ConnectFlow::flySessionKey(std::weak_ptr<ConnectFlow> weak, AgentKind kind,
                                      std::shared_ptr<KeyFlight> flight) {
  std::optional<Identity> identity;
  try {
    // Not held across the wait: the flow's scope cancels this task when it goes.
    auto fetching = fetchSessionKey(weak, kind);
    identity = co_await fetching;
  } catch (const Cancelled&) {
    // Cancelled with the flow: whoever waits gets no key.
  } catch (const std::exception& e) {
    log::info(std::string("Veltrane could not get a session key: ") + e.what());
  }
  if (auto self = weak.lock())
    if (auto it = self->keyFlights_.find(kind); it != self->keyFlights_.end() && it->second == flight)
      self->keyFlights_.erase(it);
  flight->finish(std::move(identity));
}

// Tries three sources in turn: the recently checked key in memory, then the keyring's key checked
// against veltrane_me, then a newly made key saved to the keyring. An empty result means no key.
Task<std::optional<Identity>> ConnectFlow::fetchSessionKey(std::weak_ptr<ConnectFlow> weak, AgentKind kind) {
  std::string workerId;
  bool keyOfWorker = false;
  SignedInSite site = owner(weak)->deps_.site;
  platform::Keyring* keyring = nullptr;
  HttpClient* http = nullptr;
  Url siteURL;
  Task<std::optional<std::string>> reading;
  {
    auto self = owner(weak);
    auto connection = self->store_.state.connections.find(kind);
    if (connection == self->store_.state.connections.end()) co_return std::nullopt;
    workerId = connection->second.workerId;
    // The saved key belongs to the current worker only when sessionKeyWorkerId matches; otherwise
    // the keyring is skipped and a new key is made.
    keyOfWorker = connection->second.sessionKeyWorkerId == workerId;
    keyring = self->deps_.keyring;
    http = self->deps_.http;
    siteURL = self->deps_.siteURL;
    if (keyOfWorker) {
      // A key this run saved or saw working for this worker a short while
      // ago is used as it is: neither read from the keyring (a round trip
      // over the session bus) nor asked about again on every wake.
      auto checked = self->keyCheckedAt_.find(kind);
      auto known = self->workerKeys_.find(kind);
      if (checked != self->keyCheckedAt_.end() && checked->second.workerId == workerId &&
          known != self->workerKeys_.end() &&
          std::chrono::steady_clock::now() - checked->second.at < self->deps_.timings.keyRecheck)
        co_return Identity{workerId, known->second};
      reading = self->deps_.readToken(kind, VeltraneMCP::TokenItem::sessionKey);
    }
  }
  if (keyOfWorker) {
    // A key that answers for this worker is cached with its time. A refusal or a different worker
    // falls through to making a new key; any other MCP failure gives no key.
    if (auto key = co_await reading) {
      try {
        json me = co_await VeltraneMCP::call(*http, siteURL, "veltrane_me", json::object(), *key);
        if (textAt(me, "worker", "id") == workerId) {
          auto self = owner(weak);
          self->workerKeys_[kind] = *key;
          self->keyCheckedAt_[kind] = {workerId, std::chrono::steady_clock::now()};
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
    // The new key's scopes are read and write plus every string scope of the worker's existing
    // tokens. For example, a token with ["read","x"] gives {"read","write","x"}.
    json listing = co_await site.request("GET", "/api/connected-agents", std::nullopt);
    std::set<std::string> scopes = agentKeyScopes();
    if (auto list = listing.find("tokens"); list != listing.end() && list->is_array())
      for (const auto& entry : *list) {
        if (!entry.is_object() || entry.value("workerId", json()) != json(workerId)) continue;
        auto s = entry.find("scopes");
        if (s == entry.end() || !s->is_array()) continue;
        for (const auto& scope : *s)
          if (scope.is_string()) scopes.insert(scope.get<std::string>());
      }
    json reply = co_await site.request("POST", "/api/connected-agents", keyRequest(kind, workerId, scopes));
    auto token = textAt(reply, "token", "token");
    // A reply with no token, or a site failure, gives no key. Other exceptions reach
    // flySessionKey, which logs them.
    if (!token) co_return std::nullopt;
    key = *token;
    keyId = textAt(reply, "token", "id");
  } catch (const SignedInSite::Failure&) {
    co_return std::nullopt;
  }
  {
    // The keyring's key changes now: the one kept in memory no longer stands for it.
    auto self = owner(weak);
    self->keyCheckedAt_.erase(kind);
  }
  if (!co_await VeltraneMCP::saveToken(keyring, key, kind, VeltraneMCP::TokenItem::sessionKey))
    co_return std::nullopt;

  std::optional<std::string> old;
  {
    auto self = owner(weak);
    // The kind may have been disconnected or moved to another worker meanwhile.
    auto connection = self->store_.state.connections.find(kind);
    if (connection == self->store_.state.connections.end() || connection->second.workerId != workerId) {
      if (keyId) self->deleteOnSiteLater(*keyId, "an unused session key");
      co_return std::nullopt;
    }
    // The new key id replaces the old one in the saved state, and the old one is deleted on the
    // site afterwards.
    old = connection->second.sessionKeyId;
    connection->second.sessionKeyId = keyId;
    connection->second.sessionKeyWorkerId = workerId;
    self->store_.updateState();
  }
  if (old && old != keyId) {
    try {
      co_await site.request("DELETE", "/api/access-tokens/" + *old, std::nullopt);
    } catch (const SignedInSite::Failure& e) {
      // It stays valid on the site until it expires.
      log::info("Veltrane could not delete an old session key on the site: " + e.message);
    }
  }
  auto self = owner(weak);
  // The cache lets calls within keyRecheck skip both the keyring and the check.
  self->workerKeys_[kind] = key;
  self->keyCheckedAt_[kind] = {workerId, std::chrono::steady_clock::now()};
  co_return Identity{workerId, key};
}

}  // namespace veltrane
