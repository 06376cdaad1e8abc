#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <utility>
#include <thread>

#include "platform/linux/key_file_defaults.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using platform::linux_gtk::KeyFileDefaults;

TEST(KeyFileDefaults, ValuesSurviveANewInstanceInAPrivateFile) {
  testing::TempHome home;
  auto file = KeyFileDefaults::standardFile();
  EXPECT_EQ(file, home.configHome() / "Veltrane" / "defaults.ini");
  {
    KeyFileDefaults defaults(file);
    EXPECT_FALSE(defaults.string("VeltraneRelaunchState"));
    defaults.setString("VeltraneRelaunchState", "{\"hidden\":true}\n[not a group]");
    defaults.setBool("SelfInstallFailureShown", true);
    defaults.setBool("Other", false);
    defaults.remove("Other");
  }
  KeyFileDefaults again(file);
  EXPECT_EQ(again.string("VeltraneRelaunchState"), "{\"hidden\":true}\n[not a group]");
  EXPECT_EQ(again.boolean("SelfInstallFailureShown"), true);
  EXPECT_FALSE(again.boolean("Other"));
  EXPECT_FALSE(again.boolean("VeltraneRelaunchState"));  // a text is not a Boolean
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Something in place of defaults.ini that reading could hang on or never
// finish is set aside unread: the start goes on with the default settings,
// and a new file takes its place.
TEST(KeyFileDefaults, AFileThatCannotBeReadSafelyIsSetAside) {
  const std::pair<const char*, std::function<void(const std::filesystem::path&)>> cases[] = {
      {"fifo", [](const std::filesystem::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"zero", [](const std::filesystem::path& f) { std::filesystem::create_symlink("/dev/zero", f); }},
      {"oversize",
       [](const std::filesystem::path& f) {
         testing::writeTextFile(f, "[Defaults]\nKept=true\n", 0600);
         std::filesystem::resize_file(f, 64u << 20);  // sparse: costs no disk
       }},
  };
  for (const auto& [name, make] : cases) {
    SCOPED_TRACE(name);
    testing::TempHome home;
    auto file = KeyFileDefaults::standardFile();
    std::filesystem::create_directories(file.parent_path());
    make(file);
    // On a thread of its own, so that a read that waits fails the test.
    auto opening = std::async(std::launch::async, [&] { return std::make_unique<KeyFileDefaults>(file); });
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      int writer = open(file.c_str(), O_WRONLY | O_NONBLOCK);
      opening.wait();
      if (writer >= 0) close(writer);
      ADD_FAILURE() << "reading the file waited";
      continue;
    }
    auto defaults = opening.get();
    EXPECT_FALSE(defaults->boolean("Kept"));
    defaults->setBool("Fresh", true);
    defaults.reset();
    size_t aside = 0;
    for (const auto& entry : std::filesystem::directory_iterator(file.parent_path()))
      aside += entry.path().filename().string().starts_with("defaults.unreadable-");
    EXPECT_EQ(aside, 1u);
    EXPECT_EQ(KeyFileDefaults(file).boolean("Fresh"), true);
  }
}

// How many times a file was put in place (renamed onto) in `folder`.
class PlacedFiles {
 public:
  explicit PlacedFiles(const std::filesystem::path& folder) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
  }
  ~PlacedFiles() { close(fd_); }
  int count(const std::string& name) {
    alignas(inotify_event) char buffer[65536];
    for (;;) {
      ssize_t n = read(fd_, buffer, sizeof buffer);
      if (n <= 0) break;
      for (char* p = buffer; p < buffer + n;) {
        auto* event = reinterpret_cast<inotify_event*>(p);
        if (event->len > 0 && name == event->name) ++count_;
        p += sizeof(inotify_event) + event->len;
      }
    }
    return count_;
  }

 private:
  int fd_;
  int count_ = 0;
};

// A window dragged across the screen saves its frame on every move: the
// saves are written off the caller's thread, a burst as one write of the
// latest values, and the last value always lands.
TEST(KeyFileDefaults, ABurstOfChangesIsWrittenLaterAsFewWritesOfTheLatestValues) {
  testing::TempHome home;
  auto file = KeyFileDefaults::standardFile();
  std::filesystem::create_directories(file.parent_path());
  PlacedFiles placed(file.parent_path());
  KeyFileDefaults defaults(file);
  for (int i = 0; i < 300; ++i) defaults.setString("VeltraneWindowFrame Main", std::to_string(i) + "x500");
  defaults.setBool("Shown", true);
  defaults.flush();
  EXPECT_LT(placed.count("defaults.ini"), 30);  // one per change before: 301
  KeyFileDefaults again(file);
  EXPECT_EQ(again.string("VeltraneWindowFrame Main"), "299x500");
  EXPECT_EQ(again.boolean("Shown"), true);
}

// What a write killed half-way left is removed when the defaults are next
// opened; a value set right after still lands.
TEST(KeyFileDefaults, StaleTemporaryCopiesAreRemovedAtStart) {
  testing::TempHome home;
  auto file = KeyFileDefaults::standardFile();
  std::filesystem::create_directories(file.parent_path());
  auto stale = file.parent_path() / ".defaults.ini.Q1w2E3";
  std::ofstream(stale) << "[Defaults]\nHalf=";
  KeyFileDefaults defaults(file);
  defaults.setBool("After", true);
  defaults.flush();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_EQ(KeyFileDefaults(file).boolean("After"), true);
}

}  // namespace
}  // namespace veltrane
