#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "runtime/main_loop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  // The site address exactly as the program is built with it. Nothing here
  // connects to it.
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = "https://veltrane.app";
  veltrane::installAppIdentity(identity);
  return RUN_ALL_TESTS();
}
