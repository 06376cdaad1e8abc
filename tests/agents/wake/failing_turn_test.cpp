// A turn that fails, end to end: the wake side over the real engine and the
// fake `codex` and `claude` (tests/support/fake_agent), fed by the scripted
// site's inbox.

#include <fstream>

#include "real_engine_fixture.h"

namespace veltrane::testing {
namespace {

// modelRefusesAtOnce: the end follows the start with no pause, so it reaches
// the engine while the run that started the turn is still under way.
// actsThenDies: the agent calls a tool (it acts on the message), then dies.
enum class Failing { modelRefuses, modelRefusesAtOnce, agentDies, actsThenDies };

// Both refusal variants end the turn with an error result; the other variants end by the process
// exiting.
bool refuses(Failing how) { return how == Failing::modelRefuses || how == Failing::modelRefusesAtOnce; }
// With modelRefusesAtOnce, the start and end lines come with no delay; otherwise they come 20 ms
// apart.
int pauseMs(Failing how) { return how == Failing::modelRefusesAtOnce ? 0 : 20; }

// One row: which fake agent, how its turn fails, whether a saved chat is resumed, and how many
// turns it should be asked for.
struct FailingCase {
  const char* name;
  AgentKind kind;
  Failing how;
  bool continuesAChat;
  size_t runs;  // turns the agent is asked for, the retry included
};

// Script for the fake codex: each rule matches a request's method and replies with its steps.
// record is where turnsAsked later counts turn/start lines.
json codexScript(Failing how, const std::string& record) {
  auto answer = [](json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; };
  json turn = {{"id", "turn-1"}, {"items", json::array()}, {"status", "inProgress"}, {"error", nullptr}};
  // turn/start is answered with the in-progress turn, and turn/started follows after pauseMs.
  json steps = json::array({{{"line", answer({{"turn", turn}})}},
                            {{"afterMs", pauseMs(how)},
                             {"line", {{"method", "turn/started"}, {"params", {{"threadId", "${threadId}"}, {"turn", turn}}}}}}});
  if (refuses(how)) {
    json failed = turn;
    // A refusal completes the same turn with status failed and an error message.
    failed["status"] = "failed";
    failed["error"] = {{"message", "400 Bad Request"}};
    steps.push_back({{"afterMs", pauseMs(how)},
                     {"line", {{"method", "turn/completed"}, {"params", {{"threadId", "${threadId}"}, {"turn", failed}}}}}});
  } else {
    if (how == Failing::actsThenDies) {
      // Starting a command item shows the turn has acted on the message before the process exits.
      json command = {{"id", "item-1"}, {"type", "commandExecution"}, {"command", "ls"}, {"status", "inProgress"}};
      steps.push_back({{"afterMs", 20},
                       {"line", {{"method", "item/started"},
                                 {"params", {{"threadId", "${threadId}"}, {"turnId", "turn-1"}, {"item", command}}}}}});
    }
    // Exit code 1 with no turn/completed line.
    steps.push_back({{"afterMs", 20}, {"exit", 1}});
  }
  // thread/start answers with a new thread id, used when a new chat is started, the retry
  // included.
  json thread = {{"thread", {{"id", "thr-new"}}}, {"model", "gpt-5.1-codex"}, {"reasoningEffort", nullptr}};
  return {{"record", record},
          {"rules", json::array({
                        {{"match", {{"method", "initialize"}}}, {"steps", json::array({{{"line", answer({{"userAgent", "codex fake"}})}}})}},
                        {{"match", {{"method", "thread/start"}}}, {"steps", json::array({{{"line", answer(thread)}}})}},
                        {{"match", {{"method", "thread/resume"}}},
                         {"steps", json::array({{{"line", answer({{"thread", {{"id", "${threadId}"}}}})}}})}},
                        {{"match", {{"method", "turn/start"}}}, {"steps", steps}},
                    })}};
}

json claudeScript(Failing how, const std::string& record) {
  json init = {{"type", "system"}, {"subtype", "init"}, {"session_id", "${session}"}, {"tools", json::array()},
               {"model", "claude-sonnet-4-5"}, {"uuid", "${seq}"}};
  // Each turn begins with an init line carrying the session.
  json steps = json::array({{{"line", init}}});
  if (refuses(how))
    steps.push_back({{"afterMs", pauseMs(how)},
                     {"line", {{"type", "result"}, {"subtype", "error_during_execution"}, {"is_error", true},
                               {"result", "API Error: 400"}, {"session_id", "${session}"}, {"uuid", "${seq}"}}}});
  if (how == Failing::actsThenDies) {
    json toolUse = {{"type", "tool_use"}, {"id", "toolu_1"}, {"name", "Bash"}, {"input", {{"command", "ls"}}}};
    steps.push_back({{"afterMs", 20},
                     {"line", {{"type", "assistant"},
                               {"message", {{"id", "msg_1"}, {"role", "assistant"}, {"content", json::array({toolUse})}}},
                               {"session_id", "${session}"}, {"uuid", "${seq}"}}}});
  }
  if (!refuses(how))  // after the init, so a resumed session counts as begun
    steps.push_back({{"afterMs", 300}, {"exit", 1}});
  // A single rule: every user line sent to the fake runs these steps.
  return {{"record", record}, {"rules", json::array({{{"match", {{"type", "user"}}}, {"steps", steps}}})}};
}

class FailingTurnTest : public RealEngineWakeTest, public ::testing::WithParamInterface<FailingCase> {
 protected:
  // How many turns the fake was asked for.
  size_t turnsAsked(AgentKind kind) const {
    std::ifstream in(record());
    size_t n = 0;
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      // For codex a turn is a turn/start request; for claude it is a user line.
      if (kind == AgentKind::codex ? j.value("method", "") == "turn/start" : j.value("type", "") == "user") ++n;
    }
    return n;
  }

  std::string record() const { return (home.path() / "lines.jsonl").string(); }
};

TEST_P(FailingTurnTest, EndsFailedOnceAfterAtMostOneRetry) {
  const FailingCase& c = GetParam();
  std::string path = fakeAgent(c.kind, c.kind == AgentKind::codex ? codexScript(c.how, record())
                                                                  : claudeScript(c.how, record()));
  const std::string threadKey = "conversation:c1:m1";
  // The key the running chat is tracked under, checked by isRunning below.
  const std::string key = chatKey(c.kind, threadKey);
  AgentsState seeded;
  seeded.connections[c.kind] = connection();
  // A continued chat gets a saved session id for the fake to resume.
  if (c.continuesAChat) {
    AgentChat chat;
    chat.kind = c.kind;
    chat.threadKey = threadKey;
    chat.sessionId = c.kind == AgentKind::codex ? "thr-old" : "0b5c3a52-6c43-4a8e-9d0e-5a8f0c1d2e3f";
    chat.folder = connection().folder;
    seeded.chats[key] = chat;
  }
  seed(seeded);
  useRealEngine(path);
  listenNow();
  // One inbox message in conversation c1, message m1 starts the wake.
  site.addInboxItem(messageItem("0001", "c1", "m1"));

  // Settled means nothing is starting or running, a session has failed, and both the fake and the
  // reports have seen at least the expected number of turns.
  auto settled = [&] {
    if (!model->wake().startingChats.empty() || realEngine->isRunning(key)) return false;
    return std::any_of(model->store().state.sessions.begin(), model->store().state.sessions.end(),
                       [](const WakeSession& s) { return s.phase == WakeSession::Phase::failed; }) &&
           turnsAsked(c.kind) >= c.runs && reports->endedReports() >= c.runs;
  };
  ASSERT_TRUE(runUntil(settled, 15s)) << "asked " << turnsAsked(c.kind) << " turns";
  // Long enough for more starts to show up, so that exact counts can be checked.
  runFor(600ms);  // long enough for several more starts, were any to follow

  EXPECT_EQ(turnsAsked(c.kind), c.runs);
  EXPECT_EQ(reports->runs().size(), c.runs) << "one live run per turn";
  EXPECT_EQ(reports->endedReports(), c.runs) << "each run ended once";
  // The retry, if any, belongs to the same session, so one session ends failed.
  ASSERT_EQ(model->store().state.sessions.size(), 1u);
  EXPECT_EQ(model->store().state.sessions[0].phase, WakeSession::Phase::failed);
  EXPECT_FALSE(model->store().state.sessions[0].continuing);
  size_t started = 0, gaveUp = 0;
  for (const auto& n : notices->posted) {
    started += n.identifier.starts_with("agent-session-");
    gaveUp += n.identifier.starts_with("agent-could-not-finish-");
  }
  // A new session is told once; a continued chat only when it is retried as new.
  EXPECT_EQ(started, c.continuesAChat ? c.runs - 1 : 1u) << "the retry is one new session, told once";
  // The failure is told once, and the message kept for the person.
  EXPECT_EQ(gaveUp, 1u);
  EXPECT_EQ(model->store().state.held.size(), 1u);
  // The message is held for the person, and nothing is left waiting for another try.
  EXPECT_TRUE(model->store().state.waiting.empty());
}

// Continued chats that refuse or die expect 2 runs: the resumed turn and one retry as a new chat.
// New chats and turns that acted expect 1.
INSTANTIATE_TEST_SUITE_P(
    Turns, FailingTurnTest,
    ::testing::Values(FailingCase{"CodexModelRefusesNewChat", AgentKind::codex, Failing::modelRefuses, false, 1},
                      FailingCase{"CodexModelRefusesContinuedChat", AgentKind::codex, Failing::modelRefuses, true, 2},
                      FailingCase{"CodexModelRefusesContinuedChatAtOnce", AgentKind::codex,
                                  Failing::modelRefusesAtOnce, true, 2},
                      FailingCase{"CodexDiesNewChat", AgentKind::codex, Failing::agentDies, false, 1},
                      FailingCase{"CodexDiesContinuedChat", AgentKind::codex, Failing::agentDies, true, 2},
                      FailingCase{"ClaudeModelRefusesNewChat", AgentKind::claude, Failing::modelRefuses, false, 1},
                      FailingCase{"ClaudeModelRefusesContinuedChat", AgentKind::claude, Failing::modelRefuses, true, 2},
                      FailingCase{"ClaudeModelRefusesContinuedChatAtOnce", AgentKind::claude,
                                  Failing::modelRefusesAtOnce, true, 2},
                      FailingCase{"ClaudeDiesNewChat", AgentKind::claude, Failing::agentDies, false, 1},
                      FailingCase{"ClaudeDiesContinuedChat", AgentKind::claude, Failing::agentDies, true, 2},
                      // Having acted on the message, the turn is not retried: a second could answer it twice.
                      FailingCase{"CodexActsThenDiesContinuedChat", AgentKind::codex, Failing::actsThenDies, true, 1},
                      FailingCase{"ClaudeActsThenDiesContinuedChat", AgentKind::claude, Failing::actsThenDies, true, 1}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrane::testing
