/*
 * Builds and runs the agents side on the main thread. The constructor fills in default
 * dependencies and makes the parts in order: chat choices, wake dispatcher, listener, connect
 * flow. Each part gets the parts made before it, plus callbacks into the model. Start-up runs as
 * static coroutines that hold the model weakly. They find the tools and folder lists in the
 * background, listen for each connected kind, then wait for the signed-in person and possibly post
 * a one-time connect offer. stopAll stops listening and, when this copy owns the folder, queues a
 * last save and waits for it for a bounded time.
 */
#include "agents/wake/agents_model.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agents/report/agent_trace_uploader.h"
#include "agents/tools/local/agent_folders.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane {

using nlohmann::json;

// State comes from initialState when one is given; otherwise it is read from disk only when this
// copy owns the folder, and is empty in any other case.
AgentsModel::AgentsModel(Dependencies deps)
    : store_(std::make_unique<AgentsStore>(deps.initialState ? std::move(*deps.initialState)
                                           : deps.ownsFolder ? AgentsState::load()
                                                             : AgentsState{})),
      deps_(std::move(deps)),
      site_(deps_.site, deps_.pageReady) {
  // The state was moved out of this optional above; resetting it drops the moved-from value that
  // deps_ still carries.
  deps_.initialState.reset();
  store_->ownsFolder = deps_.ownsFolder;
  AgentsState& state = store_->state;
  // ChatChoices edits the store's state in place and calls back through this into the store and
  // the page messenger.
  chatChoices_ = std::make_unique<ChatChoices>(ChatChoices::Dependencies{
      state, [this] { store_->updateState(); }, [this](const json& message) { deps_.tellPages(message); }});
  if (!deps_.engine) deps_.engine = std::make_shared<NoWakeEngine>();
  if (!deps_.notices) deps_.notices = std::make_shared<AgentNotices>();
  // Any kind other than claude, codex included, ends in findCodex.
  if (!deps_.findAgent)
    deps_.findAgent = [](AgentKind kind) {
      switch (kind) {
        case AgentKind::claude: return AgentConfig::findClaude();
        case AgentKind::codex: break;
      }
      return AgentConfig::findCodex();
    };
  if (!deps_.readToken)
    deps_.readToken = [keyring = deps_.keyring](AgentKind kind, VeltraneMCP::TokenItem item) {
      return VeltraneMCP::readToken(keyring, kind, item);
    };
  // The model owns its parts and outlives them: these calls may reach the model directly.
  wake_ = WakeDispatcher::make(*store_, WakeDispatcher::Dependencies{
                                            deps_.engine,
                                            deps_.notices,
                                            [this](AgentKind kind) { return connect_->sessionKey(kind); },
                                            deps_.lowMemory,
                                            [this] { tellPagesChoiceChanged(); },
                                            [this](const WakeSession& session) {
                                              openSession(session, AskedIn::notice);
                                            },
                                            deps_.showConnectWindow,
                                            deps_.uploader,
                                            deps_.starterTiming,
                                            deps_.timings.wake,
                                        });
  // Copied out so that the listener's callback holds the reader itself rather than the model.
  auto readToken = deps_.readToken;
  listener_ = InboxListener::make(
      *store_, *wake_, *chatChoices_,
      InboxListener::Dependencies{
          deps_.http,
          deps_.siteURL,
          [readToken](AgentKind kind) { return readToken(kind, VeltraneMCP::TokenItem::listener); },
          deps_.uploader,
          deps_.timings.listening,
      });
  connect_ = ConnectFlow::make(*store_, *listener_,
                               ConnectFlow::Dependencies{
                                   site_,
                                   deps_.http,
                                   deps_.siteURL,
                                   deps_.keyring,
                                   deps_.readToken,
                                   deps_.loginItem,
                                   deps_.showMainWindow,
                                   [this] { tellPagesChoiceChanged(); },
                                   [this] { refreshFolderOptions(); },
                                   deps_.timings.connecting,
                               });
}

// Cancels the model's own tasks and each part's tasks before the members are destroyed.
AgentsModel::~AgentsModel() { cancelTasks(); }

std::shared_ptr<AgentsModel> AgentsModel::make(Dependencies deps) {
  return std::shared_ptr<AgentsModel>(new AgentsModel(std::move(deps)));
}

void AgentsModel::tellPagesChoiceChanged() { chatChoices_->tellPagesChoiceChanged(); }

void AgentsModel::handleEngineEvent(AgentKind kind, const std::string& threadKey, bool failed) {
  wake_->turnEnded(kind, threadKey, failed);
}

// --- owned tasks ---

TaskHandle AgentsModel::own(Task<void> task) { return tasks_.spawn(std::move(task)); }

// The parts are cancelled in the reverse of the order they were made in.
void AgentsModel::cancelTasks() {
  tasks_.cancelAll();
  connect_->cancelTasks();
  listener_->cancelTasks();
  wake_->cancelTasks();
}

// --- start and stop ---

std::shared_ptr<AgentsModel> AgentsModel::owner(const std::weak_ptr<AgentsModel>& weak) {
  // Throwing Cancelled ends the calling coroutine, as a cancellation would, when the model has
  // gone between waits.
  auto self = weak.lock();
  if (!self) throw Cancelled();
  return self;
}

// The start's steps, like the others, hold the model weakly and look for it
// again after every wait: the search and the site's answer are not
// cancelled with the model, and may come back after it has gone.
Task<void> AgentsModel::start() { return startSteps(weak_from_this()); }

// The tool search runs first, then one listen per connected kind, awaited in turn, then the person
// and the offer. The strong reference lives only inside the inner block, so the model is never
// held across a co_await.
Task<void> AgentsModel::startSteps(std::weak_ptr<AgentsModel> weak) {
  auto finding = refreshFoundSteps(weak);
  co_await finding;
  for (AgentKind kind : kAllAgentKinds) {
    Task<void> listening;
    {
      auto self = owner(weak);
      if (!self->store_->state.connections.contains(kind)) continue;
      listening = self->listener_->listen(kind);
    }
    co_await listening;
  }
  auto offering = refreshPersonAndOfferSteps(weak);
  co_await offering;
}

// std::exchange returns the old flag: true on the first call, false on every later call.
bool AgentsModel::markStarted() {
  VELTRANE_ASSERT_MAIN_THREAD();
  return !std::exchange(started_, true);
}

void AgentsModel::stopAll() {
  VELTRANE_ASSERT_MAIN_THREAD();
  listener_->stopAll();
  // A copy that does not own the folder only stops listening: it neither stops idle engine
  // processes nor saves.
  if (!deps_.ownsFolder) return;
  engine().stopIdle();
  // The last state goes behind the saves already queued. The wait for it is
  // the quit's and bounded: a disk that hangs must not hold up quitting for ever.
  AgentsState::queue().async([saving = store_->state] {
    try {
      saving.save();
    } catch (const std::exception& e) {
      log::error(std::string("Veltrane could not save agents.json at quit: ") + e.what());
    }
  });
  AllowBlockingForQuit quitting;
  // A false result is taken to mean the save did not end within lastSaveWait, 5 s by default.
  if (!AgentsState::queue().drainFor(deps_.timings.lastSaveWait))
    log::error("Veltrane quit before agents.json was saved: the save did not end in time.");
}

Task<void> AgentsModel::refreshFound() { return refreshFoundSteps(weak_from_this()); }

// The two searches are copied out while the model is held, then run over every kind on a
// background thread. found is replaced as a whole, so a kind that is no longer found drops out.
Task<void> AgentsModel::refreshFoundSteps(std::weak_ptr<AgentsModel> weak) {
  std::function<std::optional<FoundAgent>(AgentKind)> find;
  std::function<std::vector<std::string>(AgentKind)> folders;
  {
    auto self = owner(weak);
    find = self->deps_.findAgent;
    folders = self->deps_.folders;
  }
  auto searching = inBackground([find, folders] {
    std::pair<std::map<AgentKind, FoundAgent>, std::map<AgentKind, std::vector<std::string>>> out;
    for (AgentKind kind : kAllAgentKinds) {
      if (auto agent = find(kind)) out.first[kind] = *agent;
      out.second[kind] = folders(kind);
    }
    return out;
  });
  auto [agents, options] = co_await searching;
  auto self = owner(weak);
  self->store_->found = std::move(agents);
  // Only ever set to true, so it stays true once the first search has finished.
  self->store_->finishedLooking = true;
  self->store_->folderOptions = std::move(options);
  self->store_->changed();
}

// Owned by the model, so the read is cancelled along with it.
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
  // Unlike the start steps, this drops the result when the model has gone instead of throwing.
  if (auto self = weak.lock()) {
    self->store_->folderOptions = std::move(options);
    self->store_->changed();
  }
}

Task<void> AgentsModel::refreshPersonAndOffer() { return refreshPersonAndOfferSteps(weak_from_this()); }

Task<void> AgentsModel::refreshPersonAndOfferSteps(std::weak_ptr<AgentsModel> weak) {
  std::optional<Person> person;
  // Asks again every personRetry, 15 s by default, until the site names a person; cancellation is
  // checked at the top of each round.
  for (;;) {
    co_await checkCancellation();
    Task<std::optional<Person>> asking;
    std::chrono::milliseconds retry;
    {
      auto self = owner(weak);
      asking = self->site_.personIfReady();
      retry = self->deps_.timings.personRetry;
    }
    person = co_await asking;
    if (person) break;
    try {
      auto pause = sleepFor(retry);
      co_await pause;
    } catch (const Cancelled&) {
      // An interrupted sleep counts as finished; the next check ends the loop.
    }
  }
  auto self = owner(weak);
  AgentsState& state = self->store_->state;
  // Fills in the person's handle on each connection made under this person's actor id.
  for (auto& [kind, connection] : state.connections)
    if (connection.personActorId == person->actorId) connection.personHandle = person->handle;
  auto kinds = self->store_->offerableKinds();
  // connectWindowOpen is an optional callback; when it is unset, the window counts as closed.
  bool connectWindowOpen = self->store_->connectWindowOpen && self->store_->connectWindowOpen();
  // Posted at most once while offeredConnect stays set, and not when no kind can be offered or the
  // connect window is already showing.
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
    auto show = self->deps_.showConnectWindow;
    self->deps_.notices->post("agents-connect-offer", title, body, [show] { postToMain(show); });
  }
  self->store_->updateState();
}

}  // namespace veltrane
