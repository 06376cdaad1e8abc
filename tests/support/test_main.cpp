#include <gtest/gtest.h>

#include "app/app_helpers.h"
#include "runtime/main_loop.h"
#include "support/test_server.h"

namespace {
// Every test starts with a stand-in that has no routes and no requests.
class ResetStandIn : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { veltrane::testing::standIn().reset(); }
};
}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  // This binary's site is the local stand-in, fixed here as the program's
  // own entry fixes the real one.
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = veltrane::testing::standIn().url();
  veltrane::installAppIdentity(identity);
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetStandIn);
  return RUN_ALL_TESTS();
}
