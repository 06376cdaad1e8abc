// The settings of a connection, pausing, and opening Claude or a session in
// a terminal.

#include <algorithm>
#include <string_view>

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_models.h"
#include "agents/tools/local/agent_process.h"
#include "agents/wake/agents_model.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

void AgentsModel::setFolder(const std::string& folder, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& connections = store_->state.connections;
  auto c = connections.find(kind);
  if (c == connections.end()) return;
  c->second.folder = folder;
  // Clears the kind's row message, such as the text openClaudeTask sets when no terminal was found
  // that asks the person to choose the folder again; choosing one makes it obsolete.
  if (auto r = store_->rows.find(kind); r != store_->rows.end()) r->second.message.reset();
  store_->updateState();
}

// A kind with no connection is ignored; the state is saved and listeners told before the pages
// hear of the change.
void AgentsModel::setModel(const std::optional<std::string>& model, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& connections = store_->state.connections;
  auto c = connections.find(kind);
  if (c == connections.end()) return;
  c->second.model = model;
  // An effort kept from the previous model survives only if AgentConfig::efforts lists it for the
  // new model; otherwise the connection falls back to no effort.
  if (c->second.effort) {
    auto offered = AgentConfig::efforts(kind, model);
    if (std::find(offered.begin(), offered.end(), *c->second.effort) == offered.end()) c->second.effort.reset();
  }
  store_->updateState();
  tellPagesChoiceChanged();
}

// The effort is stored as given, without checking it against the efforts the connection's model
// offers.
void AgentsModel::setEffort(const std::optional<std::string>& effort, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto& connections = store_->state.connections;
  auto c = connections.find(kind);
  if (c == connections.end()) return;
  c->second.effort = effort;
  store_->updateState();
  tellPagesChoiceChanged();
}

// Pausing marks every connection not ready and forgets its lastSeenId; unpausing changes only the
// flag and leaves connections as they are.
void AgentsModel::setPaused(bool paused) {
  VELTRANE_ASSERT_MAIN_THREAD();
  AgentsState& state = store_->state;
  state.paused = paused;
  if (paused)
    for (auto& [kind, connection] : state.connections) {
      connection.ready = false;
      connection.lastSeenId.reset();
    }
  store_->updateState();
}

namespace {

using TerminalOpener = std::function<bool(const std::string&, const std::vector<std::string>&,
                                          const AgentProcess::Environment&)>;

// What to do where no terminal is found: the desktop may ship none that we know.
constexpr std::string_view kInstallATerminal = "Install a terminal, such as GNOME Console, Konsole or xterm, and ";

// The lambda captures copies of the opener and its arguments, so the background work does not
// depend on this coroutine's frame; the result is the opener's own bool.
Task<bool> openTerminal(TerminalOpener open, std::string folder, std::vector<std::string> command,
                        AgentProcess::Environment environment) {
  // Writes the terminal's script file: off the main loop.
  auto opening = inBackground([=] { return open(folder, command, environment); });
  co_return co_await opening;
}

// Dependencies can supply their own terminal opener; without one the call goes to
// AgentProcess::openInTerminal.
TerminalOpener opener(const AgentsModel::Dependencies& deps) {
  if (deps.openInTerminal) return deps.openInTerminal;
  return [](const std::string& folder, const std::vector<std::string>& command,
            const AgentProcess::Environment& environment) {
    return AgentProcess::openInTerminal(folder, command, environment);
  };
}

}  // namespace

// Nothing happens if Claude was not found. The model owns the task, but the task only holds a weak
// pointer to it, so it never keeps the model alive.
void AgentsModel::openClaudeInTerminal(const std::string& folder) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto claude = store_->found.find(AgentKind::claude);
  if (claude == store_->found.end()) return;
  own(openClaudeTask(weak_from_this(), folder, claude->second.path));
}

Task<void> AgentsModel::openClaudeTask(std::weak_ptr<AgentsModel> weak, std::string folder, std::string path) {
  TerminalOpener open;
  {
    // The model is locked only inside this block, so the strong pointer is released before the
    // terminal wait.
    auto self = weak.lock();
    if (!self) co_return;
    open = opener(self->deps_);
  }
  auto opening = openTerminal(std::move(open), folder, {path}, {});
  bool opened = co_await opening;
  // The model may have gone while the terminal opened; in that case nothing is recorded.
  auto self = weak.lock();
  if (!self) co_return;
  // On success the Claude connection moves to the opened folder and its row message clears.
  // setFolder does nothing if Claude is not connected.
  if (opened) {
    self->setFolder(folder, AgentKind::claude);
    co_return;
  }
  // On failure the connection keeps its previous folder, and the row says so.
  self->store_->setMessage(AgentKind::claude,
                           "No terminal was found to open Claude in, so it still works in the folder it had. " +
                               std::string(kInstallATerminal) + "choose the folder again.");
}

void AgentsModel::openSession(const WakeSession& session, AskedIn asked) {
  VELTRANE_ASSERT_MAIN_THREAD();
  auto agent = store_->found.find(session.kind);
  if (agent == store_->found.end()) return;
  // The engine's idle Claude for this chat, keyed by chatKey of kind and thread, is stopped before
  // the terminal task is started.
  engine().stopIdleClaude(chatKey(session.kind, session.threadKey));
  own(openSessionTask(weak_from_this(), session, agent->second.path, asked));
}

// The task first waits for the session key, then copies what it needs from the model, builds the
// command and opens the terminal. It locks the weak pointer again after each wait and ends quietly
// if the model has gone.
Task<void> AgentsModel::openSessionTask(std::weak_ptr<AgentsModel> weak, WakeSession session, std::string path,
                                        AskedIn asked) {
  Task<std::optional<AgentSessionStarter::Identity>> keying;
  {
    auto self = weak.lock();
    if (!self) co_return;
    keying = self->connect_->sessionKey(session.kind);
  }
  // The identity may be empty when no key could be had; the command is still built with it.
  auto identity = co_await keying;
  std::optional<AgentChat> chat;
  AgentSessionStarter::Timing timing;
  TerminalOpener open;
  Url site;
  {
    auto self = weak.lock();
    if (!self) co_return;
    const auto& chats = self->store_->state.chats;
    // The chat is copied rather than referenced, because the state can change during the wait that
    // follows.
    if (auto it = chats.find(chatKey(session.kind, session.threadKey)); it != chats.end()) chat = it->second;
    timing = self->deps_.starterTiming;
    site = self->deps_.siteURL;
    open = opener(self->deps_);
  }
  auto command = co_await AgentSessionStarter::terminalCommand(site, session, chat, path, identity, timing);
  // Without a command nothing is opened and no message is set.
  if (!command) co_return;
  auto opening = openTerminal(std::move(open), session.folder, command->command, command->environment);
  bool opened = co_await opening;
  auto self = weak.lock();
  if (!self) co_return;
  AgentsStore& store = *self->store_;
  if (opened) {
    // Success clears the message of an earlier failed session, and listeners are told only if
    // there was one.
    if (store.sessionMessage) {
      store.sessionMessage.reset();
      store.changed();
    }
    co_return;
  }
  const std::string tryAgain = std::string(kInstallATerminal) + "try again.";
  // Only one session message is kept: a failure replaces the message of any other session.
  store.sessionMessage =
      AgentsStore::SessionMessage{session.id, "No terminal was found to open this session in. " + tryAgain};
  store.changed();
  // The notice is posted only when the request came from a notice.
  if (asked == AskedIn::notice) {
    // Clicked, it shows the window with the session and its message.
    auto show = self->deps_.showConnectWindow;
    // The show callback is copied into the notice action, so clicking needs no model; the action
    // posts it to the main loop.
    self->deps_.notices->post("agent-no-terminal", "No terminal was found to open the session in", tryAgain,
                              [show] { postToMain(show); });
  }
}

}  // namespace veltrane
