/*
 * Runs matchesWorkerName over a table of names, each giving whether it should suit a Claude worker
 * and whether it should suit a Codex worker; mixed names such as "claude gpt" or "codex4gpt" suit
 * neither kind.
 */
#include <gtest/gtest.h>

#include "agents/state/connect_form.h"

namespace veltrane {
namespace {

TEST(WorkerNames, SuitTheirKind) {
  struct Case {
    const char* name;
    bool claude;
    bool codex;
  } cases[] = {
      {"Codex Assistant", false, true}, {"OpenAI bot", false, true},  {"My GPT-5 codex", false, false},
      {"ChatGPT codex", false, false},  {"gpts codex", false, true},  {"Claude", true, false},
      {"CLAUDE helper", true, false},   {"gpt", false, false},        {"Helper", false, false},
      {"claude gpt", false, false},     {"codex4gpt", false, false},
  };
  // Both kinds are checked for every name, so each row also asserts that a name of one kind is
  // rejected for the other.
  for (const auto& c : cases) {
    EXPECT_EQ(matchesWorkerName(c.name, AgentKind::claude), c.claude) << c.name;
    EXPECT_EQ(matchesWorkerName(c.name, AgentKind::codex), c.codex) << c.name;
  }
}

}  // namespace
}  // namespace veltrane
