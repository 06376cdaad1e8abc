#include "agents/wake/agents_model.h"

#include <condition_variable>
#include <mutex>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agents/report/agent_trace_uploader.h"
#include "agents/tools/agent_folders.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

using nlohmann::json;

AgentsModel::AgentsModel(Dependencies deps)
    : store_(std::make_unique<AgentsStore>(deps.initialState ? std::move(*deps.initialState) : AgentsState::load())),
      state(store_->state),
      found(store_->found),
      rows(store_->rows),
      folderOptions(store_->folderOptions),
      wantedWorkers(store_->wantedWorkers),
      connectForms(store_->connectForms),
      loadingConnectForms(store_->loadingConnectForms),
      finishedLooking(store_->finishedLooking),
      connectWindowOpen(store_->connectWindowOpen),
      deps_(std::move(deps)) {
  deps_.initialState.reset();
  chatChoices_ = std::make_unique<ChatChoices>(ChatChoices::Dependencies{
      state, [this] { updateState(); }, [this](const json& message) { deps_.tellPages(message); }});
  if (!deps_.engine) deps_.engine = std::make_shared<NoWakeEngine>();
  if (!deps_.notices) deps_.notices = std::make_shared<AgentNotices>();
  if (!deps_.findAgent)
    deps_.findAgent = [](AgentKind kind) {
      return kind == AgentKind::claude ? AgentConfig::findClaude() : AgentConfig::findCodex();
    };
  // The model owns the dispatcher and outlives it: these calls may reach the model directly.
  const Timings& t = deps_.timings;
  wake_ = WakeDispatcher::make(
      *store_, WakeDispatcher::Dependencies{
                   deps_.engine,
                   deps_.notices,
                   [this](AgentKind kind) { return sessionKey(kind); },
                   deps_.lowMemory,
                   [this] { tellPagesChoiceChanged(); },
                   [this](const WakeSession& session) { openSession(session); },
                   deps_.showConnectWindow,
                   deps_.uploader,
                   deps_.starterTiming,
                   {t.lowMemoryLongest, t.keyWaitLongest, t.retryContinuedWithin, t.rereadBackground,
                    t.claudeMissingAfter, t.claudeIdleAfter},
               });
}

AgentsModel::~AgentsModel() { cancelTasks(); }

std::shared_ptr<AgentsModel> AgentsModel::make(Dependencies deps) {
  return std::shared_ptr<AgentsModel>(new AgentsModel(std::move(deps)));
}

void AgentsModel::tellPagesChoiceChanged() { chatChoices_->tellPagesChoiceChanged(); }

Task<std::optional<std::string>> AgentsModel::readStoredToken(AgentKind kind, VeltraneMCP::TokenItem item) {
  if (deps_.readToken) co_return co_await deps_.readToken(kind, item);
  co_return co_await VeltraneMCP::readToken(deps_.keyring, kind, item);
}

// --- owned tasks ---

TaskHandle AgentsModel::own(Task<void> task) { return tasks_.spawn(std::move(task)); }

void AgentsModel::cancelTasks() {
  tasks_.cancelAll();
  wake_->cancelTasks();
}

// --- start and stop ---

Task<void> AgentsModel::start() {
  co_await refreshFound();
  for (AgentKind kind : kAllAgentKinds)
    if (state.connections.contains(kind)) co_await listen(kind);
  co_await refreshPersonAndOffer();
}

void AgentsModel::stopAll() {
  VELTRANE_ASSERT_MAIN_THREAD();
  for (auto& [kind, task] : listeners) task.cancel();
  listeners.clear();
  for (auto& [kind, task] : inboxLines) task.cancel();
  inboxLines.clear();
  engine().stopIdle();
  // The last state goes behind the saves already queued. The wait for it is
  // bounded: a disk that hangs must not hold up quitting for ever.
  struct LastSave {
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false;
  };
  auto last = std::make_shared<LastSave>();
  AgentsState::queue().async([last, saving = state] {
    try {
      saving.save();
    } catch (const std::exception& e) {
      log::error(std::string("Veltrane could not save agents.json at quit: ") + e.what());
    }
    std::lock_guard lock(last->mutex);
    last->done = true;
    last->ended.notify_all();
  });
  std::unique_lock lock(last->mutex);
  if (!last->ended.wait_for(lock, deps_.timings.lastSaveWait, [&] { return last->done; }))
    log::error("Veltrane quit before agents.json was saved: the save did not end in time.");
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
