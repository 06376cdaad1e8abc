/*
 * Checks the rules for wake items: which message ids an item stands for, how items for one thread
 * merge, when an item is its thread's root, its one-line summary, and the wording of its first and
 * follow-up prompts. Each test builds items with conversationItem and compares a rule's result
 * with a fixed value, so a change of wording or order shows as a failure here.
 */
#include "agents/tools/rules/wake_item_rules.h"

#include <gtest/gtest.h>

namespace veltrane {
namespace {

using std::nullopt;
using Ids = std::vector<std::string>;

// A Codex item in conversation C1, thread T1, placed in #general; only its inbox id, its own
// message id and its earlier message ids vary. Its threadKey names M0, and the ThreadRoot test
// relies on that.
WakeItem conversationItem(const std::string& id, std::optional<std::string> message,
                          std::optional<Ids> earlier = nullopt) {
  WakeItem w;
  w.kind = AgentKind::codex;
  w.item.id = id;
  w.item.conversationId = "C1";
  w.item.threadId = "T1";
  w.item.messageId = std::move(message);
  w.threadKey = "conversation:C1:M0";
  w.place = "#general";
  w.earlierMessageIds = std::move(earlier);
  return w;
}

// Lets the merge test write times as plain seconds since the reference date and compare which is
// earlier.
Date at(double seconds) { return fromReferenceSeconds(seconds); }

// Earlier ids come first and the item's own id last; an empty own id is left out like an absent
// one, so an item with neither gives an empty list.
TEST(WakeItemRulesTest, AllMessageIds) {
  EXPECT_EQ(allMessageIds(conversationItem("1", "", Ids{"a", "b"})), (Ids{"a", "b"}));
  EXPECT_EQ(allMessageIds(conversationItem("1", "c", Ids{"a", "b"})), (Ids{"a", "b", "c"}));
  EXPECT_EQ(allMessageIds(conversationItem("1", nullopt)), Ids{});
}

TEST(WakeItemRulesTest, MergingIsSymmetricAndGathersIdsOnce) {
  WakeItem x = conversationItem("2", "m2");
  x.place = "X place";
  WakeItem y = conversationItem("1", "m1", Ids{"m0"});
  y.choice = AgentChatChoice{"gpt-5", "high"};
  y.lowMemorySince = at(5);
  x.lowMemorySince = at(10);
  x.keyWaitingSince = at(7);

  // The result is x, whose inbox id 2 comes after y's 1, whichever is the base: x's place and
  // keyWaitingSince stay, y's message m1 joins y's earlier m0, and y's inbox id 1 is named among
  // earlierItemIds.
  WakeItem expected = x;
  expected.earlierMessageIds = Ids{"m0", "m1"};
  expected.earlierItemIds = Ids{"1"};
  // lowMemorySince keeps the earlier of the two times: y's 5 over x's 10.
  expected.lowMemorySince = at(5);
  expected.choice = y.choice;  // the only choice, though the other fields come from X
  EXPECT_EQ(merged(x, {y}), expected);
  // Swapping the base and the merged-in item must give the same result.
  EXPECT_EQ(merged(y, {x}), expected);

  // Repeats and the result's own message id never stay among the earlier ids.
  WakeItem z = conversationItem("3", "m1", Ids{"m1", "m0"});
  WakeItem w = conversationItem("0", "m0", Ids{"m1"});
  // z (id 3) is the result, so its own m1 is dropped from the gathered m1, m0 (z's) and m1 (w's),
  // and the repeats collapse, leaving only m0.
  EXPECT_EQ(merged(z, {w}).earlierMessageIds, (Ids{"m0"}));
  // When the only other id is the result's own m1, nothing is left and the field is absent, not an
  // empty list.
  EXPECT_EQ(merged(conversationItem("3", "m1"), {conversationItem("1", "m1")}).earlierMessageIds, nullopt);
  // Every inbox item merged in is named once, an item without a message too.
  WakeItem merge = merged(z, {w});
  // The merged item already names 0; merged into item 4, which has no message, it is named itself
  // as well, giving 0 and 3 in order.
  EXPECT_EQ(merged(conversationItem("4", nullopt), {merge}).earlierItemIds, (Ids{"0", "3"}));

  // The last choice in inbox order wins; equal ids keep this item last.
  WakeItem a = conversationItem("5", "a"), b = conversationItem("5", "b");
  a.choice = AgentChatChoice{"a", nullopt};
  b.choice = AgentChatChoice{"b", nullopt};
  // a and b share id 5; a, the base, counts as last, so its message and its choice win over b's.
  EXPECT_EQ(merged(a, {b}).item.messageId, "a");
  EXPECT_EQ(merged(a, {b}).choice, a.choice);
}

// M0 is the root and M5 is not; a non-empty ticket id stops an item being a root, while an empty
// one counts as no ticket.
TEST(WakeItemRulesTest, ThreadRoot) {
  WakeItem root = conversationItem("1", "M0");
  EXPECT_TRUE(isThreadRoot(root));
  WakeItem reply = conversationItem("1", "M5");
  EXPECT_FALSE(isThreadRoot(reply));
  WakeItem ticket = root;
  ticket.item.ticketId = "TK";
  EXPECT_FALSE(isThreadRoot(ticket));
  ticket.item.ticketId = "";
  EXPECT_TRUE(isThreadRoot(ticket));
}

// A summary cuts at 60 characters as a reader counts them (a letter with its combining accent, or
// a joined family emoji, counts once), trims the space before adding "...", joins whitespace runs
// into one space, and falls back to the place when nothing else is left.
TEST(WakeItemRulesTest, SummaryCountsCharactersAsAReaderDoes) {
  std::string e = "e\u0301";          // e and a combining accent: one character, three bytes
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character
  auto repeat = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  struct Case {
    const char* name;
    std::optional<std::string> content;
    std::string summary;
  } cases[] = {
      {"sixty", std::string(60, 'a'), std::string(60, 'a')},
      {"sixty-one", std::string(61, 'a'), std::string(60, 'a') + "..."},
      {"trailing space trimmed", std::string(59, 'a') + " bbbb", std::string(59, 'a') + "..."},
      {"empty", "", "#general"},
      {"absent", nullopt, "#general"},
      {"only whitespace", " \n\t\u2028 ", "#general"},
      {"words joined", "a\n\n b", "a b"},
      {"combining sixty", repeat(e, 60), repeat(e, 60)},
      {"combining sixty-one", repeat(e, 61), repeat(e, 60) + "..."},
      {"emoji", repeat(family, 61), repeat(family, 60) + "..."},
      {"multibyte", repeat("\u00E9", 70), repeat("\u00E9", 60) + "..."},
  };
  // Only the content changes between cases, so #general is the fallback for empty, absent and
  // blank content.
  for (const auto& c : cases) {
    WakeItem item = conversationItem("1", "m");
    item.item.content = c.content;
    EXPECT_EQ(summary(item), c.summary) << c.name;
  }
}

// One message with a thread: the first prompt names the conversation, the thread and the message,
// while the follow-up leaves the thread out.
TEST(WakeItemRulesTest, TheWorkedExample) {
  WakeItem item = conversationItem("1", "M1");
  EXPECT_EQ(firstPrompt(item),
            "You were just addressed in Veltrane, and this session was started for it. Conversation: C1. Thread: T1. "
            "Message: M1. Call veltrane_me, read that message and its thread with veltrane_channel (or the ticket "
            "with veltrane_ticket), do what it asks, and reply. Answer only that message: any newer message on the "
            "timeline gets its own session. If it needs no reply, mark it done with veltrane_inbox.");
  EXPECT_EQ(followUpPrompt(item),
            "There is a new message for you in this Veltrane thread. Conversation: C1. Message: M1. Read it with "
            "veltrane_channel, do what it asks, and reply in this thread. If it needs no reply, mark it done with "
            "veltrane_inbox.");
}

TEST(WakeItemRulesTest, PromptTable) {
  // Two messages (m1 earlier, m2 its own) and no thread, so the ids are listed oldest first and
  // the wording turns plural.
  WakeItem plural = conversationItem("1", "m2", Ids{"m1"});
  plural.item.threadId.reset();
  // No conversation id and no message: the first prompt names only the thread, and the follow-up
  // names nothing.
  WakeItem none = conversationItem("1", nullopt);
  none.item.conversationId = "";
  // A ticket switches both prompts to ticket wording, and a set reference is shown in place of the
  // ticket id.
  WakeItem ticket = conversationItem("1", "m1");
  ticket.item.ticketId = "TK-1";
  ticket.ticketReference = "T-7";
  // Without a reference the ticket id TK-1 is shown, with the earlier m0 making it plural.
  WakeItem ticketPlain = ticket;
  ticketPlain.ticketReference.reset();
  ticketPlain.earlierMessageIds = Ids{"m0"};
  // An empty reference names no ticket at all; it does not fall back to TK-1.
  WakeItem ticketEmptyReference = ticket;
  ticketEmptyReference.ticketReference = "";

  struct Case {
    const char* name;
    // Refers to the items above, which live for the whole test.
    const WakeItem& item;
    std::string first;
    std::string followUp;
  } cases[] = {
      {"plural conversation", plural,
       "You were just addressed in Veltrane, and this session was started for it. Conversation: C1. Messages: m1, m2. "
       "Call veltrane_me, read those messages and their thread with veltrane_channel (or the ticket with "
       "veltrane_ticket), do what they ask, and reply. Answer only those messages: any newer message on the timeline "
       "gets its own session. If they need no reply, mark them done with veltrane_inbox.",
       "There are new messages for you in this Veltrane thread. Conversation: C1. Messages: m1, m2. Read them with "
       "veltrane_channel, do what they ask, and reply in this thread. If they need no reply, mark them done with "
       "veltrane_inbox."},
      {"no ids at all", none,
       "You were just addressed in Veltrane, and this session was started for it. Thread: T1. Call veltrane_me, read "
       "that message and its thread with veltrane_channel (or the ticket with veltrane_ticket), do what it asks, and "
       "reply. Answer only that message: any newer message on the timeline gets its own session. If it needs no "
       "reply, mark it done with veltrane_inbox.",
       "There is a new message for you in this Veltrane thread. Read it with veltrane_channel, do what it asks, and "
       "reply in this thread. If it needs no reply, mark it done with veltrane_inbox."},
      {"ticket reference", ticket,
       "You were just addressed in Veltrane, and this session was started for it. Ticket: T-7. Message: m1. Call "
       "veltrane_me, read that message and its thread with veltrane_channel (or the ticket with veltrane_ticket), do "
       "what it asks, and reply in the same conversation. Leave out replyToMessageId unless that message is already "
       "inside a reply thread. If it needs no reply, mark it done with veltrane_inbox.",
       "There is a new message for you on this Veltrane ticket. Ticket: T-7. Message: m1. Read it with "
       "veltrane_ticket, do what it asks, and reply on the ticket. If it needs no reply, mark it done with "
       "veltrane_inbox."},
      {"ticket id, plural", ticketPlain,
       "You were just addressed in Veltrane, and this session was started for it. Ticket: TK-1. Messages: m0, m1. "
       "Call veltrane_me, read those messages and their thread with veltrane_channel (or the ticket with "
       "veltrane_ticket), do what they ask, and reply in the same conversation. Leave out replyToMessageId unless "
       "those messages are already inside a reply thread. If they need no reply, mark them done with veltrane_inbox.",
       "There are new messages for you on this Veltrane ticket. Ticket: TK-1. Messages: m0, m1. Read them with "
       "veltrane_ticket, do what they ask, and reply on the ticket. If they need no reply, mark them done with "
       "veltrane_inbox."},
      {"empty ticket reference", ticketEmptyReference,
       "You were just addressed in Veltrane, and this session was started for it. Message: m1. Call veltrane_me, read "
       "that message and its thread with veltrane_channel (or the ticket with veltrane_ticket), do what it asks, and "
       "reply in the same conversation. Leave out replyToMessageId unless that message is already inside a reply "
       "thread. If it needs no reply, mark it done with veltrane_inbox.",
       "There is a new message for you on this Veltrane ticket. Message: m1. Read it with veltrane_ticket, do what it "
       "asks, and reply on the ticket. If it needs no reply, mark it done with veltrane_inbox."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(firstPrompt(c.item), c.first) << c.name;
    EXPECT_EQ(followUpPrompt(c.item), c.followUp) << c.name;
  }
}

}  // namespace
}  // namespace veltrane
