#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

class ChangeNoticesTest : public WakeTest {
 protected:
  void SetUp() override { makeModel(); }
};

// A listener is called while its subscription lives, and never after: also
// when another listener ends it in the middle of the same notice.
TEST_F(ChangeNoticesTest, AListenerWhoseSubscriptionWentIsNeverCalled) {
  int first = 0, second = 0, third = 0;
  ChangeSubscription secondWatch;
  auto firstWatch = model->store().addChangeListener([&] {
    ++first;
    secondWatch.reset();
  });
  secondWatch = model->store().addChangeListener([&] { ++second; });
  {
    auto thirdWatch = model->store().addChangeListener([&] { ++third; });
    model->store().updateState();
  }
  EXPECT_EQ(first, 1);
  EXPECT_EQ(second, 0) << "ended by the first listener before its turn";
  EXPECT_EQ(third, 1);

  model->store().updateState();
  EXPECT_EQ(first, 2);
  EXPECT_EQ(third, 1) << "its subscription went out of scope";

  ChangeSubscription moved = std::move(firstWatch);
  model->store().updateState();
  EXPECT_EQ(first, 3) << "a moved subscription keeps its listener";
  moved = ChangeSubscription();
  model->store().updateState();
  EXPECT_EQ(first, 3);
}

// A subscription may outlive the model: ending it then is harmless.
TEST_F(ChangeNoticesTest, ASubscriptionMayOutliveItsModel) {
  int calls = 0;
  auto watch = model->store().addChangeListener([&] { ++calls; });
  model->cancelTasks();
  model.reset();
  watch.reset();
  EXPECT_EQ(calls, 0);
}

}  // namespace
}  // namespace veltrane::testing
