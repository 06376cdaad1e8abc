#pragma once

#include <gtest/gtest.h>

#include <string>

namespace veltrane::testing {

// Owns the process groups of what a test starts. The engine starts each
// agent in a session (and group) of its own, so the agents a test made are
// not ended with the test's process; after each test, passed or failed,
// this ends every group that a process of the test heads or belongs to:
// the test process's descendants, and (when `folder` is given) any process
// whose environment points into that folder (the test's homes and temporary
// files), which finds an agent whose parent has already gone. Processes in
// the test's own group (the web engine's) are left alone.
class ProcessSweep : public ::testing::EmptyTestEventListener {
 public:
  explicit ProcessSweep(std::string folder = {}) : folder_(std::move(folder)) {}
  void OnTestEnd(const ::testing::TestInfo&) override { endAll(); }
  // Ends them now; returns how many groups were ended.
  int endAll() const;

 private:
  std::string folder_;
};

}  // namespace veltrane::testing
