#include "app/agents_folder_claim.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "runtime/thread_pool.h"
#include "support/gate.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane::testing {
namespace {

using namespace std::chrono_literals;

struct Handed {
  FileLock lock;
  AgentsState state;
};

std::filesystem::path lockFile() { return appSupportFolderPath() / "agents.lock"; }

// Turns the main loop until what is posted to it now has run.
void turnPastWhatIsPosted() {
  bool turned = false;
  postToMain([&turned] { turned = true; });
  ASSERT_TRUE(runUntil([&] { return turned; }));
}

TEST(AgentsFolderClaim, TheLockAndTheStateAreHandedOnOnceTheFolderIsThisCopys) {
  TempHome home;
  appSupportFolder();
  AgentsState saved;
  saved.paused = true;
  saved.save();
  std::optional<Handed> handed;
  AgentsFolderClaim claim(lockFile(), [&](FileLock lock, AgentsState state) {
    handed = Handed{std::move(lock), std::move(state)};
  });
  claim.start();
  ASSERT_TRUE(runUntil([&] { return handed.has_value(); }));
  EXPECT_TRUE(handed->lock.taken());
  EXPECT_TRUE(handed->state.paused);
  EXPECT_FALSE(FileLock::take(lockFile()).taken()) << "the lock handed on is held";
}

// The claim's waits on the utility pool cannot be cancelled: when it goes
// while one of them is still under way (a test, or an owner that goes
// without the quit's end of every task), what comes back afterwards finds
// it gone, hands nothing on and keeps no lock. The pool is kept busy so
// that the claim's job waits behind the test's.
TEST(AgentsFolderClaim, NothingIsHandedOnAndNoLockKeptOnceTheClaimHasGone) {
  struct Case {
    const char* moment;
    // Whether another copy holds the folder at first, so that the claim
    // waits for it and reads the state only once it is let go.
    bool heldElsewhere;
  } cases[] = {
      {"while the lock is first taken", false},
      {"while the state is read after another copy let go", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.moment);
    TempHome home;
    appSupportFolder();
    const size_t tasksBefore = liveTaskCount();
    bool handed = false;
    auto claim = std::make_unique<AgentsFolderClaim>(
        lockFile(), [&](FileLock, AgentsState) { handed = true; },
        AgentsFolderClaim::Timings{.wait = 60s, .retry = 10ms});
    Gate gate;
    auto holdThePool = [&] {
      for (int i = 0; i < 16; ++i) utilityPool().post([opened = gate.opened()] { opened.wait(); });
    };
    if (c.heldElsewhere) {
      std::optional<FileLock> otherCopy = FileLock::take(lockFile());
      ASSERT_TRUE(otherCopy->taken());
      claim->start();
      // Its first look has ended: it tries the lock again meanwhile.
      ASSERT_TRUE(runUntil([&] { return liveTaskCount() == tasksBefore; }));
      holdThePool();
      otherCopy.reset();
      // It has the lock and reads the state.
      ASSERT_TRUE(runUntil([&] { return liveTaskCount() == tasksBefore + 1; }));
    } else {
      holdThePool();
      claim->start();
    }
    turnPastWhatIsPosted();
    ASSERT_EQ(liveTaskCount(), tasksBefore + 1) << "the claim waits on the pool";

    claim.reset();
    gate.open();
    ASSERT_TRUE(runUntil([&] { return liveTaskCount() == tasksBefore; }, 30s)) << "the claim's wait never ended";
    EXPECT_FALSE(handed);
    EXPECT_TRUE(FileLock::take(lockFile()).taken()) << "a lock is still held for a claim that has gone";
  }
}

}  // namespace
}  // namespace veltrane::testing
