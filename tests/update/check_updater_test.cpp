// The self-check and the application folder that `cmake --install` lays out.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <array>
#include <filesystem>

#include "runtime/files.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "update/app_folder.h"
#include "update/app_updater.h"
#include "update_fixtures.h"

namespace veltrane {
namespace {

// What a person reads of a copy that does not update itself.
constexpr const char* kNotInstalled =
    "This copy of Veltrane does not update itself: it is not the one installed from the download on the Veltrane "
    "website (a build run from its build folder, say). Install that download to get updates, or get new versions "
    "where this copy came from.";

// Holds a shell command's exit code and everything it wrote to standard output.
struct Run {
  int status = -1;
  std::string output;
};

// Runs `command` through the shell with standard error discarded, so `output` holds only standard
// output, read 256 bytes at a time and joined. `status` is the exit code, or -1 when the process
// did not end by exiting, such as when a signal ended it.
Run run(const std::string& command) {
  Run result;
  FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) result.output += buffer.data();
  // `pclose` gives the raw wait status; the `W*` macros turn it into the exit code.
  int status = pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The build folder, set at compile time; the tests run programs straight from it.
const std::filesystem::path kBuild = VELTRANE_BINARY_DIR;

// Run from `bin/` in the build tree, the program must refuse with exit code 1 and print the
// not-installed text on standard output.
TEST(CheckUpdater, FromTheBuildTreeTheUpdaterDoesNotStart) {
  // Single quotes keep a build path that contains spaces as one shell word.
  auto result = run("'" + (kBuild / "bin" / "veltrane").string() + "' --check-updater");
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "The updater does not start: " + std::string(kNotInstalled) + "\n");
}

TEST(CheckUpdater, FromAnApplicationFolderWithAFeedAndAKeyTheUpdaterStarts) {
  testing::TempHome home;
  auto folder = home.path() / "Veltrane";
  // Lays out an application folder whose build number is "5", with the updater-under-test program
  // as its executable.
  testing::makeAppFolder(folder, "5", kBuild / "bin" / "veltrane_update_under_test");
  std::string program = "'" + appFolderExecutable(folder).string() + "' --check-updater";
  std::string site = "VELTRANE_TEST_SITE_ADDRESS=" + testing::standIn().url() + " ";
  auto result = run(site + "VELTRANE_TEST_BUILD_NUMBER=5 " + program);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "The updater starts.\n");
  // An empty build number is reported the same way as a missing one.
  result = run(site + "VELTRANE_TEST_BUILD_NUMBER= " + program);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.output, "The updater does not start: This build has no build number.\n");
}

// An empty `why` in the table means `startProblem` finds nothing that stops the updater.
TEST(CheckUpdater, WhyTheUpdaterDoesNotStart) {
  testing::TempHome home;
  auto folder = home.path() / "Veltrane";
  testing::makeAppFolder(folder, "5", testing::updateProbeProgram());
  auto program = appFolderExecutable(folder);
  std::string feed = "https://veltrane.app/appcast.xml";
  std::string key = testing::testUpdatePublicKey();
  struct Row {
    const char* what;
    std::string feed, key;
    std::optional<std::string> number;
    std::filesystem::path executable;
    std::string why;
  } rows[] = {
      {"all there", feed, key, "5", program, ""},
      {"no program", feed, key, "5", folder / "bin" / "missing", "The application file could not be found."},
      {"the build tree", feed, key, "5", kBuild / "bin" / "veltrane", kNotInstalled},
      {"a feed that is no web address", "file:///appcast.xml", key, "5", program, "The update feed address is not usable."},
      {"no key", feed, "", "5", program, "This build has no update key."},
      {"a key of the wrong size", feed, "c2hvcnQ=", "5", program, "This build's update key is not an Ed25519 public key."},
      {"no build number", feed, key, std::nullopt, program, "This build has no build number."},
      {"a build number that is no whole number", feed, key, "5b", program, "This build has no build number."},
  };
  // `<< row.what` labels a failing row, so a failure shows which input broke.
  for (const auto& row : rows)
    EXPECT_EQ(AppUpdater::startProblem(row.feed, row.key, row.number, row.executable), row.why) << row.what;
  // By these expectations, "/usr" and the folders under it count as system package paths, but
  // "/usrlocal" does not, even though its text begins with "/usr".
  EXPECT_TRUE(isSystemPackagePath("/usr/lib/veltrane"));
  EXPECT_TRUE(isSystemPackagePath("/usr"));
  EXPECT_FALSE(isSystemPackagePath("/usrlocal/Veltrane"));
  EXPECT_FALSE(isSystemPackagePath("/opt/Veltrane"));
}

TEST(CheckUpdater, TheInstalledFolderRunsFromWhereverItIsAndPackingNeedsABuildNumber) {
  testing::TempHome home;
  auto folder = home.path() / "somewhere" / "Veltrane";
  // Installs the real build into a temporary prefix, so the test checks the folder layout that
  // `cmake --install` actually produces.
  auto install = run("cmake --install '" + kBuild.string() + "' --prefix '" + folder.string() + "'");
  ASSERT_EQ(install.status, 0) << install.output;
  auto info = readAppFolderInfo(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->identifier, "ai.veltrane.app");
  EXPECT_TRUE(std::filesystem::exists(folder / "share" / "applications" / "ai.veltrane.app.desktop"));
  // Everything the program loads at run time comes along; the sources built into it do not.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(std::filesystem::path(VELTRANE_SOURCE_DIR) / "resources")) {
    auto relative = entry.path().lexically_relative(std::filesystem::path(VELTRANE_SOURCE_DIR) / "resources");
    auto ext = entry.path().extension();
    // Folders and files of the skipped types are not checked. The `.desktop` file was already
    // checked above under its application-identifier name.
    if (!entry.is_regular_file() || ext == ".js" || ext == ".css" || ext == ".cmake" || ext == ".desktop") continue;
    // The icons and the AppStream description go where the desktop looks for them.
    if (*relative.begin() == "icons") {
      EXPECT_TRUE(std::filesystem::exists(folder / "share" / relative)) << relative;
      continue;
    }
    if (relative.string().ends_with(".metainfo.xml")) {
      EXPECT_TRUE(std::filesystem::exists(folder / "share" / "metainfo" / relative)) << relative;
      continue;
    }
    // Every other resource file must appear under `share/veltrane`, with the same relative path it
    // has under `resources`.
    EXPECT_TRUE(std::filesystem::exists(folder / "share" / "veltrane" / relative)) << relative;
  }
  EXPECT_FALSE(std::filesystem::exists(folder / "share" / "veltrane" / "bridge.js"));
  // Moved elsewhere, the folder still runs and judges itself an application folder.
  auto moved = home.path() / "elsewhere" / "Veltrane";
  std::filesystem::create_directories(moved.parent_path());
  // Renaming moves the whole folder, so the run below shows the program finds its files relative
  // to where it now is.
  std::filesystem::rename(folder, moved);
  auto check = run("'" + appFolderExecutable(moved).string() + "' --check-updater");
  // Whether this build carries an update key is fixed at compile time, so the expected exit code
  // follows that setting.
  EXPECT_EQ(check.status, VELTRANE_BUILD_HAS_UPDATE_KEY ? 0 : 1) << check.output;
  if (!VELTRANE_BUILD_HAS_UPDATE_KEY) {
    EXPECT_EQ(check.output, "The updater does not start: This build has no update key.\n");
  }
  // This build has no number (tests build without one): nothing is packed.
  auto out = home.path() / "out";
  // The packing script takes the build folder and an output folder.
  auto pack = run("bash '" + std::string(VELTRANE_SOURCE_DIR) + "/scripts/pack-app' '" + kBuild.string() + "' '" +
                  out.string() + "'");
  // A version of "0" is taken to mean the build has no number. Packing must then fail and leave no
  // output folder. Otherwise the archive name combines the short version and the build number; for
  // example, "1.2" and "5" give `Veltrane-1.2-5.tar.xz`.
  if (info->version == "0") {
    EXPECT_NE(pack.status, 0);
    EXPECT_FALSE(std::filesystem::exists(out));
  } else {
    EXPECT_EQ(pack.status, 0);
    EXPECT_TRUE(std::filesystem::exists(out / ("Veltrane-" + info->shortVersion + "-" + info->version + ".tar.xz")));
  }
}

}  // namespace
}  // namespace veltrane
