#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/state/agents_state.h"
#include "base/bridge_targets.h"

namespace veltrane {

// The model and effort each chat runs with, and the choice the page made
// for a thread not started yet. Reads and changes the agents state it is
// given; says each change through `saved` and tells the pages when a
// choice they show changed. Main thread only.
class ChatChoices {
 public:
  struct Dependencies {
    AgentsState& state;
    // Saves the state and tells the model's listeners.
    std::function<void()> saved;
    // Delivers a page message to every page.
    std::function<void(const nlohmann::json&)> tellPages;
  };

  explicit ChatChoices(Dependencies deps) : deps_(std::move(deps)) {}
  ChatChoices(const ChatChoices&) = delete;
  ChatChoices& operator=(const ChatChoices&) = delete;

  // The thread key of a place: a ticket, or a thread of a conversation.
  static std::optional<std::string> threadKey(const ChatPlace& place);

  std::optional<AgentKind> chatKind(const ChatPlace& place) const;
  AgentChatChoice chatChoice(const ChatPlace& place, AgentKind kind) const;
  // Sets the model and keeps the chat's effort when the model offers it.
  void chooseChatModel(const std::optional<std::string>& model, const ChatPlace& place, AgentKind kind);
  void setChatChoice(const std::optional<std::string>& model, const std::optional<std::string>& effort,
                     const ChatPlace& place, AgentKind kind);
  // A message that starts a thread was sent: its choice waits for its wake.
  void noteMessageSent(const ChatPlace& place);
  // The choice sent with a new thread of the conversation, taken once.
  std::optional<AgentChatChoice> applySentChoice(AgentKind kind, const std::string& conversationId);

  // Tells the pages that a choice they show may have changed.
  void tellPagesChoiceChanged();

 private:
  Dependencies deps_;
};

}  // namespace veltrane
