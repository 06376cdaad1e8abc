/*
 * Checks MoveToApplications, which copies the app folder the program runs from into the first
 * usable install place, writes a desktop entry, relaunches the copy and exits. The fixture builds
 * a version "5" app folder under Downloads. It replaces the targets, desktop entry folder,
 * defaults store and every side effect (alert, relaunch, the list of other running programs, exit)
 * with members that record calls, and the tests inspect those members afterward. The cases cover
 * launches from an install place or the build tree, copies that are reused or replaced according
 * to their version, foreign folders, copies in use, and a failure alert shown only once.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/linux/key_file_defaults.h"
#include "runtime/files.h"
#include "support/temp_home.h"
#include "update/app_folder.h"
#include "update/move_to_applications.h"
#include "update_fixtures.h"

namespace veltrane {
namespace {

class MoveToApplicationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    source = home.path() / "Downloads" / "Veltrane";
    testing::makeAppFolder(source, "5", testing::updateProbeProgram());
    first = home.path() / "opt" / "Veltrane";
    second = home.path() / "Applications" / "Veltrane";
  }

  // An empty argument means the Downloads source; the hooks capture this, so a returned object
  // must not outlive the fixture.
  MoveToApplications move(const std::filesystem::path& from = {}) {
    auto m = MoveToApplications::standard(appFolderExecutable(from.empty() ? source : from), "5");
    // Targets are tried in this order, first before second.
    m.targets = {first, second};
    m.desktopEntries = home.dataHome() / "applications";
    // The failure-shown flag is kept in these defaults, so it carries over between calls within
    // one test.
    m.defaults = &defaults;
    m.showAlert = [this](const std::string& message, const std::string& text) { alerts.emplace_back(message, text); };
    // Relaunch always reports success, so the flow goes on to call exit.
    m.relaunch = [this](const std::filesystem::path& program) {
      relaunched.push_back(program);
      return true;
    };
    // Returns whatever the case put in running, which lets a case mark a target copy as being run
    // by another process.
    m.otherPrograms = [this] { return running; };
    m.exit = [this] { ++exits; };
    return m;
  }

  // A folder of ours with a file that a copy would not have.
  void ourCopy(const std::filesystem::path& at, const std::string& version) {
    // The marker tells reuse (marker kept) apart from a fresh copy (marker gone).
    testing::makeAppFolder(at, version, testing::updateProbeProgram());
    testing::writeTextFile(at / "marker", "old");
  }

  // Collects staging folders named ".Veltrane-installing-..."; an empty list shows none were left
  // behind, and with the error_code overload a missing parent gives an empty list instead of
  // throwing.
  std::vector<std::string> leftovers(const std::filesystem::path& parent) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(parent, ec))
      if (e.path().filename().string().starts_with(".Veltrane-installing-")) names.push_back(e.path().filename());
    return names;
  }

  testing::TempHome home;
  std::filesystem::path source, first, second;
  platform::linux_gtk::KeyFileDefaults defaults{home.path() / "defaults.ini"};
  std::vector<std::pair<std::string, std::string>> alerts;
  std::vector<std::filesystem::path> relaunched;
  std::vector<std::filesystem::path> running;
  int exits = 0;
};

TEST_F(MoveToApplicationsTest, FromTheInstallPlacesAndTheBuildTreeNothingHappens) {
  // Running from a target, or from another folder in a target's parent, means the program is
  // already installed, so nothing is moved.
  ourCopy(first, "5");
  ourCopy(home.path() / "Applications" / "Elsewhere", "5");
  for (const auto& from : {first, home.path() / "Applications" / "Elsewhere"}) {
    auto m = move(from);
    EXPECT_FALSE(m.moveToApplications()) << from;
  }
  auto fromBuild = move();
  // An executable inside the build tree is also never moved.
  fromBuild.executable = std::filesystem::path(VELTRANE_BINARY_DIR) / "bin" / "veltrane";
  EXPECT_FALSE(fromBuild.moveToApplications());
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(exits, 0);
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(MoveToApplicationsTest, AFreshCopyGoesToTheFirstPlaceWithItsDesktopEntryAndTakesOver) {
  auto m = move();
  EXPECT_TRUE(m.moveToApplications());
  EXPECT_EQ(readAppFolderInfo(first)->version, "5");
  EXPECT_TRUE(std::filesystem::exists(appFolderExecutable(first)));
  // The relaunched program is the executable inside the new copy, and exit is called exactly once.
  EXPECT_EQ(relaunched, std::vector{appFolderExecutable(first)});
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(alerts.empty());
  auto entry = readFile(home.dataHome() / "applications" / "ai.veltrane.app.desktop");
  ASSERT_TRUE(entry);
  // The desktop entry's Exec runs the copied executable with %u, and the entry registers the app's
  // URL scheme.
  EXPECT_NE(entry->find("Exec=" + appFolderExecutable(first).string() + " %u\n"), std::string::npos) << *entry;
  EXPECT_NE(entry->find("MimeType=x-scheme-handler/ai.veltrane.app;"), std::string::npos);
  EXPECT_TRUE(leftovers(first.parent_path()).empty());
}

TEST_F(MoveToApplicationsTest, CopiesInPlaceAreReusedReplacedOrLeftAlone) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string currentVersion = "5";
    std::filesystem::path expected;
    bool copied;  // a new copy was made there (its marker gone)
  };
  std::vector<Case> cases = {
      {"a same-version copy is reused", [&] { ourCopy(first, "5"); }, "5", first, false},
      {"a newer copy (numbers, not text) is reused", [&] { ourCopy(first, "10"); }, "9", first, false},
      {"an older copy is replaced", [&] { ourCopy(first, "4"); }, "5", first, true},
      {"our older copy in the second place goes before an empty first",
       [&] { ourCopy(second, "4"); }, "5", second, true},
      {"a foreign folder is left alone and the next place tried",
       [&] { testing::writeTextFile(first / "theirs", "keep"); }, "5", second, true},
      {"another identifier counts as foreign",
       [&] {
         testing::makeAppFolder(first, "9", testing::updateProbeProgram());
         // Overwrites the info file with another identifier, so a folder laid out like ours still
         // counts as foreign.
         testing::writeTextFile(appFolderInfoFile(first), "[Application]\nIdentifier=org.other\nVersion=9\n");
       },
       "5", second, true},
      {"a copy another process runs is used",
       [&] {
         ourCopy(first, "4");
         // The older copy is used as it is, not replaced, because a process runs its executable;
         // the unrelated bash entry does not matter.
         running = {"/usr/bin/bash", appFolderExecutable(first)};
       },
       "5", first, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Removes both target parents and clears the recorders, so each case starts from empty places.
    std::filesystem::remove_all(first.parent_path());
    std::filesystem::remove_all(second.parent_path());
    running.clear();
    relaunched.clear();
    c.arrange();
    auto m = move();
    // Overrides the "5" given to standard for the cases that need another current version.
    m.currentVersion = c.currentVersion;
    EXPECT_TRUE(m.moveToApplications());
    EXPECT_EQ(relaunched, std::vector{appFolderExecutable(c.expected)});
    // The marker survives exactly when no new copy was made.
    EXPECT_EQ(std::filesystem::exists(c.expected / "marker"), !c.copied);
    if (c.copied) {
      EXPECT_EQ(readAppFolderInfo(c.expected)->version, "5");
    }
    // A foreign file that was skipped keeps its content.
    if (c.expected == second && std::filesystem::exists(first / "theirs")) {
      EXPECT_EQ(readFile(first / "theirs"), "keep");
    }
    EXPECT_TRUE(leftovers(c.expected.parent_path()).empty());
  }
}

TEST_F(MoveToApplicationsTest, WhenNoPlaceWorksTheFailureIsShownOnceAndTheLaunchGoesOn) {
  // A foreign folder at first and a file at second's parent leave no usable place.
  testing::writeTextFile(first / "theirs", "keep");
  // A file where the second place's folder would be.
  testing::writeTextFile(second.parent_path(), "not a folder");
  // Both launches share the fixture's defaults, so the second finds SelfInstallFailureShown set
  // and shows no alert.
  for (int launch = 0; launch < 2; ++launch) {
    auto m = move();
    EXPECT_FALSE(m.moveToApplications());
  }
  ASSERT_EQ(alerts.size(), 1u);
  EXPECT_EQ(alerts[0].first, "Veltrane could not move itself to your applications folder");
  EXPECT_EQ(alerts[0].second,
            "It will keep working from where it is now. To install it, drag Veltrane into your applications folder.");
  EXPECT_EQ(defaults.boolean("SelfInstallFailureShown"), true);
  // Without a relaunch or an exit, the launch carries on from the Downloads folder.
  EXPECT_TRUE(relaunched.empty());
  EXPECT_EQ(exits, 0);
  EXPECT_EQ(readFile(first / "theirs"), "keep");
}

}  // namespace
}  // namespace veltrane
