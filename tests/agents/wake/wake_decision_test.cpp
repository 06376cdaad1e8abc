/*
 * Checks how the wake dispatcher decides on an inbox item: start, ignore or hold. A table of cases
 * each puts its own messages, tickets or tool failures on the scripted site, sets the connection's
 * onlyMe, and runs `decide` for a claude agent. Whenever the answer is not ignore, the test also
 * checks the item's thread key, place and sender. Two further tests stand up their own `/mcp`
 * handler: one proves the place and the message are requested concurrently, the other that a
 * failing endpoint throws an unreachable failure instead of producing a decision.
 */
#include <condition_variable>
#include <mutex>

#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

using Kind = WakeDispatcher::Decision::Kind;

// The facts a decision reads live on the scripted site; each case sets up
// its own and names the answer and the thread key it expects.
struct DecisionCase {
  // Becomes the instantiated test's name through the lambda at the end of the table, so each must
  // be unique and a valid gtest name.
  const char* name;
  // May be null when the case needs nothing on the site beyond the fixture's defaults; `Decides`
  // checks before calling it.
  std::function<void(ScriptedSite&)> facts;
  // Must parse through `InboxItem::fromJSON`, or `Decides` stops at its assertion.
  json inboxItem;
  bool onlyMe;
  Kind expected;
  // For example "conversation:c1:m1"; for a reply it holds the thread's first message, not the
  // reply's own id.
  std::string threadKey;
  std::string place;
  // Empty when the case expects a hold whose sender could not be learned.
  std::optional<std::string> from;
};

// The plain `TEST_F` tests below use this fixture too, but never call `GetParam`.
class WakeDecisionTest : public WakeTest, public ::testing::WithParamInterface<DecisionCase> {};

// Adds one message to a conversation on the scripted site; `replyToMessageId` is written only when
// a reply target is given.
void message(ScriptedSite& site, const std::string& conversation, const std::string& id, const std::string& author,
             const std::string& kind, std::optional<std::string> replyTo = std::nullopt) {
  json m = {{"messageId", id}, {"authorHandle", author}, {"authorKind", kind}};
  if (replyTo) m["replyToMessageId"] = *replyTo;
  site.addMessage(conversation, m);
}

TEST_P(WakeDecisionTest, Decides) {
  const auto& c = GetParam();
  // Another worker the person runs, besides this one ("desk-claude").
  site.acceptToken("other-worker", {"w-3", "Reviewer", "actor-w3", "reviewer-bot"});
  // The site's facts are set before the model is made and before the decision runs.
  if (c.facts) c.facts(site);
  makeModel();
  AgentConnection conn = connection();
  // Only onlyMe varies between cases; the rest of the connection stays as the fixture builds it.
  conn.onlyMe = c.onlyMe;
  auto item = InboxItem::fromJSON(c.inboxItem);
  ASSERT_TRUE(item);
  auto decision =
      runTask(model->wake().decide(http, testing::standInSiteURL(), *item, AgentKind::claude, conn, kListener));
  EXPECT_EQ(decision.kind, c.expected);
  // An ignore carries nothing further to compare, so the item fields are checked only for start
  // and hold.
  if (c.expected != Kind::ignore) {
    ASSERT_TRUE(decision.item);
    EXPECT_EQ(decision.item->threadKey, c.threadKey);
    EXPECT_EQ(decision.item->place, c.place);
    EXPECT_EQ(decision.item->from, c.from);
    EXPECT_EQ(decision.item->kind, AgentKind::claude);
    // The decided item wraps the very inbox item that came in, matched by id.
    EXPECT_EQ(decision.item->item.id, item->id);
  }
}

// The reporter "@ann" serves as the sender when the inbox names none, as in TicketReporterOnlyMe.
const json ticketT1 = {{"ticket", {{"reference", "VEL-7"}, {"reporter", "@ann"}}}};

// Conversation handles compare without case or a leading "@": "@Ann" counts as the connected
// person, and "Desk-Claude" counts as this worker. NoConversationIsHeld builds its key from an
// empty conversation and item id 9, giving "conversation::9".
INSTANTIATE_TEST_SUITE_P(
    Table, WakeDecisionTest,
    ::testing::Values(
        DecisionCase{"OnlyMeTheConnectedPerson",
                     [](ScriptedSite& s) { message(s, "c1", "m1", "@Ann", "human"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, true, Kind::start,
                     "conversation:c1:m1", "#general", "@Ann"},
        DecisionCase{"OnlyMeSomeoneElse", [](ScriptedSite& s) { message(s, "c1", "m1", "bob", "human"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, true, Kind::ignore, "", "", {}},
        DecisionCase{"EveryoneSomeoneElse", [](ScriptedSite& s) { message(s, "d1", "m1", "bob", "human"); },
                     {{"id", "1"}, {"conversationId", "d1"}, {"messageId", "m1"}}, false, Kind::start,
                     "conversation:d1:m1", "a direct message", "bob"},
        DecisionCase{"AReplyJoinsItsThread",
                     [](ScriptedSite& s) { message(s, "c1", "m2", "ann", "human", std::string("m1")); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m2"}, {"threadId", "m1"}}, true,
                     Kind::start, "conversation:c1:m1", "#general", "ann"},
        DecisionCase{"AnotherWorkerWakes", [](ScriptedSite& s) { message(s, "c1", "m1", "@reviewer-bot", "agent"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, true, Kind::start,
                     "conversation:c1:m1", "#general", "@reviewer-bot"},
        DecisionCase{"ItsOwnMessageDoesNot", [](ScriptedSite& s) { message(s, "c1", "m1", "Desk-Claude", "agent"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, false, Kind::ignore, "", "", {}},
        DecisionCase{"AnUnknownAgentDoesNot", [](ScriptedSite& s) { message(s, "c1", "m1", "stranger", "agent"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, false, Kind::ignore, "", "", {}},
        DecisionCase{"NoAuthorKindIsIgnored", [](ScriptedSite& s) { message(s, "c1", "m1", "ann", "system"); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, false, Kind::ignore, "", "", {}},
        DecisionCase{"AMissingMessageIsHeld", nullptr,
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m404"}}, true, Kind::hold,
                     "conversation:c1:m404", "#general", {}},
        DecisionCase{"NoConversationIsHeld", nullptr, {{"id", "9"}, {"ticketId", ""}}, true, Kind::hold,
                     "conversation::9", "a conversation", {}},
        DecisionCase{"AConversationTheToolRefusesIsHeld",
                     [](ScriptedSite& s) { s.failTool("veltrane_channel", "No access."); },
                     {{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}}, true, Kind::hold,
                     "conversation:c1:m1", "a conversation", {}},
        DecisionCase{"TicketSenderNamedByTheInbox", [](ScriptedSite& s) { s.setTicket("t1", ticketT1); },
                     {{"id", "1"}, {"ticketId", "t1"}, {"from", {{"handle", "ann"}}}}, true, Kind::start, "ticket:t1",
                     "ticket VEL-7", "ann"},
        DecisionCase{"TicketCommentAuthor",
                     [](ScriptedSite& s) {
                       // Comment m5 matches the item's messageId, so bob is taken as the sender;
                       // with onlyMe on, bob is not the person, and the item is ignored.
                       json t = ticketT1;
                       t["comments"] = json::array({{{"messageId", "m5"}, {"author", "bob"}}});
                       s.setTicket("t1", t);
                     },
                     {{"id", "1"}, {"ticketId", "t1"}, {"messageId", "m5"}}, true, Kind::ignore, "", "", {}},
        DecisionCase{"TicketAssignedByAnotherWorker",
                     [](ScriptedSite& s) {
                       // The assignment is by "reviewer-bot", the other worker registered at the
                       // top of `Decides`, so it wakes this one and becomes the sender.
                       json t = ticketT1;
                       t["events"] = json::array({{{"kind", "assigned"}, {"by", "reviewer-bot"}}});
                       s.setTicket("t1", t);
                     },
                     {{"id", "1"}, {"ticketId", "t1"}}, true, Kind::start, "ticket:t1", "ticket VEL-7",
                     "reviewer-bot"},
        // The worker's own comment or assignment on a ticket wakes it no
        // more than its own message in a conversation does.
        DecisionCase{"TicketCommentByItselfDoesNot",
                     [](ScriptedSite& s) {
                       // No reporter is set, so the comment's own author is the only sender to
                       // judge.
                       s.setTicket("t1", {{"ticket", {{"reference", "VEL-7"}}},
                                          {"comments", json::array({{{"messageId", "m5"}, {"author", "@desk-claude"}}})}});
                     },
                     {{"id", "1"}, {"ticketId", "t1"}, {"messageId", "m5"}}, false, Kind::ignore, "", "", {}},
        DecisionCase{"TicketAssignedByItselfDoesNot",
                     [](ScriptedSite& s) {
                       s.setTicket("t1", {{"ticket", {{"reference", "VEL-7"}}},
                                          {"events", json::array({{{"kind", "assigned"}, {"by", "Desk-Claude"}}})}});
                     },
                     {{"id", "1"}, {"ticketId", "t1"}}, false, Kind::ignore, "", "", {}},
        // On tickets a person is a sender written with "@".
        DecisionCase{"TicketPersonWakesEveryoneConnection", [](ScriptedSite& s) { s.setTicket("t1", ticketT1); },
                     {{"id", "1"}, {"ticketId", "t1"}, {"from", {{"handle", "@bob"}}}}, false, Kind::start,
                     "ticket:t1", "ticket VEL-7", "@bob"},
        DecisionCase{"TicketSenderWithoutAtIsNoPerson", [](ScriptedSite& s) { s.setTicket("t1", ticketT1); },
                     {{"id", "1"}, {"ticketId", "t1"}, {"from", {{"handle", "bob"}}}}, false, Kind::ignore, "", "", {}},
        DecisionCase{"TicketReporterOnlyMe", [](ScriptedSite& s) { s.setTicket("t1", ticketT1); },
                     {{"id", "1"}, {"ticketId", "t1"}}, true, Kind::start, "ticket:t1", "ticket VEL-7", "@ann"},
        DecisionCase{"TicketWithoutSenderIsHeld", [](ScriptedSite& s) { s.setTicket("t2", {{"ticket", json::object()}}); },
                     {{"id", "1"}, {"ticketId", "t2"}}, false, Kind::hold, "ticket:t2", "a ticket", {}},
        DecisionCase{"TicketTheToolRefusesIsHeld", nullptr, {{"id", "1"}, {"ticketId", "t404"}}, false, Kind::hold,
                     "ticket:t404", "a ticket", {}},
        DecisionCase{"TicketWorkersUnknownIsHeld",
                     [](ScriptedSite& s) {
                       // The ticket itself is readable, so place and sender are known, but the
                       // worker list fails, and the case is held with both filled in.
                       s.setTicket("t1", ticketT1);
                       s.failTool("veltrane_channel", "Busy.");
                     },
                     {{"id", "1"}, {"ticketId", "t1"}}, false, Kind::hold, "ticket:t1", "ticket VEL-7", "@ann"}),
    [](const auto& info) { return std::string(info.param.name); });

// Both requests must be in flight at once: the conversation listing blocks until the read has
// arrived.
TEST_F(WakeDecisionTest, ThePlaceAndTheMessageAreAskedForTogether) {
  std::mutex mutex;
  std::condition_variable arrived;
  bool readArrived = false, together = false;
  // Wraps a result as a JSON-RPC reply carrying `structuredContent`, the shape the MCP client
  // reads.
  auto answer = [](json result) {
    return TestResponse::json(
        200, json{{"jsonrpc", "2.0"}, {"id", 1}, {"result", {{"structuredContent", std::move(result)}}}}.dump());
  };
  standIn().on("POST", "/mcp", [&](const TestRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    // Requests without `params.arguments.operation` fall through to the listing branch as an empty
    // operation.
    std::string operation = body["params"]["arguments"].value("operation", "");
    std::unique_lock lock(mutex);
    // The read answers at once and wakes any listing already waiting on the flag.
    if (operation == "read") {
      readArrived = true;
      arrived.notify_all();
      return answer({{"messages", json::array({{{"messageId", "m1"}, {"authorHandle", "ann"}, {"authorKind", "human"}}})}});
    }
    // The list of conversations waits (a while at most) for the read beside it.
    together = arrived.wait_for(lock, 20s, [&] { return readArrived; });
    return answer({{"conversations", json::array({{{"conversationId", "c1"}, {"kind", "channel"}, {"label", "#general"}}})}});
  });
  makeModel();
  auto item = InboxItem::fromJSON({{"id", "1"}, {"conversationId", "c1"}, {"messageId", "m1"}});
  auto decision =
      runTask(model->wake().decide(http, testing::standInSiteURL(), *item, AgentKind::claude, connection(), kListener));
  EXPECT_EQ(decision.kind, Kind::start);
  ASSERT_TRUE(decision.item);
  EXPECT_EQ(decision.item->place, "#general");
  // `together` is false only when the 20s wait ran out without a read.
  EXPECT_TRUE(together) << "the message was asked for only after the place";
}

// With every endpoint answering 500, `decide` must throw rather than return any decision kind.
TEST_F(WakeDecisionTest, AnUnreachableServerIsNotDecided) {
  makeModel();
  site.failEndpoint(500);
  auto item = InboxItem::fromJSON({{"id", "1"}, {"ticketId", "t1"}});
  try {
    runTask(model->wake().decide(http, testing::standInSiteURL(), *item, AgentKind::claude, connection(), kListener));
    // Reached only if `decide` returns normally.
    FAIL() << "decided";
  } catch (const VeltraneMCP::Failure& failure) {
    // A 500 reply is reported as unreachable, not as a refusal from a tool.
    EXPECT_EQ(failure.kind, VeltraneMCP::Failure::Kind::unreachable);
  }
}

}  // namespace
}  // namespace veltrane::testing
