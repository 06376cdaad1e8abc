// The wake decision: where an inbox item lives, who caused it, and whether
// that one may wake this agent.

#include <algorithm>
#include <cctype>

#include <nlohmann/json.hpp>

#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/started_task.h"
#include "agents/wake/wake_dispatcher.h"

namespace veltrane {

using nlohmann::json;

namespace {

// Drops every '@' wherever it appears and lowercases each byte, so "@Ana" and "ana" compare equal;
// the cast to unsigned char keeps bytes above 127 valid input for std::tolower.
std::string normalizedHandle(const std::string& handle) {
  std::string out;
  for (char c : handle)
    if (c != '@') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool sameHandle(const std::string& a, const std::string& b) { return normalizedHandle(a) == normalizedHandle(b); }

// Gives a reference to a function-level static empty array when the key is missing or not an
// array, so callers can loop without checks; find on a non-object json returns end(), which lands
// here too.
const json& listAt(const json& object, const char* key) {
  static const json empty = json::array();
  auto it = object.find(key);
  return it != object.end() && it->is_array() ? *it : empty;
}

// Yields nullopt unless the value is an object holding a string at the key, so comparing the
// result with a string is false for any missing or mistyped field.
std::optional<std::string> stringAt(const json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool isToolFailure(const VeltraneMCP::Failure& failure) { return failure.kind == VeltraneMCP::Failure::Kind::tool; }

}  // namespace

Task<json> WakeDispatcher::readTicket(HttpClient& http, Url site, std::string token, std::string ticketId) {
  json arguments = {{"operation", "get"}, {"ticketId", ticketId}};
  co_return co_await VeltraneMCP::call(http, site, "veltrane_ticket", std::move(arguments), token);
}

// An empty id gives the generic words without asking the server, and any failure but Cancelled
// falls back to them as well, so a place is always returned; Cancelled is caught first and
// rethrown so a cancel is not swallowed.
Task<std::string> WakeDispatcher::conversationPlace(HttpClient& http, Url site, std::string conversationId,
                                                    std::string token) {
  if (conversationId.empty()) co_return "a conversation";
  json result;
  try {
    json arguments = {{"operation", "list"}};
    result = co_await VeltraneMCP::call(http, site, "veltrane_channel", std::move(arguments), token);
  } catch (const Cancelled&) {
    throw;
  } catch (const std::exception&) {
    co_return "a conversation";
  }
  for (const auto& conversation : listAt(result, "conversations")) {
    if (stringAt(conversation, "conversationId") != conversationId) continue;
    // A direct message is named as such even when it has a label; a match without a label stops
    // the search and falls through to the generic words.
    if (stringAt(conversation, "kind") == "dm") co_return "a direct message";
    if (auto label = stringAt(conversation, "label")) co_return *label;
    break;
  }
  co_return "a conversation";
}

// A tool failure yields nullopt, which callers turn into a hold; other failures propagate. Handles
// are stored normalized to match how senders are compared, and a reply without "me" leaves
// ownHandle as it was default-built.
Task<std::optional<WakeDispatcher::WhoIsWho>> WakeDispatcher::whoIsWho(HttpClient& http, Url site, std::string token) {
  json result;
  try {
    json arguments = {{"operation", "workers"}};
    result = co_await VeltraneMCP::call(http, site, "veltrane_channel", std::move(arguments), token);
  } catch (const VeltraneMCP::Failure& failure) {
    if (isToolFailure(failure)) co_return std::nullopt;
    throw;
  }
  WhoIsWho who;
  for (const auto& worker : listAt(result, "workers"))
    if (auto handle = stringAt(worker, "handle")) who.workers.insert(normalizedHandle(*handle));
  if (auto me = result.find("me"); me != result.end())
    if (auto handle = stringAt(*me, "handle")) who.ownHandle = normalizedHandle(*handle);
  co_return who;
}

// Checked in order: any sender who is another worker starts the session even when only the person
// may wake the agent; otherwise, without onlyMe, a sender written with '@' who is neither a worker
// nor this agent counts as a person. Example: senders {"@Bob"}, workers {"bob"}, own handle "me"
// gives start.
Task<WakeDispatcher::Decision> WakeDispatcher::mayWake(HttpClient& http, Url site, WakeItem item,
                                                       std::vector<std::string> senders, AgentConnection connection,
                                                       std::string token) {
  auto who = co_await whoIsWho(http, site, token);
  if (!who) co_return Decision::hold(item);
  auto isOtherWorker = [&](const std::string& sender) {
    std::string n = normalizedHandle(sender);
    return !n.empty() && who->workers.contains(n) && n != who->ownHandle;
  };
  if (std::any_of(senders.begin(), senders.end(), isOtherWorker)) co_return Decision::start(item);
  if (!connection.onlyMe) {
    bool person = std::any_of(senders.begin(), senders.end(), [&](const std::string& sender) {
      std::string n = normalizedHandle(sender);
      return sender.starts_with("@") && !who->workers.contains(n) && n != who->ownHandle;
    });
    co_return person ? Decision::start(item) : Decision::ignore();
  }
  bool me = std::any_of(senders.begin(), senders.end(),
                        [&](const std::string& sender) { return sameHandle(sender, connection.personHandle); });
  co_return me ? Decision::start(item) : Decision::ignore();
}

Task<WakeDispatcher::Decision> WakeDispatcher::decide(HttpClient& http, Url site, InboxItem item, AgentKind kind,
                                                      AgentConnection connection, std::string token) {
  WakeItem wake;
  wake.kind = kind;
  wake.item = item;

  // Items with a ticket are keyed by ticket, so all of a ticket's activity shares one chat; the
  // ticket is read to find its reference and who caused the item.
  if (item.ticketId && !item.ticketId->empty()) {
    wake.threadKey = "ticket:" + *item.ticketId;
    wake.place = "a ticket";
    json result;
    try {
      result = co_await readTicket(http, site, token, *item.ticketId);
    } catch (const VeltraneMCP::Failure& failure) {
      if (isToolFailure(failure)) co_return Decision::hold(wake);
      throw;
    }
    // A missing or non-object ticket becomes an empty object, so every stringAt on it gives
    // nullopt.
    json ticket = result.contains("ticket") && result["ticket"].is_object() ? result["ticket"] : json::object();
    if (auto reference = stringAt(ticket, "reference")) {
      wake.ticketReference = *reference;
      wake.place = "ticket " + *reference;
    }
    std::vector<std::string> senders;
    bool decided = false;
    // Senders come from the item's own handle, else from the author of the comment with the item's
    // message id; failing both, the first assigner and the reporter are both candidates, and the
    // first one found is shown as the sender.
    if (item.fromHandle && !item.fromHandle->empty()) {
      senders = {*item.fromHandle};
      decided = true;
    } else if (item.messageId) {
      for (const auto& comment : listAt(result, "comments")) {
        if (stringAt(comment, "messageId") != item.messageId) continue;
        if (auto author = stringAt(comment, "author")) {
          senders = {*author};
          decided = true;
        }
        // Only the first comment with the id is looked at; without an author the search falls
        // through to the events.
        break;
      }
    }
    if (!decided) {
      for (const auto& event : listAt(result, "events")) {
        if (stringAt(event, "kind") != "assigned") continue;
        if (auto by = stringAt(event, "by")) senders.push_back(*by);
        break;
      }
      if (auto reporter = stringAt(ticket, "reporter")) senders.push_back(*reporter);
    }
    if (senders.empty()) co_return Decision::hold(wake);
    wake.from = senders.front();
    co_return co_await mayWake(http, site, wake, senders, connection, token);
  }

  std::string conversationId = item.conversationId.value_or("");
  // Without a message id the item's own id keys the thread.
  wake.threadKey = "conversation:" + conversationId + ":" + item.messageId.value_or(item.id);
  if (conversationId.empty()) {
    wake.place = co_await conversationPlace(http, site, conversationId, token);
    co_return Decision::hold(wake);
  }

  // The place and the message do not depend on each other: both are asked at once.
  StartedTask<std::string> placing(conversationPlace(http, site, conversationId, token));
  // markRead is false so reading to decide leaves the conversation unread; a message older than
  // the last 100 is not found and is held.
  json arguments = {{"operation", "read"}, {"conversationId", conversationId}, {"limit", 100}, {"markRead", false}};
  if (item.threadId && !item.threadId->empty()) arguments["threadId"] = *item.threadId;
  json result;
  bool refused = false;
  try {
    result = co_await VeltraneMCP::call(http, site, "veltrane_channel", arguments, token);
  } catch (const VeltraneMCP::Failure& failure) {
    if (!isToolFailure(failure)) throw;
    refused = true;
  }
  // Awaited even after a refusal, so the held item carries its place name.
  wake.place = co_await placing.result();
  if (refused) co_return Decision::hold(wake);
  const json* message = nullptr;
  for (const auto& candidate : listAt(result, "messages"))
    if (stringAt(candidate, "messageId") == item.messageId) {
      message = &candidate;
      break;
    }
  if (!message) co_return Decision::hold(wake);
  auto author = stringAt(*message, "authorHandle");
  if (!author || author->empty()) co_return Decision::hold(wake);
  wake.from = *author;
  // A reply takes its parent's key, so it joins the chat of the message it answers.
  if (auto replyTo = stringAt(*message, "replyToMessageId"); replyTo && !replyTo->empty())
    wake.threadKey = "conversation:" + conversationId + ":" + *replyTo;

  auto authorKind = stringAt(*message, "authorKind");
  // A human author starts unless only the person may wake the agent and the author is someone
  // else.
  if (authorKind == "human") {
    if (!connection.onlyMe || sameHandle(*author, connection.personHandle)) co_return Decision::start(wake);
    co_return Decision::ignore();
  }
  if (authorKind == "agent") {
    auto who = co_await whoIsWho(http, site, token);
    if (!who) co_return Decision::hold(wake);
    std::string n = normalizedHandle(*author);
    if (!n.empty() && who->workers.contains(n) && n != who->ownHandle) co_return Decision::start(wake);
    co_return Decision::ignore();
  }
  // Any other or missing author kind is ignored.
  co_return Decision::ignore();
}

}  // namespace veltrane
