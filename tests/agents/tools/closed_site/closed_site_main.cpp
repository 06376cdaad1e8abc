/*
 * Runs these tests with the main thread adopted and a ProcessSweep listener appended.
 */
#include <gtest/gtest.h>

#include "runtime/main_loop.h"
#include "support/process_sweep.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  ::testing::UnitTest::GetInstance()->listeners().Append(new veltrane::testing::ProcessSweep);
  return RUN_ALL_TESTS();
}
