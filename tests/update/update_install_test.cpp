// The updater end to end against the stand-in: a feed and archives signed
// with the test key, an application folder in a throw-away place.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gio/gio.h>

#include <array>
#include <atomic>
#include <future>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "platform/linux/key_file_defaults.h"
#include "runtime/files.h"
#include "support/main_loop_helpers.h"
#include "support/spawned_program.h"
#include "support/temp_home.h"
#include "support/test_server.h"
#include "update/app_folder.h"
#include "update/app_updater.h"
#include "update/update_download.h"
#include "update_fixtures.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::ArchiveEntry;
using testing::standIn;

struct Run {
  int status = -1;
  std::string output;
};

Run runProgram(const std::filesystem::path& program, const std::string& argument) {
  Run run;
  FILE* pipe = popen(("'" + program.string() + "' " + argument + " 2>&1").c_str(), "r");
  if (!pipe) return run;
  std::array<char, 256> buffer{};
  while (fgets(buffer.data(), buffer.size(), pipe)) run.output += buffer.data();
  int status = pclose(pipe);
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// Whatever lies beside the application folder.
std::vector<std::string> besideFolder(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder.parent_path()))
    if (e.path() != folder) names.push_back(e.path().filename().string());
  return names;
}

class UpdateInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder = home.path() / "apps" / "Veltrane";
    testing::makeAppFolder(folder, "5", testing::updateProbeProgram());
  }

  // The feed lists `item` (its address, length and signature filled in
  // from `archive` unless given) and the stand-in serves the archive.
  void serve(const std::string& archive, testing::FeedItem item = {"6"}, bool truncated = false) {
    if (item.url.empty()) item.url = standIn().url() + "/Veltrane-" + item.version + ".tar.xz";
    if (item.length == 0) item.length = archive.size();
    if (item.signature.empty()) item.signature = testing::signWithTestKey(archive);
    std::string feed = testing::appcastXml({{"4", item.url, item.length, item.signature}, item});
    standIn().on("GET", "/appcast.xml", [feed](const testing::TestRequest&) {
      return testing::TestResponse::text(200, feed, "application/rss+xml");
    });
    standIn().on("GET", "/Veltrane-*", [archive, truncated](const testing::TestRequest&) {
      testing::TestResponse response;
      response.headers.emplace_back("Content-Type", "application/x-xz");
      if (truncated) {
        response.stream = [archive](testing::ChunkWriter& out) { out.write(archive.substr(0, archive.size() / 2)); };
      } else {
        response.body = archive;
      }
      return response;
    });
  }

  // A newer folder whose program is the probe, or (smaller, quicker to
  // pack) any program that runs.
  std::string newerArchive(const std::string& version = "6", const std::filesystem::path& program = testing::updateProbeProgram()) {
    return testing::makeArchive(testing::appFolderEntries(version, program));
  }

  FeedUpdater::Settings settings() {
    FeedUpdater::Settings s;
    s.feedURL = standIn().url() + "/appcast.xml";
    s.publicKey = testing::testUpdatePublicKeyBytes();
    s.currentVersion = "5";
    s.appFolder = folder;
    s.cacheFolder = home.path() / "cache" / "updates";
    return s;
  }

  // An updater whose first background check comes at once (or never).
  std::unique_ptr<AppUpdater> makeUpdater(bool checkAtOnce) {
    AppUpdaterEnvironment env;
    env.defaults = &defaults;
    env.moment.idleSeconds = [](std::function<void(double)> done) { done(0); };
    env.moment.mainWindowVisible = [] { return false; };
    env.showAlert = [this](const std::string& message, const std::string& text) { alerts.emplace_back(message, text); };
    env.windowState = [] {
      return RelaunchState::of(testing::standInSiteURL(), std::nullopt, true, false, std::nullopt,
                               std::chrono::system_clock::now());
    };
    env.quit = [this] { ++quits; };
    env.relaunch = [this](const std::filesystem::path& program) {
      relaunched = program;
      return true;
    };
    env.timing.firstCheckDelay = checkAtOnce ? 1ms : std::chrono::milliseconds(std::chrono::hours(1));
    env.timing.checkInterval = checkInterval;
    auto updater = std::make_unique<AppUpdater>(testing::standInIdentity());
    updater->configure(env);
    updater->start(settings());
    return updater;
  }

  testing::TempHome home;
  std::filesystem::path folder;
  platform::linux_gtk::KeyFileDefaults defaults{home.path() / "defaults.ini"};
  std::chrono::milliseconds checkInterval = std::chrono::hours(1);
  std::vector<std::pair<std::string, std::string>> alerts;
  int quits = 0;
  std::optional<std::filesystem::path> relaunched;
};

TEST_F(UpdateInstallTest, ANewerItemIsFetchedCheckedSwappedInAndRelaunchedAtAQuietMoment) {
  serve(newerArchive());
  auto updater = makeUpdater(true);
  ASSERT_TRUE(testing::runUntil([&] { return quits > 0; }, 30s));
  EXPECT_EQ(quits, 1);
  EXPECT_EQ(relaunched, appFolderExecutable(folder));
  EXPECT_TRUE(alerts.empty()) << "a background update shows nothing";
  EXPECT_EQ(readAppFolderInfo(folder)->version, "6");
  auto run = runProgram(appFolderExecutable(folder), "--check-updater");
  EXPECT_EQ(run.output, "probe 6\n");
  // The old copy is kept beside until the new one has started...
  auto beside = besideFolder(folder);
  ASSERT_EQ(beside.size(), 1u);
  EXPECT_TRUE(beside[0].starts_with(".Veltrane-update-"));
  EXPECT_EQ(readAppFolderInfo(folder.parent_path() / beside[0] / "Veltrane")->version, "5");
  EXPECT_TRUE(defaults.string("VeltraneRelaunchState"));
  // ...which clears it away.
  updater.reset();
  auto next = makeUpdater(false);
  ASSERT_TRUE(testing::runUntil([&] { return besideFolder(folder).empty(); }));
  EXPECT_FALSE(std::filesystem::exists(home.path() / "cache" / "updates"));
}

TEST_F(UpdateInstallTest, AWrongUpdateIsRefusedAndNothingInstalledIsTouched) {
  const std::filesystem::path runs = "/bin/true";
  std::string good = newerArchive("6", runs);
  using K = ArchiveEntry::Kind;
  auto withEntry = [&](ArchiveEntry extra) {
    auto entries = testing::appFolderEntries("6", runs);
    entries.push_back(std::move(extra));
    return testing::makeArchive(entries);
  };
  auto brokenProgram = testing::appFolderEntries("6", runs);
  brokenProgram[2].content = "not a program";
  struct Case {
    const char* what;
    std::string archive;
    testing::FeedItem item;
    bool truncated = false;
  } cases[] = {
      {"a bad signature", good, {"6", "", 0, testing::signWithTestKey("something else")}},
      {"a longer length in the feed", good, {"6", "", good.size() + 1, ""}},
      {"a shorter length in the feed", good, {"6", "", good.size() - 1, ""}},
      {"a download longer than the feed says, whose announced bytes are signed",
       good + std::string(4096, '\0'), {"6", "", good.size(), testing::signWithTestKey(good)}},
      {"a truncated download", good, {"6"}, true},
      {"a ../ entry", withEntry({"Veltrane/../escaped", K::file, "x"}), {"6"}},
      {"a link out of the folder", withEntry({"Veltrane/out", K::symlink, "../../.."}), {"6"}},
      {"another build than the feed says", newerArchive("7", runs), {"6"}},
      {"a program that does not run", testing::makeArchive(brokenProgram), {"6"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    standIn().reset();
    alerts.clear();
    serve(c.archive, c.item, c.truncated);
    auto updater = makeUpdater(false);
    updater->checkNow();
    ASSERT_TRUE(testing::runUntil([&] { return !alerts.empty(); }, 30s));
    EXPECT_EQ(alerts[0].first, "Veltrane could not check for updates");
    EXPECT_EQ(alerts[0].second, "It will try again by itself.");
    EXPECT_FALSE(updater->installPending());
    EXPECT_EQ(quits, 0);
    EXPECT_FALSE(relaunched);
    EXPECT_EQ(readAppFolderInfo(folder)->version, "5");
    EXPECT_EQ(runProgram(appFolderExecutable(folder), "--check-updater").output, "probe 5\n");
    EXPECT_TRUE(besideFolder(folder).empty());
    EXPECT_FALSE(std::filesystem::exists(folder.parent_path() / "escaped"));
  }
}

TEST_F(UpdateInstallTest, AFeedWithoutEndIsRefusedAndAnArchiveFromAnotherOriginIsNotFetched) {
  std::string archive = newerArchive("6", "/bin/true");
  serve(archive);
  std::string valid = testing::appcastXml({{"6", standIn().url() + "/Veltrane-6.tar.xz", archive.size(),
                                            testing::signWithTestKey(archive)}});
  // A valid feed, but streamed with padding that never ends.
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  standIn().on("GET", "/appcast.xml", [valid, sent](const testing::TestRequest&) {
    testing::TestResponse response;
    response.headers.emplace_back("Content-Type", "application/rss+xml");
    response.stream = [valid, sent](testing::ChunkWriter& out) {
      auto end = valid.rfind("</rss>");
      if (!out.write(valid.substr(0, end) + "<!--")) return;
      std::string padding(1 << 16, ' ');
      for (int i = 0; i < 1024 && out.write(padding); ++i) *sent += padding.size();
    };
    return response;
  });
  auto updater = makeUpdater(false);
  updater->checkNow();
  ASSERT_TRUE(testing::runUntil([&] { return !alerts.empty(); }, 30s));
  EXPECT_EQ(alerts[0].first, "Veltrane could not check for updates");
  EXPECT_LT(sent->load(), size_t{16} << 20) << "the updater stopped reading";
  EXPECT_TRUE(standIn().requestsTo("/Veltrane-6.tar.xz").empty());

  // An archive named by the feed on another origin (here: another host name
  // of the same server) is not taken, so nothing newer is found.
  std::string port = standIn().url().substr(standIn().url().rfind(':'));
  std::string elsewhere = testing::appcastXml({{"6", "http://localhost" + port + "/Veltrane-6.tar.xz", archive.size(),
                                                testing::signWithTestKey(archive)}});
  standIn().on("GET", "/appcast.xml", [elsewhere](const testing::TestRequest&) {
    return testing::TestResponse::text(200, elsewhere, "application/rss+xml");
  });
  updater->checkNow();
  ASSERT_TRUE(testing::runUntil([&] { return alerts.size() == 2; }, 30s));
  EXPECT_EQ(alerts[1].first, "Veltrane is up to date");
  EXPECT_TRUE(standIn().requestsTo("/Veltrane-6.tar.xz").empty());
  EXPECT_EQ(readAppFolderInfo(folder)->version, "5");
}

TEST_F(UpdateInstallTest, UpToDateIsShownOnceToThePersonWhoAskedAndFeedErrorsOnlyWhenAsked) {
  serve(newerArchive("5", "/bin/true"), {"5"});
  checkInterval = 100ms;
  auto updater = makeUpdater(false);
  updater->checkNow();
  ASSERT_TRUE(testing::runUntil([&] { return !alerts.empty(); }));
  EXPECT_EQ(alerts[0].first, "Veltrane is up to date");
  EXPECT_TRUE(alerts[0].second.starts_with("You have version ")) << alerts[0].second;
  // Background checks that find nothing, or fail, show nothing.
  size_t feedReads = standIn().requestsTo("/appcast.xml").size();
  ASSERT_TRUE(testing::runUntil([&] { return standIn().requestsTo("/appcast.xml").size() >= feedReads + 2; }));
  standIn().on("GET", "/appcast.xml", [](const testing::TestRequest&) { return testing::TestResponse::text(500, "no"); });
  feedReads = standIn().requestsTo("/appcast.xml").size();
  ASSERT_TRUE(testing::runUntil([&] { return standIn().requestsTo("/appcast.xml").size() >= feedReads + 2; }));
  testing::runFor(50ms);
  EXPECT_EQ(alerts.size(), 1u);
  EXPECT_TRUE(standIn().requestsTo("/Veltrane-5.tar.xz").empty()) << "nothing newer is fetched";
  updater->checkNow();
  ASSERT_TRUE(testing::runUntil([&] { return alerts.size() == 2; }));
  EXPECT_EQ(alerts[1].first, "Veltrane could not check for updates");
  // The framework's own settings are what the background check set.
  EXPECT_EQ(defaults.boolean("SUAutomaticallyUpdate"), true);
  EXPECT_EQ(defaults.string("SUScheduledCheckInterval"), "3600");
}

// The application in its folder, as a process: it installs the newer copy,
// ends, and the relaunch helper starts the new copy once it has gone.
class UpdateProcessTest : public UpdateInstallTest {
 protected:
  pid_t startProbe() {
    return testing::startProgram({appFolderExecutable(folder).string()},
                                 testing::environmentWith({{"VELTRANE_PROBE_FEED", standIn().url() + "/appcast.xml"},
                                                           {"VELTRANE_PROBE_LOG", log().string()},
                                                           {"VELTRANE_PROBE_CACHE", (home.path() / "cache").string()}}));
  }
  std::filesystem::path log() { return home.path() / "starts.log"; }
  std::string starts() { return readFile(log()).value_or(""); }
};

TEST_F(UpdateProcessTest, TheHelperRelaunchesTheNewCopyAfterTheOldOneHasGone) {
  std::filesystem::create_directories(home.path() / "cache");
  serve(newerArchive());
  pid_t pid = startProbe();
  int status = 0;
  ASSERT_TRUE(testing::runUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // The new copy starts, finds itself up to date and ends.
  ASSERT_TRUE(testing::runUntil([&] { return starts() == "5\n6\n"; }, 30s)) << starts();
  EXPECT_EQ(readAppFolderInfo(folder)->version, "6");
  // Once started, it cleared the old copy away.
  ASSERT_TRUE(testing::runUntil([&] { return besideFolder(folder).empty(); }, 10s));
}

TEST_F(UpdateProcessTest, AnOldProcessLeftAZombieByItsParentCountsAsGone) {
  std::filesystem::create_directories(home.path() / "cache");
  serve(newerArchive());
  pid_t pid = startProbe();
  // This test is the old copy's parent and does not reap it until the new
  // copy has started.
  auto exited = [pid] {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  };
  ASSERT_TRUE(testing::runUntil(exited, 30s));
  bool relaunched = testing::runUntil([&] { return starts() == "5\n6\n"; }, 30s);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(relaunched) << starts();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(UpdateProcessTest, AKillAtAnyMomentOfAnInstallLeavesAFolderThatRuns) {
  std::filesystem::create_directories(home.path() / "cache");
  serve(newerArchive());
  // Each round in a folder of its own: a copy relaunched in the round before
  // may still be clearing its leftovers away.
  int made = 0;
  auto fresh = [&] {
    folder = home.path() / ("round-" + std::to_string(made++)) / "Veltrane";
    testing::makeAppFolder(folder, "5", testing::updateProbeProgram());
    std::filesystem::remove(log());
  };
  // How long a whole install takes here, until the old process has gone.
  fresh();
  auto began = std::chrono::steady_clock::now();
  pid_t pid = startProbe();
  int status = 0;
  ASSERT_TRUE(testing::runUntil([&] { return waitpid(pid, &status, WNOHANG) == pid; }, 30s));
  auto whole = std::chrono::steady_clock::now() - began;
  ASSERT_TRUE(testing::runUntil([&] { return starts() == "5\n6\n"; }, 30s));

  std::set<std::string> outcomes;
  auto killAfter = [&](std::chrono::microseconds delay, int round) {
    fresh();
    pid = startProbe();
    std::this_thread::sleep_for(delay);
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    auto run = runProgram(appFolderExecutable(folder), "--check-updater");
    auto info = readAppFolderInfo(folder);
    ASSERT_TRUE(info) << "round " << round;
    EXPECT_EQ(run.status, 0) << "round " << round;
    EXPECT_EQ(run.output, "probe " + info->version + "\n") << "round " << round;
    EXPECT_TRUE(info->version == "5" || info->version == "6") << info->version;
    outcomes.insert(info->version);
  };
  // Kills spread over the whole install, each at a random moment of its share.
  const int rounds = 24;
  std::mt19937 random(std::random_device{}());
  for (int round = 0; round < rounds; ++round) {
    std::uniform_real_distribution<double> within(round, round + 1);
    killAfter(std::chrono::duration_cast<std::chrono::microseconds>(whole * 1.1 * within(random) / rounds), round);
  }
  // Installs run slower on a busy machine than the first one did: when no
  // kill came after the swap (or none before it), a few more rounds do.
  for (int extra = 1; extra <= 6 && !outcomes.contains("6"); ++extra)
    killAfter(std::chrono::duration_cast<std::chrono::microseconds>(whole * (1 + extra)), rounds + extra);
  for (int extra = 1; extra <= 6 && !outcomes.contains("5"); ++extra) killAfter({}, rounds + extra);
  EXPECT_EQ(outcomes.size(), 2u) << "kills before and after the swap";
}

// The feed tells the archive's length: an answer that goes on past it is
// cut off there, not written to the cache to its end and refused afterwards
// (an answer without end would fill the disk).
TEST(UpdateDownload, AnAnswerLongerThanTheFeedSaysIsCutOffAsItPassesTheLength) {
  testing::TempHome home;
  auto sent = std::make_shared<std::atomic<std::uint64_t>>(0);
  standIn().on("GET", "/endless.tar.xz", [sent](const testing::TestRequest&) {
    testing::TestResponse response;
    response.headers.emplace_back("Content-Type", "application/x-xz");
    response.stream = [sent](testing::ChunkWriter& out) {
      const std::string chunk(64 * 1024, 'x');
      while (out.write(chunk)) *sent += chunk.size();
    };
    return response;
  });
  const std::uint64_t length = 100 * 1024;
  auto file = home.path() / "Veltrane-6.tar.xz";
  g_autoptr(GCancellable) cancel = g_cancellable_new();
  auto downloading = std::async(std::launch::async, [&] {
    return downloadUpdate(standIn().url() + "/endless.tar.xz", file, length, cancel);
  });
  if (downloading.wait_for(30s) != std::future_status::ready) {
    g_cancellable_cancel(cancel);
    downloading.wait();
    FAIL() << "the download went on past the feed's length (" << sent->load() << " bytes sent)";
  }
  auto result = downloading.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.reason(), "The downloaded update's length is wrong.");
  EXPECT_FALSE(std::filesystem::exists(file));
}

}  // namespace
}  // namespace veltrane
