#include "agents/wake/agents_model.h"

#include <cassert>
#include <sstream>

#include "agents/report/agent_trace_uploader.h"
#include "agents/tools/agent_folders.h"
#include "agents/wake/memory_pressure.h"
#include "runtime/awaitables.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

std::string_view toString(AgentsModel::ListenStatus status) {
  switch (status) {
    case AgentsModel::ListenStatus::stopped: return "stopped";
    case AgentsModel::ListenStatus::listening: return "listening";
    case AgentsModel::ListenStatus::cannotReach: return "cannotReach";
    case AgentsModel::ListenStatus::needsReconnect: return "needsReconnect";
  }
  return "stopped";
}

namespace {

AgentsModel::Dependencies& sharedDeps() {
  static AgentsModel::Dependencies deps;
  return deps;
}

}  // namespace

AgentsModel::AgentsModel(Dependencies deps)
    : state(deps.initialState ? std::move(*deps.initialState) : AgentsState::load()), deps_(std::move(deps)) {
  deps_.initialState.reset();
  if (!deps_.engine) deps_.engine = std::make_shared<NoWakeEngine>();
  if (!deps_.notices) deps_.notices = std::make_shared<AgentNotices>();
  if (!deps_.findAgent)
    deps_.findAgent = [](AgentKind kind) {
      return kind == AgentKind::claude ? AgentConfig::findClaude() : AgentConfig::findCodex();
    };
}

AgentsModel::~AgentsModel() { cancelTasks(); }

std::shared_ptr<AgentsModel> AgentsModel::make(Dependencies deps) {
  return std::shared_ptr<AgentsModel>(new AgentsModel(std::move(deps)));
}

void AgentsModel::setSharedDependencies(Dependencies deps) { sharedDeps() = std::move(deps); }

namespace {
bool sharedMade = false;
}  // namespace

std::shared_ptr<AgentsModel> AgentsModel::shared() {
  assert(isMainThread());
  // Lives as long as the process.
  static auto* model = new std::shared_ptr<AgentsModel>([] {
    sharedMade = true;
    return make(std::move(sharedDeps()));
  }());
  return *model;
}

Task<void> AgentsModel::loadSharedState() {
  assert(isMainThread());
  if (sharedMade || sharedDeps().initialState) co_return;
  auto reading = runOn(AgentsState::queue(), [] { return AgentsState::load(); });
  AgentsState loaded = co_await reading;
  if (!sharedMade) sharedDeps().initialState = std::move(loaded);
}

std::string AgentsModel::agentName(AgentKind kind) { return kind == AgentKind::claude ? "Claude" : "Codex"; }
std::string AgentsModel::productName(AgentKind kind) { return kind == AgentKind::claude ? "Claude Code" : "Codex"; }

// --- rows and state ---

AgentsModel::Row& AgentsModel::row(AgentKind kind) { return rows[kind]; }

void AgentsModel::setStatus(AgentKind kind, ListenStatus status) {
  row(kind).status = status;
  changed();
}

void AgentsModel::setMessage(AgentKind kind, std::optional<std::string> message) {
  row(kind).message = std::move(message);
  changed();
}

void AgentsModel::changed() {
  if (onChange) onChange();
  // A copy: a listener may add another.
  auto listeners = changeListeners_;
  for (auto& listener : listeners) listener();
}

void AgentsModel::updateState() {
  assert(isMainThread());
  state.saveInBackground();
  changed();
}

bool AgentsModel::lowMemory() const { return deps_.lowMemory ? deps_.lowMemory() : MemoryPressure::isLow(); }

void AgentsModel::tellPagesChoiceChanged() { deps_.tellPages(json{{"type", "modelChoiceChanged"}}); }

Task<std::optional<std::string>> AgentsModel::readStoredToken(AgentKind kind, VeltraneMCP::TokenItem item) {
  if (deps_.readToken) co_return co_await deps_.readToken(kind, item);
  co_return co_await VeltraneMCP::readToken(deps_.keyring, kind, item);
}

// --- owned tasks ---

TaskHandle AgentsModel::own(Task<void> task) { return tasks_.spawn(std::move(task)); }

void AgentsModel::cancelTasks() { tasks_.cancelAll(); }

// --- start and stop ---

Task<void> AgentsModel::start() {
  co_await refreshFound();
  for (AgentKind kind : kAllAgentKinds)
    if (state.connections.contains(kind)) co_await listen(kind);
  co_await refreshPersonAndOffer();
}

void AgentsModel::stopAll() {
  assert(isMainThread());
  for (auto& [kind, task] : listeners) task.cancel();
  listeners.clear();
  for (auto& [kind, task] : inboxLines) task.cancel();
  inboxLines.clear();
  engine().stopIdle();
  AgentsState last = state;
  AgentsState::queue().sync([&last] { last.save(); });
}

Task<void> AgentsModel::refreshFound() {
  auto find = deps_.findAgent;
  auto folders = deps_.folders;
  auto searching = inBackground([find, folders] {
    std::pair<std::map<AgentKind, FoundAgent>, std::map<AgentKind, std::vector<std::string>>> out;
    for (AgentKind kind : kAllAgentKinds) {
      if (auto agent = find(kind)) out.first[kind] = *agent;
      out.second[kind] = folders(kind);
    }
    return out;
  });
  auto [agents, options] = co_await searching;
  found = std::move(agents);
  finishedLooking = true;
  folderOptions = std::move(options);
  changed();
}

void AgentsModel::refreshFolderOptions() { own(readFolderOptions(weak_from_this(), deps_.folders)); }

Task<void> AgentsModel::readFolderOptions(std::weak_ptr<AgentsModel> weak,
                                          std::function<std::vector<std::string>(AgentKind)> folders) {
  // The tools' folder lists walk their files: off the main thread.
  auto reading = inBackground([folders] {
    std::map<AgentKind, std::vector<std::string>> out;
    for (AgentKind kind : kAllAgentKinds) out[kind] = folders(kind);
    return out;
  });
  auto options = co_await reading;
  if (auto self = weak.lock()) {
    self->folderOptions = std::move(options);
    self->changed();
  }
}

bool AgentsModel::isOfferable(AgentKind kind) const {
  return found.contains(kind) && !state.connections.contains(kind);
}

std::vector<AgentKind> AgentsModel::offerableKinds() const {
  std::vector<AgentKind> out;
  for (AgentKind kind : kAllAgentKinds)
    if (isOfferable(kind)) out.push_back(kind);
  return out;
}

Task<void> AgentsModel::refreshPersonAndOffer() {
  std::optional<Person> person;
  for (;;) {
    co_await checkCancellation();
    person = co_await personActorIfReady();
    if (person) break;
    try {
      co_await sleepFor(deps_.timings.personRetry);
    } catch (const Cancelled&) {
      // An interrupted sleep counts as finished; the next check ends the loop.
    }
  }
  for (auto& [kind, connection] : state.connections)
    if (connection.personActorId == person->actorId) connection.personHandle = person->handle;
  auto kinds = offerableKinds();
  bool connectWindowOpen = this->connectWindowOpen && this->connectWindowOpen();
  if (!state.offeredConnect && !kinds.empty() && !connectWindowOpen) {
    state.offeredConnect = true;
    std::string title, body;
    if (kinds.size() == 1) {
      title = "Connect " + agentName(kinds[0]) + " to Veltrane";
      body = productName(kinds[0]) +
             " is on this computer. Connect it, and a message in Veltrane can start a session here.";
    } else {
      title = "Connect Claude and Codex to Veltrane";
      body = "Both are on this computer. Connect them, and a message in Veltrane can start a session here.";
    }
    auto show = deps_.showConnectWindow;
    deps_.notices->post("agents-connect-offer", title, body, [show] { postToMain(show); });
  }
  updateState();
}

// --- site requests ---

Task<json> AgentsModel::siteRequest(std::string method, std::string path, std::optional<json> body) {
  static const char* kSignIn = "Sign in to Veltrane first.";
  SiteReply reply;
  try {
    if (!deps_.site) throw SiteRequestError(veltrane::SiteFailure::notReady);
    reply = co_await deps_.site->request(std::move(method), std::move(path), std::move(body), std::nullopt);
  } catch (const SiteRequestError& e) {
    if (e.failure == veltrane::SiteFailure::notSignedIn) throw SiteFailure(kSignIn, true);
    throw SiteFailure("Veltrane could not be reached. Check your connection and try again.", false);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    throw SiteFailure("Veltrane could not be reached. Check your connection and try again.", false);
  }
  if (reply.status == 401) throw SiteFailure(kSignIn, true);
  json object = json::parse(reply.body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) object = json::object();
  if (reply.status >= 200 && reply.status <= 299) co_return object;
  auto error = object.find("error");
  throw SiteFailure(error != object.end() && error->is_string() ? error->get<std::string>()
                                                                : "Veltrane could not do that just now. Try again.",
                    false);
}

namespace {

std::optional<AgentsModel::Person> personFrom(const json& reply) {
  auto actor = reply.find("actor");
  if (actor == reply.end() || !actor->is_object()) return std::nullopt;
  auto id = actor->find("id");
  auto handle = actor->find("handle");
  if (id == actor->end() || !id->is_string() || handle == actor->end() || !handle->is_string()) return std::nullopt;
  AgentsModel::Person person{id->get<std::string>(), handle->get<std::string>(), std::nullopt};
  if (auto name = actor->find("displayName"); name != actor->end() && name->is_string()) {
    std::istringstream words(name->get<std::string>());
    std::string first;
    if (words >> first) person.firstName = first;
  }
  return person;
}

}  // namespace

Task<AgentsModel::Person> AgentsModel::signedInPerson() {
  json reply = co_await siteRequest("GET", "/api/conversations/actors", std::nullopt);
  auto person = personFrom(reply);
  if (!person) throw SiteFailure("Sign in to Veltrane first.", true);
  co_return *person;
}

Task<std::optional<AgentsModel::Person>> AgentsModel::personActorIfReady() {
  if (!deps_.pageReady() || !deps_.site) co_return std::nullopt;
  SiteReply reply;
  try {
    reply = co_await deps_.site->request("GET", "/api/conversations/actors", std::nullopt, std::nullopt);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return std::nullopt;
  }
  if (reply.status != 200) co_return std::nullopt;
  json object = json::parse(reply.body, nullptr, false);
  if (object.is_discarded() || !object.is_object()) co_return std::nullopt;
  co_return personFrom(object);
}

}  // namespace veltrane
