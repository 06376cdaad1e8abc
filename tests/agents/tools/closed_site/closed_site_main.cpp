#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "support/process_sweep.h"
#include "support/test_server.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  // A port that was free a moment ago: connections to it are refused.
  int closedPort;
  {
    veltrane::testing::TestServer once;
    closedPort = once.port();
  }
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = "http://127.0.0.1:" + std::to_string(closedPort);
  veltrane::installAppIdentity(identity);
  ::testing::UnitTest::GetInstance()->listeners().Append(new veltrane::testing::ProcessSweep);
  return RUN_ALL_TESTS();
}
