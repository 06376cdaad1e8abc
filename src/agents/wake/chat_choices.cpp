// Chat places and the model choice of each chat.

#include <algorithm>

#include "agents/tools/agent_models.h"
#include "agents/wake/agents_model.h"

namespace veltrane {

std::optional<std::string> AgentsModel::threadKey(const ChatPlace& place) {
  if (place.ticketId) return "ticket:" + *place.ticketId;
  if (place.conversationId && place.threadMessageId)
    return "conversation:" + *place.conversationId + ":" + *place.threadMessageId;
  return std::nullopt;
}

namespace {

std::string conversationChatKey(AgentKind kind, const std::string& conversationId) {
  return std::string(toString(kind)) + "|" + conversationId;
}

}  // namespace

std::optional<AgentKind> AgentsModel::chatKind(const ChatPlace& place) const {
  if (place.workerActorId)
    for (AgentKind kind : kAllAgentKinds)
      if (auto c = state.connections.find(kind); c != state.connections.end() && c->second.workerActorId == place.workerActorId)
        return kind;
  auto key = threadKey(place);
  if (!key) return std::nullopt;
  std::optional<AgentKind> best;
  Date bestUsed{};
  for (AgentKind kind : kAllAgentKinds) {
    if (!state.connections.contains(kind)) continue;
    auto chat = state.chats.find(chatKey(kind, *key));
    if (chat == state.chats.end()) continue;
    if (!best || chat->second.lastUsed > bestUsed) {
      best = kind;
      bestUsed = chat->second.lastUsed;
    }
  }
  return best;
}

AgentChatChoice AgentsModel::chatChoice(const ChatPlace& place, AgentKind kind) const {
  if (auto key = threadKey(place))
    if (auto chat = state.chats.find(chatKey(kind, *key)); chat != state.chats.end())
      return {chat->second.model, chat->second.effort};
  if (auto c = state.connections.find(kind); c != state.connections.end()) return {c->second.model, c->second.effort};
  return {};
}

void AgentsModel::chooseChatModel(const std::optional<std::string>& model, const ChatPlace& place, AgentKind kind) {
  auto effort = chatChoice(place, kind).effort;
  auto offered = AgentConfig::efforts(kind, model);
  auto offers = [&](const std::optional<std::string>& e) {
    return e && std::find(offered.begin(), offered.end(), *e) != offered.end();
  };
  if (effort && !offers(effort)) {
    auto c = state.connections.find(kind);
    effort = c != state.connections.end() && offers(c->second.effort) ? c->second.effort : std::nullopt;
  }
  setChatChoice(model, effort, place, kind);
}

void AgentsModel::setChatChoice(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                const ChatPlace& place, AgentKind kind) {
  if (auto key = threadKey(place)) {
    AgentChat chat;
    if (auto it = state.chats.find(chatKey(kind, *key)); it != state.chats.end()) {
      chat = it->second;
    } else {
      chat.kind = kind;
      chat.threadKey = *key;
      chat.lastUsed = std::chrono::system_clock::now();
    }
    chat.model = model;
    chat.effort = effort;
    state.rememberChat(chat);
  } else if (place.conversationId) {
    if (auto c = state.connections.find(kind); c != state.connections.end()) {
      c->second.model = model;
      c->second.effort = effort;
      state.nextChats.erase(conversationChatKey(kind, *place.conversationId));
    }
  }
  updateState();
  tellPagesChoiceChanged();
}

void AgentsModel::noteMessageSent(const ChatPlace& place) {
  if (!place.conversationId || place.threadMessageId || place.ticketId) return;
  auto kind = chatKind(place);
  if (!kind) return;
  std::string key = conversationChatKey(*kind, *place.conversationId);
  auto next = state.nextChats.find(key);
  if (next == state.nextChats.end()) return;
  AgentChatChoice choice = next->second;
  state.nextChats.erase(next);
  state.sentChoices[key].push_back({choice, std::chrono::system_clock::now()});
  updateState();
  tellPagesChoiceChanged();
}

std::optional<AgentChatChoice> AgentsModel::applySentChoice(AgentKind kind, const std::string& conversationId) {
  std::string key = conversationChatKey(kind, conversationId);
  auto it = state.sentChoices.find(key);
  if (it == state.sentChoices.end()) return std::nullopt;
  Date now = std::chrono::system_clock::now();
  auto& list = it->second;
  std::erase_if(list, [&](const SentChatChoice& sent) { return secondsBetween(sent.sentAt, now) > 3600.0; });
  std::optional<AgentChatChoice> taken;
  if (!list.empty()) {
    taken = list.front().choice;
    list.erase(list.begin());
  }
  if (list.empty()) state.sentChoices.erase(it);
  updateState();
  if (taken) tellPagesChoiceChanged();
  return taken;
}

}  // namespace veltrane
