// Chat places and the model choice of each chat.

#include "agents/wake/chat_choices.h"

#include <algorithm>

#include "agents/tools/local/agent_models.h"
#include "runtime/main_loop.h"

namespace veltrane {

// A ticket takes precedence over a conversation. For example, ticketId "42" gives "ticket:42";
// conversation "c" with thread message "m" gives "conversation:c:m"; a conversation with no thread
// message gives no key.
std::optional<std::string> ChatChoices::threadKey(const ChatPlace& place) {
  if (place.ticketId) return "ticket:" + *place.ticketId;
  if (place.conversationId && place.threadMessageId)
    return "conversation:" + *place.conversationId + ":" + *place.threadMessageId;
  return std::nullopt;
}

namespace {

// The key is the kind's name, "|", then the conversation id. disconnect erases entries whose keys
// begin with the same kind prefix.
std::string conversationChatKey(AgentKind kind, const std::string& conversationId) {
  return std::string(toString(kind)) + "|" + conversationId;
}

}  // namespace

std::optional<AgentKind> ChatChoices::chatKind(const ChatPlace& place) const {
  VELTRANE_ASSERT_MAIN_THREAD();
  // A connection whose workerActorId equals the place's decides the kind first.
  if (place.workerActorId)
    for (AgentKind kind : kAllAgentKinds)
      if (auto c = deps_.state.connections.find(kind); c != deps_.state.connections.end() && c->second.workerActorId == place.workerActorId)
        return kind;
  auto key = threadKey(place);
  if (!key) return std::nullopt;
  // Otherwise, among connected kinds with a chat on this thread, the most recently used chat wins.
  // Because the comparison is strict, ties keep the kind that comes earlier in kAllAgentKinds.
  std::optional<AgentKind> best;
  Date bestUsed{};
  for (AgentKind kind : kAllAgentKinds) {
    if (!deps_.state.connections.contains(kind)) continue;
    auto chat = deps_.state.chats.find(chatKey(kind, *key));
    if (chat == deps_.state.chats.end()) continue;
    if (!best || chat->second.lastUsed > bestUsed) {
      best = kind;
      bestUsed = chat->second.lastUsed;
    }
  }
  return best;
}

// The thread's own chat choice comes first, then the connection's default, and otherwise an empty
// choice.
AgentChatChoice ChatChoices::chatChoice(const ChatPlace& place, AgentKind kind) const {
  if (auto key = threadKey(place))
    if (auto chat = deps_.state.chats.find(chatKey(kind, *key)); chat != deps_.state.chats.end())
      return {chat->second.model, chat->second.effort};
  if (auto c = deps_.state.connections.find(kind); c != deps_.state.connections.end()) return {c->second.model, c->second.effort};
  return {};
}

void ChatChoices::chooseChatModel(const std::optional<std::string>& model, const ChatPlace& place, AgentKind kind) {
  auto effort = chatChoice(place, kind).effort;
  auto offered = AgentConfig::efforts(kind, model);
  auto offers = [&](const std::optional<std::string>& e) {
    return e && std::find(offered.begin(), offered.end(), *e) != offered.end();
  };
  // Example: the chat used an effort the new model does not list. The connection's effort is used
  // if the model offers it; otherwise there is no effort. No effort at all stays none.
  if (effort && !offers(effort)) {
    auto c = deps_.state.connections.find(kind);
    effort = c != deps_.state.connections.end() && offers(c->second.effort) ? c->second.effort : std::nullopt;
  }
  setChatChoice(model, effort, place, kind);
}

void ChatChoices::setChatChoice(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                                const ChatPlace& place, AgentKind kind) {
  VELTRANE_ASSERT_MAIN_THREAD();
  // With a thread key, the chat record is updated, or created with lastUsed set to now. A
  // conversation with no thread instead changes the connection's defaults and drops any pending
  // next choice. A place with neither changes nothing but still saves and tells the pages.
  if (auto key = threadKey(place)) {
    AgentChat chat;
    if (auto it = deps_.state.chats.find(chatKey(kind, *key)); it != deps_.state.chats.end()) {
      chat = it->second;
    } else {
      chat.kind = kind;
      chat.threadKey = *key;
      chat.lastUsed = std::chrono::system_clock::now();
    }
    chat.model = model;
    chat.effort = effort;
    deps_.state.rememberChat(chat);
  } else if (place.conversationId) {
    if (auto c = deps_.state.connections.find(kind); c != deps_.state.connections.end()) {
      c->second.model = model;
      c->second.effort = effort;
      deps_.state.nextChats.erase(conversationChatKey(kind, *place.conversationId));
    }
  }
  deps_.saved();
  tellPagesChoiceChanged();
}

void ChatChoices::noteMessageSent(const ChatPlace& place) {
  // Only a message that starts a thread counts: a conversation with no thread message and no
  // ticket.
  if (!place.conversationId || place.threadMessageId || place.ticketId) return;
  auto kind = chatKind(place);
  if (!kind) return;
  std::string key = conversationChatKey(*kind, *place.conversationId);
  auto next = deps_.state.nextChats.find(key);
  if (next == deps_.state.nextChats.end()) return;
  AgentChatChoice choice = next->second;
  deps_.state.nextChats.erase(next);
  // The choices are queued per conversation in the order sent, each with its send time;
  // applySentChoice takes the oldest.
  deps_.state.sentChoices[key].push_back({choice, std::chrono::system_clock::now()});
  deps_.saved();
  tellPagesChoiceChanged();
}

std::optional<AgentChatChoice> ChatChoices::applySentChoice(AgentKind kind, const std::string& conversationId) {
  std::string key = conversationChatKey(kind, conversationId);
  auto it = deps_.state.sentChoices.find(key);
  if (it == deps_.state.sentChoices.end()) return std::nullopt;
  Date now = std::chrono::system_clock::now();
  auto& list = it->second;
  // Entries older than 3600 seconds are dropped before one is taken. For example, one sent two
  // hours ago is discarded and one sent ten minutes ago is returned.
  std::erase_if(list, [&](const SentChatChoice& sent) { return secondsBetween(sent.sentAt, now) > 3600.0; });
  std::optional<AgentChatChoice> taken;
  if (!list.empty()) {
    taken = list.front().choice;
    list.erase(list.begin());
  }
  // An emptied list is erased so sentChoices keeps no empty keys. The state is saved even when
  // only stale entries went.
  if (list.empty()) deps_.state.sentChoices.erase(it);
  deps_.saved();
  if (taken) tellPagesChoiceChanged();
  return taken;
}

void ChatChoices::tellPagesChoiceChanged() { deps_.tellPages(nlohmann::json{{"type", "modelChoiceChanged"}}); }

}  // namespace veltrane
