/*
 * Tests the model's chat choices: which kind a chat place belongs to, and how a chat's own model
 * and effort choice overrides a connection's. It also checks how a choice made for a new thread is
 * carried to the wake that follows. SetUp seeds a claude connection with model "sonnet" and a
 * codex connection tied to worker actor "actor-codex", giving lookups something to fall back on.
 */
#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

class ChatChoicesTest : public WakeTest {
 protected:
  void SetUp() override {
    AgentsState seeded;
    seeded.connections[AgentKind::claude] = connection();
    seeded.connections[AgentKind::claude].model = "sonnet";
    seeded.connections[AgentKind::codex] = connection();
    seeded.connections[AgentKind::codex].workerActorId = "actor-codex";
    seed(seeded);
    makeModel();
  }
  // A place with conversation and message only: no ticket and no worker actor.
  static ChatPlace thread(const std::string& conversation, const std::string& message) {
    return ChatPlace{conversation, message, std::nullopt, std::nullopt};
  }
  AgentChat chat(AgentKind kind, const std::string& threadKey, int secondsAgo) {
    AgentChat c;
    c.kind = kind;
    c.threadKey = threadKey;
    // lastUsed is set relative to now, so an ordering between chats can be built from seconds.
    c.lastUsed = std::chrono::system_clock::now() - std::chrono::seconds(secondsAgo);
    return c;
  }
};

TEST_F(ChatChoicesTest, AChatsKindIsItsWorkersElseTheLastUsedChat) {
  // A place naming the codex worker's actor is codex by that alone.
  EXPECT_EQ(model->chatChoices().chatKind(ChatPlace{"c1", std::nullopt, std::nullopt, std::string("actor-codex")}), AgentKind::codex);
  // No worker actor and no remembered chat, so no kind.
  EXPECT_EQ(model->chatChoices().chatKind(thread("c1", "m1")), std::nullopt);
  model->store().state.rememberChat(chat(AgentKind::claude, "conversation:c1:m1", 50));
  model->store().state.rememberChat(chat(AgentKind::codex, "conversation:c1:m1", 10));
  // Both kinds used this thread; codex's use was 10 s ago against claude's 50 s, so codex is
  // chosen.
  EXPECT_EQ(model->chatChoices().chatKind(thread("c1", "m1")), AgentKind::codex);
  EXPECT_EQ(model->chatChoices().chatKind(ChatPlace{"c1", std::nullopt, std::nullopt, std::nullopt}), std::nullopt);
  // A ticket id makes the key a ticket key, ignoring the conversation and the message.
  EXPECT_EQ(AgentsModel::threadKey(ChatPlace{"c1", "m1", std::string("t1"), std::nullopt}), "ticket:t1");
}

TEST_F(ChatChoicesTest, AChatsChoiceWinsOverTheConnectionsAndIsKeptAsItIs) {
  EXPECT_EQ(model->chatChoices().chatChoice(thread("c1", "m1"), AgentKind::claude).model, "sonnet");
  // Model left unset and effort set; the stored choice keeps the unset model.
  model->chatChoices().setChatChoice(std::nullopt, std::string("high"), thread("c1", "m1"), AgentKind::claude);
  auto choice = model->chatChoices().chatChoice(thread("c1", "m1"), AgentKind::claude);
  EXPECT_EQ(choice.model, std::nullopt) << "a chat without a model does not fall back to the connection's";
  EXPECT_EQ(choice.effort, "high");
  ASSERT_EQ(pageMessages.size(), 1u);
  EXPECT_EQ(pageMessages[0], (json{{"type", "modelChoiceChanged"}}));
  // Saved under "kind|threadKey".
  EXPECT_TRUE(savedState().chats.contains("claude|conversation:c1:m1"));
}

TEST_F(ChatChoicesTest, AChoiceSentWithANewThreadReachesItsWakeWithinAnHour) {
  std::string key = "claude|c1";
  model->store().state.nextChats[key] = AgentChatChoice{std::string("opus"), std::string("low")};
  ChatPlace conversation{"c1", std::nullopt, std::nullopt, std::string("actor-w1")};
  // Moves the pending choice for this kind and conversation into sentChoices.
  model->chatChoices().noteMessageSent(conversation);
  EXPECT_FALSE(model->store().state.nextChats.contains(key));
  ASSERT_EQ(model->store().state.sentChoices[key].size(), 1u);
  // Put first, an entry 4000 s old, past the hour: it is dropped, not applied.
  model->store().state.sentChoices[key].insert(model->store().state.sentChoices[key].begin(),
                                       SentChatChoice{{std::string("old"), std::nullopt},
                                                      std::chrono::system_clock::now() - std::chrono::seconds(4000)});
  auto applied = model->chatChoices().applySentChoice(AgentKind::claude, "c1");
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->model, "opus");
  // Once applied, the whole key goes, the stale entry included.
  EXPECT_FALSE(model->store().state.sentChoices.contains(key));
  // A second call finds nothing to apply.
  EXPECT_EQ(model->chatChoices().applySentChoice(AgentKind::claude, "c1"), std::nullopt);
  // A ticket place sends nothing.
  pageMessages.clear();
  model->chatChoices().noteMessageSent(ChatPlace{std::nullopt, std::nullopt, std::string("t1"), std::string("actor-w1")});
  EXPECT_TRUE(pageMessages.empty());
}

}  // namespace
}  // namespace veltrane::testing
