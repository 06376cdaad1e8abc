/*
 * Initialises gtest, calls adoptMainThread on the main thread, then runs every registered test.
 */
#include <gtest/gtest.h>

#include "runtime/main_loop.h"

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  return RUN_ALL_TESTS();
}
