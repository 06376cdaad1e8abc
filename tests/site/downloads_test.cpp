// Downloads: their names, their files and the notice; the engine's own
// downloads run on the real WebKitGTK view against the stand-in.
#include "site/downloads.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/app_helpers.h"
#include "platform/linux/gtk_web_window.h"
#include "platform/linux/webkit_view.h"
#include "runtime/files.h"
#include "site/main_window_controller.h"
#include "site_fakes.h"
#include "support/site_stand_in.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using testing::standIn;

// mkdtemp fills in the XXXXXX in place and creates the folder. EXPECT is used because this helper
// returns a value.
fs::path freshFolder() {
  std::string pattern = (fs::temp_directory_path() / "veltrane-downloads-XXXXXX").string();
  EXPECT_TRUE(mkdtemp(pattern.data()));
  return pattern;
}

std::string contents(const fs::path& file) { return readFile(file).value_or("<none>"); }

// Lists only the direct entries of the folder, by file name.
std::set<std::string> namesIn(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// The number goes in as " N" before the last dot. For example, "archive.tar.gz" becomes
// "archive.tar 2.gz", and for "download..-..-etc-passwd" the last dot gives "download..-.
// 2.-etc-passwd". A name that ends in a dot, such as "trailing.", gets the number at its end.
// Slashes and colons become "-". An empty name becomes "download", and a name that starts with a
// dot gets "download" put in front of it.
TEST(DownloadNames, CleaningAndNumbering) {
  struct Case {
    const char* suggested;
    const char* cleaned;
    const char* second;
  };
  for (const Case& c : std::vector<Case>{
           {"report.pdf", "report.pdf", "report 2.pdf"},
           {"archive.tar.gz", "archive.tar.gz", "archive.tar 2.gz"},
           {"notes", "notes", "notes 2"},
           {"x/y:z.txt", "x-y-z.txt", "x-y-z 2.txt"},
           {"", "download", "download 2"},
           {".profile", "download.profile", "download 2.profile"},
           {"../../etc/passwd", "download..-..-etc-passwd", "download..-. 2.-etc-passwd"},
           {"trailing.", "trailing.", "trailing. 2"},
       }) {
    EXPECT_EQ(Downloads::cleanedName(c.suggested), c.cleaned) << c.suggested;
    EXPECT_EQ(Downloads::numberedName(c.cleaned, 2), c.second) << c.suggested;
  }
  EXPECT_EQ(Downloads::numberedName("report.pdf", 3), "report 3.pdf");
}

// Reserving skips names on disk and names held by other downloads. With a.txt and "a 3.txt"
// present and "a 2.txt" held, the result is "a 4.txt". With no holds, "a 2.txt" is free again
// because nothing was ever written there.
TEST(DownloadNames, ReservingNeverTakesAnExistingOrHeldName) {
  fs::path folder = freshFolder();
  testing::writeTextFile(folder / "a.txt", "mine");
  testing::writeTextFile(folder / "a 3.txt", "also mine");
  auto first = Downloads::reserve(folder, "a.txt", {(folder / "a 2.txt").string()});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->path, folder / "a 4.txt") << "a.txt and a 3.txt exist, a 2.txt is held";
  EXPECT_TRUE(fs::exists(first->path)) << "the file is made at once";
  auto second = Downloads::reserve(folder, "a.txt", {});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->path, folder / "a 2.txt");
  EXPECT_EQ(contents(folder / "a.txt"), "mine");
  EXPECT_EQ(contents(folder / "a 3.txt"), "also mine");
  // A folder no file can be made in makes nothing. (A file where the folder
  // should be refuses root too, which a folder's modes do not.)
  testing::writeTextFile(folder / "not-a-folder", "a file");
  // A regular file at the folder's path makes the reserve fail, and the file's contents are left
  // unchanged.
  EXPECT_FALSE(Downloads::reserve(folder / "not-a-folder", "b.txt", {}));
  EXPECT_EQ(contents(folder / "not-a-folder"), "a file");
  // The full listing shows that no other file was made along the way.
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a.txt", "a 2.txt", "a 3.txt", "a 4.txt", "not-a-folder"}));
  fs::remove_all(folder);
}

// An address on this machine where nothing listens.
std::string closedAddress() {
  // The zeroed address has port 0, so bind takes a free loopback port, and getsockname reads back
  // which one. Once the socket is closed, nothing listens on that port.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/broken.bin";
}

// Each test saves into a fresh folder through a Downloads object, which is set as the WebKit
// view's download delegate. The notice hides after 2000 ms, or 200 ms after the pointer leaves it.
class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    site = testing::realSite(desktop);
    if (!site) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
    folder = freshFolder();
    downloads = std::make_unique<Downloads>(folder, *site);
    // The delegate is set on the class, not on one view, so TearDown clears it before `downloads`
    // is released.
    platform::linux_gtk::WebKitView::setDownloadDelegate(downloads.get());
    testing::serveSitePages(standIn());
    SiteWindow::Timing timing;
    timing.noticeHide = std::chrono::milliseconds(2000);
    timing.noticeHideAfterPointer = std::chrono::milliseconds(200);
    main = std::make_unique<MainWindowController>(*site, timing);
    main->window().present();
  }
  void TearDown() override {
    platform::linux_gtk::WebKitView::setDownloadDelegate(nullptr);
    main.reset();
    if (!folder.empty()) fs::remove_all(folder);
  }

  // The Content-Disposition header supplies the name that the engine suggests for the file.
  static testing::TestResponse attachment(const std::string& name, const std::string& body) {
    auto response = testing::TestResponse::text(200, body, "application/octet-stream");
    response.headers.emplace_back("Content-Disposition", "attachment; filename=\"" + name + "\"");
    return response;
  }

  // Downloads are settled when Downloads holds no destination for one in flight.
  bool settled() { return downloads->destinations().empty(); }

  testing::RecordingDesktop desktop;
  std::unique_ptr<SiteServices> site;
  fs::path folder;
  std::unique_ptr<Downloads> downloads;
  std::unique_ptr<MainWindowController> main;
};

TEST_F(DownloadsTest, RepeatedAndSimultaneousDownloadsOfOneNameKeepEveryFile) {
  std::atomic<int> served{0};
  standIn().on("GET", "/files/a.txt", [&](const testing::TestRequest&) {
    return attachment("a.txt", "copy " + std::to_string(++served));
  });
  // A file the person already has under that name must survive; the download is expected to land
  // in "report 2.pdf".
  testing::writeTextFile(folder / "report.pdf", "the person's own report");
  standIn().on("GET", "/files/report", [&](const testing::TestRequest&) { return attachment("report.pdf", "downloaded"); });
  // One after the other: the engine on its own would fail the second with
  // "File exists" and then delete the first.
  for (int i = 0; i < 2; ++i) {
    main->webView().startDownload(testing::standIn().url() + "/files/a.txt");
    // Each round waits for its own request to be served, for no destination to be held, and for
    // one more entry in the desktop's recent list.
    ASSERT_TRUE(testing::runUntil([&] { return served == i + 1 && settled() && desktop.recent.size() == size_t(i + 1); }));
  }
  main->webView().startDownload(testing::standIn().url() + "/files/report");
  ASSERT_TRUE(testing::runUntil([&] { return settled() && desktop.recent.size() == 3; }));
  EXPECT_EQ(namesIn(folder), (std::set<std::string>{"a.txt", "a 2.txt", "report.pdf", "report 2.pdf"}));
  EXPECT_EQ(contents(folder / "a.txt"), "copy 1");
  EXPECT_EQ(contents(folder / "a 2.txt"), "copy 2");
  EXPECT_EQ(contents(folder / "report.pdf"), "the person's own report");
  EXPECT_EQ(contents(folder / "report 2.pdf"), "downloaded");

  // Two in flight at once, before either has written anything.
  standIn().on("GET", "/files/slow", [&](const testing::TestRequest& request) {
    // The 300 ms delay keeps both downloads in flight together, so both reserve their names before
    // either has written. Each body is its query string, so the contents show which request went
    // where. They are compared as a set because the order is not fixed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return attachment("slow.txt", request.query);
  });
  main->webView().startDownload(testing::standIn().url() + "/files/slow?one");
  main->webView().startDownload(testing::standIn().url() + "/files/slow?two");
  // Five entries: two for a.txt, one for report, and two for slow.
  ASSERT_TRUE(testing::runUntil([&] { return desktop.recent.size() == 5 && settled(); }));
  std::set<std::string> bodies{contents(folder / "slow.txt"), contents(folder / "slow 2.txt")};
  EXPECT_EQ(bodies, (std::set<std::string>{"one", "two"}));
  EXPECT_TRUE(desktop.alerts.empty());
}

TEST_F(DownloadsTest, AFinishedFileIsNamedInTheNoticeAndMarkedWithItsOrigin) {
  standIn().on("GET", "/files/*", [&](const testing::TestRequest& request) {
    // substr(7) removes the 7 characters of "/files/", so "/files/one.txt" is saved as "one.txt".
    return attachment(request.path.substr(7), "body");
  });
  main->webView().load(testing::standIn().url() + "/", std::chrono::seconds(60));
  ASSERT_TRUE(testing::runUntil([&] { return main->webView().url() == testing::standIn().url() + "/"; }));
  // A link the page turns into a download, as the site does.
  main->webView().startDownload(testing::standIn().url() + "/files/one.txt");
  ASSERT_TRUE(testing::runUntil([&] { return main->window().downloadNoticeShown(); }));
  auto* notice = main->downloadNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(notice->files(), std::vector<std::string>{(folder / "one.txt").string()});
  main->webView().startDownload(testing::standIn().url() + "/files/two.txt");
  ASSERT_TRUE(testing::runUntil([&] { return notice->files().size() == 2; }));
  EXPECT_EQ(DownloadNotice::titleFor(2), "2 files saved to Downloads");
  EXPECT_EQ(DownloadNotice::titleFor(1), "Saved to Downloads");
  EXPECT_TRUE(main->window().downloadNoticeShown());

  // The pointer on the notice keeps it up; leaving it hides it a little later.
  notice->pointerEntered();
  // 2500 ms is past the 2000 ms hide time, so only the pointer on the notice can be keeping it
  // shown.
  testing::runFor(std::chrono::milliseconds(2500));
  EXPECT_TRUE(main->window().downloadNoticeShown());
  notice->pointerLeft();
  ASSERT_TRUE(testing::runUntil([&] { return !main->window().downloadNoticeShown(); }, std::chrono::seconds(6)));
  main->webView().startDownload(testing::standIn().url() + "/files/three.txt");
  ASSERT_TRUE(testing::runUntil([&] { return main->window().downloadNoticeShown(); }));
  // The same notice object is checked; after it has hidden, its list starts again with just the
  // new file.
  EXPECT_EQ(notice->files(), std::vector<std::string>{(folder / "three.txt").string()}) << "a new notice starts over";
  ASSERT_TRUE(testing::runUntil([&] { return !main->window().downloadNoticeShown(); }, std::chrono::seconds(6)))
      << "hides on its own";

  // Show in Files selects the files that are still there.
  main->webView().startDownload(testing::standIn().url() + "/files/four.txt");
  ASSERT_TRUE(testing::runUntil([&] { return main->window().downloadNoticeShown(); }));
  main->webView().startDownload(testing::standIn().url() + "/files/five.txt");
  ASSERT_TRUE(testing::runUntil([&] { return notice->files().size() == 2; }));
  // Removing four.txt before Show in Files leaves only five.txt to select. The call also hides the
  // notice.
  fs::remove(folder / "four.txt");
  notice->showInFiles();
  EXPECT_FALSE(main->window().downloadNoticeShown());
  ASSERT_TRUE(testing::runUntil([&] { return !desktop.shownInFiles.empty(); }));
  EXPECT_EQ(desktop.shownInFiles.front(), std::vector<std::string>{(folder / "five.txt").string()});

  // A hidden window shows no notice, but the file is still listed.
  main->window().orderOut();
  // Counts entries so far, so that the hidden window's download can still be seen arriving in the
  // recent list.
  size_t listed = desktop.recent.size();
  main->webView().startDownload(testing::standIn().url() + "/files/hidden.txt");
  ASSERT_TRUE(testing::runUntil([&] { return desktop.recent.size() == listed + 1 && settled(); }));
  EXPECT_FALSE(main->window().downloadNoticeShown());

  // Where it came from, where the file system keeps user attributes. The
  // web engine may mark its downloads itself, so the download is finished
  // here without it: the mark is then ours alone.
  fs::path probe = folder / "probe";
  testing::writeTextFile(probe, "");
  // If the probe file takes a user attribute, the file system supports them. Otherwise the origin
  // check is skipped.
  if (setxattr(probe.c_str(), "user.probe", "1", 1, 0) == 0) {
    std::optional<std::string> marked;
    // Drives the delegate by hand with id 903: it chooses a destination, the test writes the file,
    // and didFinish then marks it. The mark is read into a buffer one byte shorter than its size,
    // so the zeroed array stays terminated.
    downloads->decideDestination({903, nullptr, "https://example.invalid/files/marked.txt", "marked.txt"},
                                 [&](std::optional<std::string> path) { marked = path.value_or("none"); });
    ASSERT_TRUE(testing::runUntil([&] { return marked.has_value(); }));
    ASSERT_EQ(*marked, (folder / "marked.txt").string());
    testing::writeTextFile(*marked, "marked");
    downloads->didFinish(903);
    char value[512] = {};
    ASSERT_TRUE(testing::runUntil([&] {
      return getxattr(marked->c_str(), "user.xdg.origin.url", value, sizeof value - 1) > 0;
    }));
    EXPECT_EQ(std::string(value), "https://example.invalid/files/marked.txt");
  }
}

TEST_F(DownloadsTest, FailuresAreReportedAndRemoveOnlyTheirOwnFile) {
  // The engine's own failure, before any destination was chosen.
  testing::writeTextFile(folder / "broken.bin", "an older file of that name");
  // The refused connection fails before any destination is chosen. No file is reserved, and the
  // older broken.bin keeps its contents.
  main->webView().startDownload(closedAddress());
  ASSERT_TRUE(testing::runUntil([&] { return !desktop.alerts.empty(); }, std::chrono::seconds(20)));
  EXPECT_EQ(desktop.alerts.front().first, "Couldn't download the file");
  EXPECT_FALSE(desktop.alerts.front().second.empty()) << "with the engine's reason";
  EXPECT_TRUE(settled());
  EXPECT_EQ(namesIn(folder), std::set<std::string>{"broken.bin"});
  EXPECT_EQ(contents(folder / "broken.bin"), "an older file of that name");
  EXPECT_FALSE(main->window().downloadNoticeShown());

  // Cancelled: nothing to see; a file that replaced the download's own stays.
  desktop.alerts.clear();
  platform::DownloadInfo info{901, nullptr, "https://example.invalid/x", "x.txt"};
  std::optional<std::string> chosen;
  downloads->decideDestination(info, [&](std::optional<std::string> path) { chosen = path.value_or("none"); });
  ASSERT_TRUE(testing::runUntil([&] { return chosen.has_value(); }));
  EXPECT_EQ(*chosen, (folder / "x.txt").string());
  // A cancelled download removes the empty file reserved for it and raises no alert.
  downloads->didFail(901, true, "cancelled");
  ASSERT_TRUE(testing::runUntil([&] { return !fs::exists(folder / "x.txt"); }));
  EXPECT_TRUE(desktop.alerts.empty());

  chosen.reset();
  downloads->decideDestination({902, nullptr, "", "y.txt"}, [&](std::optional<std::string> path) { chosen = path; });
  ASSERT_TRUE(testing::runUntil([&] { return chosen.has_value(); }));
  // The reserved y.txt is removed and a new file is made under the same name. After a
  // non-cancelled failure, this file must be left alone, and the alert names y.txt with the
  // engine's reason.
  fs::remove(folder / "y.txt");
  testing::writeTextFile(folder / "y.txt", "someone else's");
  downloads->didFail(902, false, "The network went away");
  testing::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(contents(folder / "y.txt"), "someone else's");
  ASSERT_EQ(desktop.alerts.size(), 1u);
  EXPECT_EQ(desktop.alerts.front().first, "Couldn't download y.txt");
  EXPECT_EQ(desktop.alerts.front().second, "The network went away");

}

}  // namespace
}  // namespace veltrane
