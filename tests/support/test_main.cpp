#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "runtime/main_loop.h"
#include "runtime/task.h"
#include "support/process_sweep.h"
#include "support/test_server.h"

namespace {
// Every test starts with a stand-in that has no routes and no requests.
class ResetStandIn : public ::testing::EmptyTestEventListener {
  void OnTestStart(const ::testing::TestInfo&) override { veltrane::testing::standIn().reset(); }
};
}  // namespace

// Each test process keeps what it writes for itself (WebKit's website data
// and cookies among it) in folders of its own, so tests running side by side
// never share a database, and nothing lands in the user's home. Temporary
// files (the tests' throw-away homes among them) go there too, so that every
// process started with such a home can be found after the test.
class PrivateDataFolders {
 public:
  PrivateDataFolders() {
    std::string pattern = (std::filesystem::temp_directory_path() / "veltrane-test-process-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return;
    root_ = pattern;
    setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root_ / "cache").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_ / "config").c_str(), 1);
    std::error_code ec;
    if (std::filesystem::create_directories(root_ / "tmp", ec)) setenv("TMPDIR", (root_ / "tmp").c_str(), 1);
  }
  const std::filesystem::path& root() const { return root_; }
  ~PrivateDataFolders() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }

 private:
  std::filesystem::path root_;
};

int main(int argc, char** argv) {
  PrivateDataFolders folders;
  ::testing::InitGoogleTest(&argc, argv);
  veltrane::adoptMainThread();
  ::testing::UnitTest::GetInstance()->listeners().Append(new ResetStandIn);
  ::testing::UnitTest::GetInstance()->listeners().Append(new veltrane::testing::ProcessSweep(folders.root().string()));
  int status = RUN_ALL_TESTS();
  // As at the program's quit: a task a test left waiting (cancelled, or
  // for a timer the test did not wait for) ends now instead of being left
  // suspended, which the leak checker would rightly report.
  veltrane::endAllTasks(std::chrono::seconds(2));
  return status;
}
