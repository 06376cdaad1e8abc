// An idle application checks the inbox on its clock; a check that finds
// nothing new must not tell the model's listeners of a change, since each
// change rebuilds what shows the model (the status-area menu goes out over
// D-Bus anew). A real change of status is still told.

#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

class IdleListeningTest : public WakeTest {};

TEST_F(IdleListeningTest, ChecksThatFindNothingTellNoChangeAndARecoveryIsTold) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  site.failEndpoint(500, 1);
  makeModel();
  std::vector<AgentsModel::ListenStatus> told;
  auto subscription =
      model->store().addChangeListener([this, &told] { told.push_back(model->store().rows[AgentKind::claude].status); });
  listenNow();
  // The failed first check, then a good one: the way back to listening is told.
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= 1; }, 30s));
  ASSERT_TRUE(runUntil([&] {
    return !told.empty() && told.back() == AgentsModel::ListenStatus::listening &&
           std::find(told.begin(), told.end(), AgentsModel::ListenStatus::cannotReach) != told.end();
  }, 30s));

  told.clear();
  size_t before = inboxCalls();
  // Checks run one after another: when the fourth asks, three have ended.
  ASSERT_TRUE(runUntil([&] { return inboxCalls() >= before + 4; }, 30s));
  EXPECT_TRUE(told.empty()) << told.size() << " changes told by checks that found nothing";
  EXPECT_EQ(model->store().rows[AgentKind::claude].status, AgentsModel::ListenStatus::listening);
}

}  // namespace
}  // namespace veltrane::testing
