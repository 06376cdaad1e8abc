/*
 * Builds what an agent is told about a wake item: the message ids it covers, one merged item for a
 * thread, a short summary, and the first and follow-up prompts. Each prompt is assembled from
 * optional Line pieces that joined strings together with single spaces, skipping absent ones. Its
 * wording switches between singular and plural on the count from allMessageIds. Items with a
 * ticket id take the ticket form of each prompt; the others name the conversation and, in the
 * first prompt, the thread.
 */
#include "agents/tools/rules/wake_item_rules.h"

#include <algorithm>
#include <optional>

#include "agents/tools/rules/agent_text.h"

namespace veltrane {
namespace {

using Line = std::optional<std::string>;

// An empty string counts as absent, so it yields no labelled line and no message id.
bool present(const std::optional<std::string>& value) { return value && !value->empty(); }

Line labelled(const std::string& label, const std::optional<std::string>& value) {
  if (!present(value)) return std::nullopt;
  // For example, labelled("Conversation", "c1") gives "Conversation: c1.".
  return label + ": " + *value + ".";
}

Line messagesLine(const std::vector<std::string>& ids) {
  // Zero ids give no line; exactly one id gives "Message: <id>.".
  if (ids.size() < 2) return labelled("Message", ids.empty() ? std::nullopt : std::optional(ids.front()));
  std::string line = "Messages: ";
  // Two or more ids are listed in order, so {"a", "b"} gives "Messages: a, b.".
  for (std::size_t i = 0; i < ids.size(); ++i) line += (i ? ", " : "") + ids[i];
  return line + ".";
}

Line ticketLine(const WakeItem& item) {
  // A set ticket reference wins over the ticket id even when it is empty, and then no ticket line
  // is written.
  return labelled("Ticket", item.ticketReference ? item.ticketReference : item.item.ticketId);
}

std::string joined(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    if (!line) continue;
    if (!out.empty()) out += ' ';
    out += *line;
  }
  return out;
}

// The singular and plural wordings of the prompts.
struct Wording {
  const char* readThread;
  const char* doWhatItAsks;
  const char* thatMessageIs;
  const char* thatMessage;
  const char* noReply;
  const char* newMessage;
  const char* readIt;
};

const Wording& wording(const WakeItem& item) {
  static const Wording singular = {
      "read that message and its thread",
      "do what it asks",
      "that message is",
      "that message",
      "If it needs no reply, mark it done with veltrane_inbox.",
      "There is a new message for you",
      "Read it",
  };
  static const Wording plural = {
      "read those messages and their thread",
      "do what they ask",
      "those messages are",
      "those messages",
      "If they need no reply, mark them done with veltrane_inbox.",
      "There are new messages for you",
      "Read them",
  };
  // The plural form is used once the item stands for two or more messages, earlier ones included.
  return allMessageIds(item).size() >= 2 ? plural : singular;
}

// A ticket id alone decides the ticket form, whatever conversation fields are set.
bool isTicketForm(const WakeItem& item) { return present(item.item.ticketId); }

const char* kAddressed = "You were just addressed in Veltrane, and this session was started for it.";

std::optional<Date> earliest(std::optional<Date> a, std::optional<Date> b) {
  if (!a) return b;
  if (!b) return a;
  // Absent dates are ignored; when both exist, the earlier one wins.
  return std::min(*a, *b);
}

}  // namespace

std::vector<std::string> allMessageIds(const WakeItem& item) {
  // Earlier ids come first, so the item's own message id is always last.
  std::vector<std::string> ids = item.earlierMessageIds.value_or(std::vector<std::string>{});
  if (present(item.item.messageId)) ids.push_back(*item.item.messageId);
  return ids;
}

WakeItem merged(const WakeItem& item, const std::vector<WakeItem>& others) {
  std::vector<WakeItem> ordered = others;
  ordered.push_back(item);
  // The ids compare as strings. The stable sort puts the greatest id last, and equal ids keep
  // their given order, with `item` after `others`.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const WakeItem& a, const WakeItem& b) { return a.item.id < b.item.id; });
  // The item with the greatest id supplies every field that is not rebuilt below.
  WakeItem result = ordered.back();

  std::vector<std::string> earlier;
  for (const auto& each : ordered)
    for (auto& id : allMessageIds(each)) {
      // The result's own message id is left out. Ids repeated across items are kept once, in
      // first-seen order.
      if (result.item.messageId && id == *result.item.messageId) continue;
      if (std::find(earlier.begin(), earlier.end(), id) == earlier.end()) earlier.push_back(id);
    }
  // An empty list is stored as nullopt, not as an empty vector.
  result.earlierMessageIds = earlier.empty() ? std::nullopt : std::optional(earlier);
  std::vector<std::string> earlierItems;
  auto addItem = [&](const std::string& id) {
    if (id != result.item.id && std::find(earlierItems.begin(), earlierItems.end(), id) == earlierItems.end())
      earlierItems.push_back(id);
  };
  for (const auto& each : ordered) {
    for (const auto& id : each.earlierItemIds.value_or(std::vector<std::string>{})) addItem(id);
    // Each item's earlier item ids go before its own id, and the result's own id is left out.
    addItem(each.item.id);
  }
  result.earlierItemIds = earlierItems.empty() ? std::nullopt : std::optional(earlierItems);

  // These fields were copied from the last item, so they are cleared first and the loop below
  // rebuilds them from every item.
  result.lowMemorySince.reset();
  result.keyWaitingSince.reset();
  result.choice.reset();
  for (const auto& each : ordered) {
    result.lowMemorySince = earliest(result.lowMemorySince, each.lowMemorySince);
    result.keyWaitingSince = earliest(result.keyWaitingSince, each.keyWaitingSince);
    // Later items in id order overwrite, so the choice kept is the one from the greatest-id item
    // that has one.
    if (each.choice) result.choice = each.choice;
  }
  return result;
}

bool isThreadRoot(const WakeItem& item) {
  // A root has no ticket, and its thread key is built from its own conversation and message ids,
  // for example "conversation:c1:m1".
  const InboxItem& inbox = item.item;
  return !present(inbox.ticketId) && inbox.conversationId && inbox.messageId &&
         item.threadKey == "conversation:" + *inbox.conversationId + ":" + *inbox.messageId;
}

std::string summary(const WakeItem& item) {
  std::string text;
  // Splitting into words and joining them with single spaces folds line breaks and whitespace runs
  // into one space.
  for (const auto& word : AgentText::words(item.item.content.value_or(""))) {
    if (!text.empty()) text += ' ';
    text += word;
  }
  if (text.empty()) return item.place;
  // Up to 60 characters are kept whole. Longer text is cut to 60, trailing spaces and tabs are
  // trimmed, and "..." is added.
  if (AgentText::characterCount(text) < 61) return text;
  return std::string(AgentText::trimSpacesAndTabs(AgentText::firstCharacters(text, 60))) + "...";
}

std::string firstPrompt(const WakeItem& item) {
  const Wording& w = wording(item);
  std::string noReply = w.noReply;
  if (isTicketForm(item))
    return joined({
        kAddressed,
        ticketLine(item),
        messagesLine(allMessageIds(item)),
        std::string("Call veltrane_me, ") + w.readThread +
            " with veltrane_channel (or the ticket with veltrane_ticket), " + w.doWhatItAsks +
            ", and reply in the same conversation. Leave out replyToMessageId unless " + w.thatMessageIs +
            " already inside a reply thread. " + noReply,
    });
  // Conversation or thread fields missing from the item simply drop out of the joined prompt.
  return joined({
      kAddressed,
      labelled("Conversation", item.item.conversationId),
      labelled("Thread", item.item.threadId),
      messagesLine(allMessageIds(item)),
      std::string("Call veltrane_me, ") + w.readThread + " with veltrane_channel (or the ticket with veltrane_ticket), " +
          w.doWhatItAsks + ", and reply. Answer only " + w.thatMessage +
          ": any newer message on the timeline gets its own session. " + noReply,
  });
}

// Unlike firstPrompt, this prompt asks for no veltrane_me call, and its ticket form sends the
// reply to the ticket.
std::string followUpPrompt(const WakeItem& item) {
  const Wording& w = wording(item);
  std::string noReply = w.noReply;
  if (isTicketForm(item))
    return joined({
        std::string(w.newMessage) + " on this Veltrane ticket.",
        ticketLine(item),
        messagesLine(allMessageIds(item)),
        std::string(w.readIt) + " with veltrane_ticket, " + w.doWhatItAsks + ", and reply on the ticket. " + noReply,
    });
  return joined({
      std::string(w.newMessage) + " in this Veltrane thread.",
      labelled("Conversation", item.item.conversationId),
      messagesLine(allMessageIds(item)),
      std::string(w.readIt) + " with veltrane_channel, " + w.doWhatItAsks + ", and reply in this thread. " + noReply,
  });
}

}  // namespace veltrane
