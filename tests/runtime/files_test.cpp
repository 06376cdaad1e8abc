#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <optional>
#include <vector>
#include <set>
#include <thread>

#include "runtime/date.h"
#include "runtime/file_lock.h"
#include "runtime/files.h"
#include "runtime/url.h"
#include "runtime/xdg_folders.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

TEST(Files, AtomicWriteReplacesWholeWithTheGivenModeAndLeavesNoTemporaryFile) {
  testing::TempHome home;
  auto file = home.path() / "state.json";
  ASSERT_TRUE(writeFileAtomically(file, "first", 0644));
  ASSERT_TRUE(writeFileAtomically(file, "second, longer", 0600));
  EXPECT_EQ(readFile(file), "second, longer");
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(home.path())) ++entries;
  EXPECT_EQ(entries, 2);  // the file and the home's own tmp folder

  std::string error;
  EXPECT_FALSE(writeFileAtomically(home.path() / "no-such-folder" / "x.json", "x", 0600, &error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(readFile(home.path() / "absent").has_value());
}

// A write that fails after its temporary file was made (here the rename,
// onto a folder) takes that file away again.
TEST(Files, AFailedAtomicWriteLeavesNoTemporaryFile) {
  testing::TempHome home;
  auto folder = home.path() / "place";
  std::filesystem::create_directories(folder / "state.json" / "inside");
  std::string error;
  EXPECT_FALSE(writeFileAtomically(folder / "state.json", "data", 0600, &error));
  EXPECT_NE(error.find("cannot move"), std::string::npos) << error;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"state.json"});
}

// Only a regular file is read, and only up to the limit. A FIFO is refused
// at once (a plain open would wait for a writer for ever), and /dev/zero
// never ends. The limit holds for what is read, not for the size measured
// at the open: a file can grow meanwhile, and a /proc file says 0 bytes
// whatever it holds.
TEST(Files, ReadingTakesOnlyRegularFilesWithinTheLimit) {
  testing::TempHome home;
  auto at = [&](const char* name) { return home.path() / name; };
  testing::writeTextFile(at("ten"), "0123456789");
  testing::writeTextFile(at("empty"), "");
  ASSERT_EQ(mkfifo(at("fifo").c_str(), 0600), 0);
  std::filesystem::create_symlink("/dev/zero", at("zero"));
  std::filesystem::create_symlink(at("fifo"), at("to-fifo"));
  std::filesystem::create_directory(at("folder"));
  std::filesystem::create_symlink("/proc/self/status", at("grows"));
  struct Case {
    const char* name;
    size_t limit;
    std::optional<std::string> text;
    ReadFailure why;
  };
  const Case cases[] = {
      {"ten", 10, "0123456789", ReadFailure::missing},
      {"empty", 0, "", ReadFailure::missing},
      {"ten", 9, std::nullopt, ReadFailure::tooLarge},
      {"absent", 10, std::nullopt, ReadFailure::missing},
      {"fifo", 10, std::nullopt, ReadFailure::notAFile},
      {"to-fifo", 10, std::nullopt, ReadFailure::notAFile},
      {"zero", 1u << 20, std::nullopt, ReadFailure::notAFile},
      {"folder", 10, std::nullopt, ReadFailure::notAFile},
      {"grows", 100, std::nullopt, ReadFailure::tooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ReadFailure why = ReadFailure::missing;
    // On a thread of its own, so that a read that waits fails the test
    // instead of hanging it.
    auto reading = std::async(std::launch::async, [&] { return readFile(at(c.name), c.limit, &why); });
    if (reading.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      int writer = open(at("fifo").c_str(), O_WRONLY | O_NONBLOCK);  // lets the waiting open return
      reading.wait();
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "the read waited";
      continue;
    }
    EXPECT_EQ(reading.get(), c.text);
    if (!c.text) {
      EXPECT_EQ(why, c.why);
    }
  }
  // Within a larger limit the same file reads whole.
  EXPECT_GT(readFile(at("grows"), 1u << 20).value_or("").size(), 100u);
}

// What a write killed half-way leaves beside the file is removed at the
// next start; nothing else is, and never a write that is going on.
TEST(Files, StaleTemporariesOfAtomicWritesAreRemovedOnlyWhenOursAndIdle) {
  testing::TempHome home;
  auto file = home.path() / "agents.json";
  ASSERT_TRUE(writeFileAtomically(file, "kept", 0600));
  auto make = [&](const std::string& name) {
    std::ofstream(home.path() / name) << "a copy of the state";
    return home.path() / name;
  };
  // Left by killed writes: the very names mkostemp gives.
  for (int i = 0; i < 3; ++i) {
    std::string pattern = (home.path() / ".agents.json.XXXXXX").string();
    int fd = mkostemp(pattern.data(), O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "partial", 7), 7);
    close(fd);
  }
  // A write going on in another process holds its lock.
  auto busy = make(".agents.json.Busy01");
  int held = open(busy.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_EQ(flock(held, LOCK_EX), 0);
  const std::set<std::string> others = {".agents.json.short", ".agents.json.toolong7", ".agents.json.ab-cde",
                                        "agents.json.Abc123", ".agent-traces.json.Abc123", ".agents.json.Abc123.x"};
  for (const auto& name : others) make(name);
  std::filesystem::create_directory(home.path() / ".agents.json.Dir001");

  EXPECT_EQ(removeStaleTemporaries(file), 3u);
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(home.path()))
    left.insert(entry.path().filename().string());
  std::set<std::string> expected = others;
  expected.insert({"agents.json", ".agents.json.Busy01", ".agents.json.Dir001", "tmp"});
  EXPECT_EQ(left, expected);
  EXPECT_EQ(readFile(file), "kept");
  close(held);
  EXPECT_EQ(removeStaleTemporaries(file), 1u);  // no longer written
}

// A clean-up at another start (a relaunch in the same folder) may run while
// a write is under way: the write's temporary file, not yet locked the
// moment it is made, must not be taken from under it.
TEST(Files, AWriteGoesThroughWhileTemporariesAreCleanedUpBesideIt) {
  testing::TempHome home;
  auto file = home.path() / "agents.json";
  std::atomic<bool> writing{true};
  std::thread cleaner([&] {
    while (writing.load()) removeStaleTemporaries(file);
  });
  std::vector<std::string> errors;
  for (int i = 0; i < 1500 && errors.size() < 3; ++i) {
    std::string error;
    if (!writeFileAtomically(file, "state " + std::to_string(i), 0600, &error)) errors.push_back(error);
  }
  writing = false;
  cleaner.join();
  EXPECT_TRUE(errors.empty()) << errors.front();
  EXPECT_EQ(readFile(file).value_or("").rfind("state ", 0), 0u);
}

// Folders are shown with the home folder as "~" (the connect window's
// folder list, the notice of a folder Claude may not work in), and only the
// home folder itself or what lies inside it: a sibling that shares its first
// letters is another folder.
TEST(XdgFolders, TheHomeFolderIsWrittenAsATildeOnlyForItselfAndWhatIsInside) {
  struct Case {
    const char* home;  // null: unset
    const char* path;
    const char* shown;
  };
  const Case cases[] = {
      {"/home/ann", "/home/ann", "~"},
      {"/home/ann", "/home/ann/work", "~/work"},
      {"/home/ann/", "/home/ann/work", "~/work"},
      {"/home/ann/", "/home/ann", "~"},
      {"/home/ann", "/home/annx", "/home/annx"},
      {"/home/ann", "/home/annx/work", "/home/annx/work"},
      {"/home/ann/", "/home/annx", "/home/annx"},
      {"/home/ann", "/home", "/home"},
      {"/home/ann", "/srv/home/ann/work", "/srv/home/ann/work"},
      {"", "/home/ann/work", "/home/ann/work"},
      {nullptr, "/home/ann/work", "/home/ann/work"},
  };
  std::optional<std::string> saved;
  if (const char* home = std::getenv("HOME")) saved = home;
  for (const auto& c : cases) {
    if (c.home)
      setenv("HOME", c.home, 1);
    else
      unsetenv("HOME");
    EXPECT_EQ(withHomeAsTilde(c.path), c.shown) << c.path << " with HOME " << (c.home ? c.home : "unset");
  }
  if (saved)
    setenv("HOME", saved->c_str(), 1);
  else
    unsetenv("HOME");
}

TEST(Date, ReferenceSecondsAreCountedFrom2001) {
  Date unixEpoch{};
  EXPECT_DOUBLE_EQ(toReferenceSeconds(unixEpoch), -978307200.0);
  Date reference = fromReferenceSeconds(0);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(reference.time_since_epoch()).count(), 978307200);
  EXPECT_DOUBLE_EQ(toReferenceSeconds(fromReferenceSeconds(786000000.25)), 786000000.25);
  // Nonsense from a damaged file stays a date instead of overflowing.
  EXPECT_NO_THROW(fromReferenceSeconds(1e300));
}

TEST(Url, ComponentsAreKeptAsWritten) {
  auto url = Url::parse("https://veltrane.app:8443/a/b?c=d#e");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->scheme, "https");
  EXPECT_EQ(url->host, "veltrane.app");
  EXPECT_EQ(url->port, 8443);
  EXPECT_EQ(url->path, "/a/b");
  EXPECT_EQ(url->query, "c=d");
  EXPECT_EQ(url->fragment, "e");
  auto blank = Url::parse("about:blank");
  ASSERT_TRUE(blank);
  EXPECT_FALSE(blank->host);
  EXPECT_FALSE(Url::parse("no scheme here"));
}

TEST(Files, RandomIdsHaveTheirShapes) {
  auto uuid = randomUUID();
  EXPECT_EQ(uuid.size(), 36u);
  EXPECT_EQ(uuid[14], '4');
  auto shortId = shortRandomId();
  EXPECT_EQ(shortId.size(), 8u);
  EXPECT_NE(randomUUID(), uuid);
}

// flock's locks belong to an open of the file, so a second open in this
// process meets the first one's lock as another copy of the program would.
TEST(FileLock, IsHeldUntilItsOwnerGoesAndNeverTakenThroughALink) {
  testing::TempHome home;
  auto file = home.path() / "agents.lock";
  auto first = FileLock::take(file);
  ASSERT_TRUE(first.taken()) << first.error();
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(FileLock::take(file).outcome(), FileLock::Outcome::heldElsewhere);
  // Any other open of the file finds it locked.
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(flock(fd, LOCK_EX | LOCK_NB), -1);
  ::close(fd);

  first = FileLock();
  EXPECT_TRUE(FileLock::take(file).taken());

  auto linked = home.path() / "linked.lock";
  std::filesystem::create_symlink(file, linked);
  auto throughLink = FileLock::take(linked);
  EXPECT_EQ(throughLink.outcome(), FileLock::Outcome::unavailable);
  EXPECT_EQ(throughLink.error(), ELOOP);
  EXPECT_EQ(FileLock::take(home.path() / "missing" / "agents.lock").outcome(), FileLock::Outcome::unavailable);
}

// An application folder that cannot be written to (installed read-only, or
// another user's): the lock file already there is opened for reading and
// locked all the same, so two copies never both run the agents side there.
// Root passes every mode check, so as root the second copy drops to
// another user for its try.
TEST(FileLock, ALockFileInAFolderThatCannotBeWrittenToIsStillLocked) {
  std::string pattern = "/tmp/veltrane-lock-XXXXXX";
  ASSERT_TRUE(mkdtemp(pattern.data()));
  const std::filesystem::path folder = pattern;
  const auto file = folder / "agents.lock";
  std::ofstream(file).close();
  ASSERT_EQ(chmod(file.c_str(), 0444), 0);
  ASSERT_EQ(chmod(folder.c_str(), 0555), 0);
  const bool root = geteuid() == 0;
  // A take by a copy that may not write there.
  auto takeWithoutWriting = [&] {
    if (root && (setegid(65534) != 0 || seteuid(65534) != 0)) return std::optional<FileLock::Outcome>();
    std::optional<FileLock::Outcome> outcome;
    if (faccessat(AT_FDCWD, folder.c_str(), W_OK, AT_EACCESS) != 0 &&
        faccessat(AT_FDCWD, file.c_str(), W_OK, AT_EACCESS) != 0)
      outcome = FileLock::take(file).outcome();
    if (root && (seteuid(0) != 0 || setegid(0) != 0)) std::abort();
    return outcome;
  };
  {
    auto holder = FileLock::take(file);
    ASSERT_TRUE(holder.taken()) << holder.error();
    EXPECT_EQ(takeWithoutWriting(), std::optional(FileLock::Outcome::heldElsewhere));
  }
  EXPECT_EQ(takeWithoutWriting(), std::optional(FileLock::Outcome::taken));
  chmod(folder.c_str(), 0755);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
}

// Opened first and locked later, as often as it takes: a try that finds the
// lock held keeps the file open for the next, and one let go is taken again.
TEST(FileLock, OpenedOnceIsTriedAgainUntilTaken) {
  testing::TempHome home;
  auto file = home.path() / "agents.lock";
  auto waiting = FileLock::open(file);
  ASSERT_EQ(waiting.outcome(), FileLock::Outcome::open) << waiting.error();
  std::optional<FileLock> holder = FileLock::take(file);
  ASSERT_TRUE(holder->taken());
  EXPECT_EQ(waiting.lock(), FileLock::Outcome::heldElsewhere);
  EXPECT_EQ(waiting.lock(), FileLock::Outcome::heldElsewhere);
  holder.reset();
  EXPECT_EQ(waiting.lock(), FileLock::Outcome::taken);
  EXPECT_EQ(FileLock::take(file).outcome(), FileLock::Outcome::heldElsewhere);
  waiting.unlock();
  EXPECT_EQ(waiting.outcome(), FileLock::Outcome::open);
  EXPECT_TRUE(FileLock::take(file).taken());
}

}  // namespace
}  // namespace veltrane
