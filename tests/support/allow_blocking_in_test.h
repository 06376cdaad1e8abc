#pragma once

#include "runtime/main_loop.h"

namespace veltrane::testing {

// For a test's own code that blocks on purpose inside a main-loop callback
// (a fixture written from a task, a file looked at from a handler): the
// blocking calls made while it lives pass their check. Never for the code
// under test, which must move such work off the main loop.
class AllowBlockingInTest : public veltrane::detail::BlockingAllowance {
 public:
  AllowBlockingInTest() = default;
};

}  // namespace veltrane::testing
