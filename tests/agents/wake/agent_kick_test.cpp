/*
 * Checks AgentKick's waiting. A kick made while nobody waits is kept and ends only the next wait,
 * and repeated kicks count as one. A timed-out earlier wait does not cut a later wait short, and
 * cancelling a waiting task ends its wait. waitOnce records when its wait returned, and the tests
 * compare those moments with a start time.
 */
#include <chrono>

#include "agents/wake/agent_kick.h"
#include <gtest/gtest.h>

#include "support/main_loop_helpers.h"

namespace veltrane::testing {
namespace {

using Clock = std::chrono::steady_clock;

Task<void> waitOnce(std::shared_ptr<AgentKick> kick, std::chrono::milliseconds d, Clock::time_point* ended) {
  co_await kick->wait(d);
  *ended = Clock::now();
}

TEST(AgentKickTest, AKickWhileNobodyWaitsEndsTheNextWaitOnlyAndCountsOnce) {
  auto kick = AgentKick::make();
  kick->kick();
  kick->kick();
  auto start = Clock::now();
  Clock::time_point ended;
  // A 600 s wait given only 2 s to run: only the stored kick can end it that soon.
  runTask(waitOnce(kick, 600s, &ended), 2s);
  EXPECT_LT(ended - start, 1s);
  // The second wait lasts its whole time: two kicks counted as one.
  runTask(waitOnce(kick, 300ms, &ended));
  EXPECT_GE(ended - start, 300ms);
}

TEST(AgentKickTest, AnEarlierWaitsTimeNeverEndsALaterWait) {
  auto kick = AgentKick::make();
  Clock::time_point firstEnd{}, secondEnd{};
  auto start = Clock::now();
  spawn(waitOnce(kick, 400ms, &firstEnd));
  runFor(100ms);
  kick->kick();
  ASSERT_TRUE(runUntil([&] { return firstEnd != Clock::time_point{}; }));
  spawn(waitOnce(kick, 600ms, &secondEnd));
  ASSERT_TRUE(runUntil([&] { return secondEnd != Clock::time_point{}; }, 20s));
  // The second wait starts after the first ended (at least 100 ms in) and lasts 600 ms, so it ends
  // about 700 ms after start. 650 ms leaves slack.
  EXPECT_GE(secondEnd - start, 650ms) << "the first wait's 400 ms ended the second wait";
}

TEST(AgentKickTest, ACancelledWaitEndsAtOnce) {
  auto kick = AgentKick::make();
  Clock::time_point ended{};
  TaskHandle handle = spawn(waitOnce(kick, 600s, &ended));
  runFor(20ms);
  EXPECT_TRUE(kick->isWaiting());
  handle.cancel();
  runFor(20ms);
  EXPECT_FALSE(kick->isWaiting());
  // ended keeps its zero value because the cancelled task does not run on past its wait.
  EXPECT_EQ(ended, Clock::time_point{});
}

}  // namespace
}  // namespace veltrane::testing
