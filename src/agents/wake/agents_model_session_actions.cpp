// Disconnecting, the settings of a connection, pausing, and opening Claude
// or a session in a terminal.

#include <algorithm>

#include "agents/tools/agent_config.h"
#include "agents/tools/agent_models.h"
#include "agents/tools/agent_process.h"
#include "agents/wake/agents_model.h"
#include "runtime/awaitables.h"
#include "runtime/log.h"
#include "runtime/main_loop.h"

namespace veltrane {

namespace {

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

Task<void> reloadForms(std::weak_ptr<AgentsModel> weak) {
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

}  // namespace

void AgentsModel::disconnect(AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  stopListening(kind);
  own(forgetTokens(deps_.keyring, kind));
  tokens.erase(kind);
  workerKeys.erase(kind);
  std::optional<std::string> listenerTokenId, sessionKeyId;
  if (auto c = state.connections.find(kind); c != state.connections.end()) {
    listenerTokenId = c->second.listenerTokenId;
    sessionKeyId = c->second.sessionKeyId;
    own(removeSessionConfig(c->second.workerId));
    state.connections.erase(c);
  }
  auto ofKind = [kind](const WakeItem& item) { return item.kind == kind; };
  std::erase_if(state.held, ofKind);
  std::erase_if(state.waiting, ofKind);
  std::string prefix = std::string(toString(kind)) + "|";
  std::erase_if(state.chats, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  std::erase_if(state.nextChats, [&](const auto& entry) { return entry.first.starts_with(prefix); });
  updateState();
  rows[kind] = Row{};
  changed();
  tellPagesChoiceChanged();
  if (listenerTokenId) deleteOnSiteLater(*listenerTokenId, "a listener token");
  if (sessionKeyId) deleteOnSiteLater(*sessionKeyId, "a session key");
  own(reloadForms(weak_from_this()));
}

void AgentsModel::setFolder(const std::string& folder, AgentKind kind) {
  auto c = state.connections.find(kind);
  if (c == state.connections.end()) return;
  c->second.folder = folder;
  if (auto r = rows.find(kind); r != rows.end()) r->second.message.reset();
  updateState();
}

void AgentsModel::setModel(const std::optional<std::string>& model, AgentKind kind) {
  auto c = state.connections.find(kind);
  if (c == state.connections.end()) return;
  c->second.model = model;
  if (c->second.effort) {
    auto offered = AgentConfig::efforts(kind, model);
    if (std::find(offered.begin(), offered.end(), *c->second.effort) == offered.end()) c->second.effort.reset();
  }
  updateState();
  tellPagesChoiceChanged();
}

void AgentsModel::setEffort(const std::optional<std::string>& effort, AgentKind kind) {
  auto c = state.connections.find(kind);
  if (c == state.connections.end()) return;
  c->second.effort = effort;
  updateState();
  tellPagesChoiceChanged();
}

void AgentsModel::setPaused(bool paused) {
  state.paused = paused;
  if (paused)
    for (auto& [kind, connection] : state.connections) {
      connection.ready = false;
      connection.lastSeenId.reset();
    }
  updateState();
}

namespace {

using TerminalOpener = std::function<bool(const std::string&, const std::vector<std::string>&,
                                          const AgentProcess::Environment&)>;

Task<void> openTerminal(TerminalOpener open, std::string folder, std::vector<std::string> command,
                        AgentProcess::Environment environment) {
  // Writes the terminal's script file: off the main loop.
  auto opening = inBackground([=] { return open(folder, command, environment); });
  co_await opening;
}

TerminalOpener opener(const AgentsModel::Dependencies& deps) {
  if (deps.openInTerminal) return deps.openInTerminal;
  return [](const std::string& folder, const std::vector<std::string>& command,
            const AgentProcess::Environment& environment) {
    return AgentProcess::openInTerminal(folder, command, environment);
  };
}

}  // namespace

void AgentsModel::openClaudeInTerminal(const std::string& folder) {
  auto claude = found.find(AgentKind::claude);
  if (claude == found.end()) return;
  own(openTerminal(opener(deps_), folder, {claude->second.path}, {}));
}

void AgentsModel::openSession(const WakeSession& session) {
  auto agent = found.find(session.kind);
  if (agent == found.end()) return;
  engine().stopIdleClaude(chatKey(session.kind, session.threadKey));
  own(openSessionTask(weak_from_this(), session, agent->second.path));
}

Task<void> AgentsModel::openSessionTask(std::weak_ptr<AgentsModel> weak, WakeSession session, std::string path) {
  Task<std::optional<AgentSessionStarter::Identity>> keying;
  {
    auto self = weak.lock();
    if (!self) co_return;
    keying = self->sessionKey(session.kind);
  }
  auto identity = co_await keying;
  std::optional<AgentChat> chat;
  AgentSessionStarter::Timing timing;
  TerminalOpener open;
  Url site;
  {
    auto self = weak.lock();
    if (!self) co_return;
    if (auto it = self->state.chats.find(chatKey(session.kind, session.threadKey)); it != self->state.chats.end())
      chat = it->second;
    timing = self->deps_.starterTiming;
    site = self->deps_.siteURL;
    open = opener(self->deps_);
  }
  auto command = co_await AgentSessionStarter::terminalCommand(site, session, chat, path, identity, timing);
  if (!command) co_return;
  co_await openTerminal(std::move(open), session.folder, command->command, command->environment);
}

}  // namespace veltrane
