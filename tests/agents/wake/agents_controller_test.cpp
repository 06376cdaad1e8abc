#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>

#include "agents/wake/agents_controller.h"
#include "runtime/files.h"
#include "runtime/main_loop.h"
#include "support/late_file.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// agents.json is read on the state queue: while it cannot be read yet (a
// FIFO nobody writes to) the main loop goes on. What killed writes of the
// agents side's files left beside them is removed first; other files stay.
TEST(AgentsController, ReadsAgentsJsonOffTheMainLoopAfterRemovingStaleCopies) {
  testing::TempHome home;
  fs::path file = AgentsState::fileURL();
  fs::path folder = file.parent_path();
  fs::create_directories(folder);
  for (const char* name : {".agents.json.a1B2c3", ".agent-engine.json.Zz9Yy8", ".agent-traces.json.000111",
                           ".other.json.a1B2c3", ".agents.json.unreadable"})
    std::ofstream(folder / name) << "{\"connections\":";

  AgentsState saved;
  saved.paused = true;
  saved.offeredConnect = true;
  testing::LateFile late(file, saved.encoded());
  ASSERT_TRUE(late.made());
  auto& controller = AgentsController::shared();
  spawn(controller.start());
  late.started();
  ASSERT_TRUE(testing::runUntil([&] { return controller.loaded(); }, 10s));
  EXPECT_TRUE(late.turned());
  EXPECT_EQ(controller.state(), saved);

  std::set<std::string> left;
  for (const auto& entry : fs::directory_iterator(folder)) left.insert(entry.path().filename().string());
  EXPECT_EQ(left.count(".agents.json.a1B2c3") + left.count(".agent-engine.json.Zz9Yy8") +
                left.count(".agent-traces.json.000111"),
            0u);
  EXPECT_EQ(left.count(".other.json.a1B2c3"), 1u);
  EXPECT_EQ(left.count(".agents.json.unreadable"), 1u);
}

}  // namespace
}  // namespace veltrane
