#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "agents/state/agents_state.h"
#include "agents/state/start_journal.h"
#include "base/app_helpers.h"
#include "runtime/files.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

class StartJournalTest : public ::testing::Test {
 protected:
  testing::TempHome home;
  fs::path file() const {
    appSupportFolder();
    return StartJournal::path();
  }
  static std::vector<std::uint64_t> numbers(const std::vector<StartJournal::Entry>& entries) {
    std::vector<std::uint64_t> out;
    for (const auto& e : entries) out.push_back(e.seq);
    return out;
  }
  // Changes one byte of the file in place, as a write cut short would.
  void spoil(std::size_t at) {
    std::fstream io(file(), std::ios::in | std::ios::out | std::ios::binary);
    io.seekg(static_cast<std::streamoff>(at));
    char c = 0;
    io.get(c);
    io.seekp(static_cast<std::streamoff>(at));
    io.put(static_cast<char>(c ^ 0x5a));
  }
};

TEST_F(StartJournalTest, WholeEntriesReadBackInOrderAndASpoiltSlotReadsAsEmpty) {
  EXPECT_TRUE(StartJournal::read(file()).empty()) << "no file yet";
  std::string error;
  EXPECT_FALSE(StartJournal::write(file(), 1, json{{"a", 1}}, &error)) << "not prepared";
  ASSERT_TRUE(StartJournal::prepare(file(), &error)) << error;
  EXPECT_EQ(fs::file_size(file()), StartJournal::kSlots * StartJournal::kSlotSize);
  EXPECT_EQ(fs::status(file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(StartJournal::read(file()).empty());

  for (std::uint64_t seq : {3, 1, 2}) ASSERT_TRUE(StartJournal::write(file(), seq, json{{"n", seq}}, &error)) << error;
  // Slot 1 again, for a start 64 later: the older one is gone.
  ASSERT_TRUE(StartJournal::write(file(), 1 + StartJournal::kSlots, json{{"n", "later"}}, &error)) << error;
  auto entries = StartJournal::read(file());
  EXPECT_EQ(numbers(entries), (std::vector<std::uint64_t>{2, 3, 1 + StartJournal::kSlots}));
  EXPECT_EQ(entries.back().body, (json{{"n", "later"}}));

  // A byte of entry 2's text, and one of entry 3's number.
  spoil(2 * StartJournal::kSlotSize + StartJournal::kHeaderSize + 2);
  spoil(3 * StartJournal::kSlotSize + 5);
  EXPECT_EQ(numbers(StartJournal::read(file())), (std::vector<std::uint64_t>{1 + StartJournal::kSlots}));

  // Preparing again keeps what is there.
  ASSERT_TRUE(StartJournal::prepare(file(), &error));
  EXPECT_EQ(StartJournal::read(file()).size(), 1u);

  EXPECT_FALSE(StartJournal::write(file(), 9, json{{"text", std::string(StartJournal::kLargestEntry, 'x')}}, &error));
  EXPECT_NE(error.find("bytes"), std::string::npos) << error;
}

TEST_F(StartJournalTest, AFileOfAnotherSizeIsNotReadOrWrittenUntilMadeAgain) {
  testing::writeTextFile(file(), std::string(1000, 'x'), 0600);
  EXPECT_TRUE(StartJournal::read(file()).empty());
  EXPECT_FALSE(StartJournal::write(file(), 1, json{{"a", 1}}));
  ASSERT_TRUE(StartJournal::prepare(file()));
  EXPECT_TRUE(StartJournal::write(file(), 1, json{{"a", 1}}));
  EXPECT_EQ(StartJournal::read(file()).size(), 1u);
}

WakeItem item(const std::string& id, const std::string& thread) {
  WakeItem w;
  w.kind = AgentKind::codex;
  w.item.id = id;
  w.threadKey = thread;
  return w;
}

WakeSession starting(const std::string& thread, const WakeItem& with) {
  WakeSession s;
  s.id = "s-" + thread;
  s.kind = AgentKind::codex;
  s.threadKey = thread;
  s.phase = WakeSession::Phase::starting;
  s.startId = "start-" + thread;
  s.items = {with};
  return s;
}

// What a kill cut before agents.json caught up: each later start's session
// comes back as it was journaled, its item neither waiting nor held nor to
// be decided again; a start the file holds already is not taken twice.
TEST_F(StartJournalTest, AgentsJsonTakesInTheStartsItDoesNotHold) {
  AgentsState saved;
  saved.connections[AgentKind::codex].seen = {"i0"};
  saved.startsJournaled = 4;
  WakeSession finished = starting("t1", item("i1", "t1"));
  finished.phase = WakeSession::Phase::finished;
  saved.sessions = {finished};
  saved.waiting = {item("i2", "t2")};
  saved.held = {item("i3", "t3")};
  saved.save();
  ASSERT_TRUE(StartJournal::prepare(file()));
  // Start 4 is in the file (it finished); 5 and 6 are not.
  ASSERT_TRUE(StartJournal::write(file(), 4, json{{"wake", starting("t1", item("i1", "t1"))}}));
  ASSERT_TRUE(StartJournal::write(file(), 5, json{{"wake", starting("t2", item("i2", "t2"))}}));
  ASSERT_TRUE(StartJournal::write(file(), 6, json{{"wake", starting("t3", item("i3", "t3"))}}));

  AgentsState loaded = AgentsState::load();
  EXPECT_EQ(loaded.startsJournaled, 6u);
  EXPECT_EQ(AgentsState::journaledOnDisk().load(), 4u) << "what the file itself holds";
  ASSERT_EQ(loaded.sessions.size(), 3u);
  auto phaseOf = [&](const std::string& thread) {
    for (const auto& s : loaded.sessions)
      if (s.threadKey == thread) return s.phase;
    ADD_FAILURE() << thread;
    return WakeSession::Phase::failed;
  };
  EXPECT_EQ(phaseOf("t1"), WakeSession::Phase::finished);
  EXPECT_EQ(phaseOf("t2"), WakeSession::Phase::starting);
  EXPECT_EQ(phaseOf("t3"), WakeSession::Phase::starting);
  EXPECT_TRUE(loaded.waiting.empty());
  EXPECT_TRUE(loaded.held.empty());
  EXPECT_EQ(loaded.connections[AgentKind::codex].seen, (std::vector<std::string>{"i0", "i2", "i3"}));

  // Saved, it holds them, and a second load takes nothing in again.
  loaded.save();
  EXPECT_EQ(AgentsState::load(), loaded);
}

// A reply that came while its thread's message waited was merged into it,
// and the start of the merged item journaled, before agents.json had the
// merge: the file's waiting item for the earlier message goes with the
// start; another of the thread, with a message the start lacks, stays.
TEST_F(StartJournalTest, AWaitingItemMergedIntoAJournaledStartGoesWithIt) {
  auto withMessages = [](const std::string& id, const std::string& message, std::vector<std::string> earlier) {
    WakeItem w = item(id, "t1");
    w.item.messageId = message;
    if (!earlier.empty()) w.earlierMessageIds = std::move(earlier);
    return w;
  };
  AgentsState saved;
  saved.connections[AgentKind::codex].seen = {"i1", "i3"};
  saved.waiting = {withMessages("i1", "m1", {}), withMessages("i3", "m3", {"m1"})};
  saved.save();
  ASSERT_TRUE(StartJournal::prepare(file()));
  ASSERT_TRUE(StartJournal::write(file(), 1, json{{"wake", starting("t1", withMessages("i2", "m2", {"m1"}))}}));

  AgentsState loaded = AgentsState::load();
  ASSERT_EQ(loaded.waiting.size(), 1u) << "only what the start does not carry waits";
  EXPECT_EQ(loaded.waiting[0].item.id, "i3");
  EXPECT_EQ(loaded.connections[AgentKind::codex].seen, (std::vector<std::string>{"i1", "i3", "i2"}));
}

// One inbox check brought two items of a thread, merged into one start
// that was journaled before agents.json held either as seen: both are
// seen after the take-in. A saved waiting item with no message of its own
// (a ticket's), merged into the start, goes with it too.
TEST_F(StartJournalTest, TheInboxItemsMergedIntoAJournaledStartAreSeenAfterIt) {
  AgentsState saved;
  saved.connections[AgentKind::codex].seen = {"i0"};
  WakeItem ticket = item("i3", "t1");
  saved.waiting = {ticket};
  saved.save();
  WakeItem start = item("i2", "t1");
  start.item.messageId = "m2";
  start.earlierMessageIds = std::vector<std::string>{"m1"};
  start.earlierItemIds = std::vector<std::string>{"i1", "i3"};
  ASSERT_TRUE(StartJournal::prepare(file()));
  ASSERT_TRUE(StartJournal::write(file(), 1, json{{"wake", starting("t1", start)}}));

  AgentsState loaded = AgentsState::load();
  EXPECT_TRUE(loaded.waiting.empty());
  EXPECT_EQ(loaded.connections[AgentKind::codex].seen, (std::vector<std::string>{"i0", "i2", "i1", "i3"}));
}

// A journal whose agents.json is gone (removed, or set aside unreadable)
// is not taken in, but its numbers are not given out again.
TEST_F(StartJournalTest, WithoutAgentsJsonTheJournalOnlyKeepsItsNumbersUsed) {
  ASSERT_TRUE(StartJournal::prepare(file()));
  ASSERT_TRUE(StartJournal::write(file(), 7, json{{"wake", starting("t1", item("i1", "t1"))}}));
  AgentsState loaded = AgentsState::load();
  EXPECT_TRUE(loaded.sessions.empty());
  EXPECT_EQ(loaded.startsJournaled, 7u);
}

}  // namespace
}  // namespace veltrane
