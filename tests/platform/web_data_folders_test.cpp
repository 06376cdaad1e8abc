/*
 * Checks where the web engine keeps its data. The first test covers WebKitView::adoptEarlierData,
 * which moves an earlier data folder into the folder under the application's own name. A table of
 * cases each sets up files in a fresh TempHome, then the test compares the call's result and both
 * folders with what the case expects. The second test covers useDataFolders: it needs a display,
 * points the engine at a data folder, serves a page that sets a cookie, and turns the main loop
 * until that cookie shows up in the cookie file.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "platform/linux/gtk_web_window.h"
#include "platform/linux/webkit_view.h"
#include "runtime/files.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

namespace fs = std::filesystem;
using platform::linux_gtk::WebKitView;

// The engine's data of an earlier run, as it kept it under the program's
// file name: the cookie file and some storage of its own.
void earlierData(const fs::path& folder) {
  // Mode 0600, so a move can be checked to keep the file readable by its owner only.
  testing::writeTextFile(folder / "cookies.sqlite", "the sign-in", 0600);
  // Kept in a subfolder, so the checks show that the whole tree moves and not just the cookie
  // file.
  testing::writeTextFile(folder / "localstorage" / "https_veltrane.app_0.localstorage", "stored");
}

// The data moves once, whole, into the folder of the application's own name;
// in every other case both folders stay as they are.
TEST(WebDataFolders, TheEarlierFoldersDataMovesOnceAndNothingIsReplaced) {
  // Each case's arrange gets both paths and builds files in either one; moves is the result
  // adoptEarlierData is expected to return.
  struct Case {
    const char* name;
    std::function<void(const fs::path& earlier, const fs::path& folder)> arrange;
    bool moves;
  };
  const Case cases[] = {
      {"the earlier folder with the engine's data", [](const fs::path& earlier, const fs::path&) { earlierData(earlier); },
       true},
      {"no earlier folder", [](const fs::path&, const fs::path&) {}, false},
      {"the new folder already there",
       [](const fs::path& earlier, const fs::path& folder) {
         earlierData(earlier);
         // The new folder already holds a cookie file with other text; the before/after comparison
         // shows it is not overwritten.
         testing::writeTextFile(folder / "cookies.sqlite", "signed in since", 0600);
       },
       false},
      {"an earlier folder without the engine's cookie file",
       [](const fs::path& earlier, const fs::path&) {
         // The folder exists but has no cookies.sqlite; the case expects no move, so a folder
         // without that file is left alone.
         testing::writeTextFile(earlier / "notes.txt", "someone else's");
       },
       false},
      {"the earlier name a link to a folder",
       [](const fs::path& earlier, const fs::path&) {
         // The data lives in a real sibling folder, and the earlier name is only a symlink to it.
         earlierData(earlier.parent_path() / "elsewhere");
         fs::create_directory_symlink(earlier.parent_path() / "elsewhere", earlier);
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh home for each case keeps one case's files out of the next.
    testing::TempHome home;
    fs::path earlier = home.dataHome() / "veltrane-renamed";
    fs::path folder = home.dataHome() / "Veltrane" / "WebKit";
    c.arrange(earlier, folder);
    // symlink_status looks at the link itself, so a symlinked earlier name counts as present even
    // though it is not followed.
    bool earlierThere = fs::exists(fs::symlink_status(earlier));
    // readFile gives no value when the file is absent, so the comparison after the call also shows
    // that no cookie file appeared.
    auto before = readFile(folder / "cookies.sqlite");

    EXPECT_EQ(WebKitView::adoptEarlierData(earlier, folder), c.moves);
    if (c.moves) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(earlier)));
      EXPECT_EQ(readFile(folder / "cookies.sqlite"), "the sign-in");
      EXPECT_EQ(readFile(folder / "localstorage" / "https_veltrane.app_0.localstorage"), "stored");
      EXPECT_EQ(fs::status(folder / "cookies.sqlite").permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      // A second start finds nothing more to move and keeps what it has.
      earlierData(earlier);
      // Simulates a second start: the earlier folder is back with an older cookie file, but the
      // new folder already has data, so nothing moves and "the sign-in" stays.
      testing::writeTextFile(earlier / "cookies.sqlite", "an older copy", 0600);
      EXPECT_FALSE(WebKitView::adoptEarlierData(earlier, folder));
      EXPECT_EQ(readFile(folder / "cookies.sqlite"), "the sign-in");
    } else {
      EXPECT_EQ(fs::exists(fs::symlink_status(earlier)), earlierThere);
      EXPECT_EQ(readFile(folder / "cookies.sqlite"), before);
    }
  }
}

// Given folders, the engine keeps a page's cookies in the data folder, in a
// file only the person can read.
TEST(WebDataFolders, TheEngineKeepsAPagesCookiesInTheFolderGiven) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  testing::TempHome home;
  fs::path data = home.dataHome() / "Veltrane" / "WebKit";
  // Takes the data folder and a cache folder; it is called before any window is made.
  WebKitView::useDataFolders(data, home.path() / ".cache" / "Veltrane" / "WebKit");
  fs::path file = data / "cookies.sqlite";
  EXPECT_EQ(fs::path(WebKitView::cookieFile()), file);
  // The cookie file already exists with mode 0600 before any page loads.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  testing::TestServer server;
  server.on("GET", "/", [](const testing::TestRequest&) {
    auto page = testing::TestResponse::text(200, "<!doctype html><title>kept</title>", "text/html");
    // Max-Age makes this a persistent cookie, not a session cookie, so it belongs in the cookie
    // file on disk.
    page.headers.emplace_back("Set-Cookie", "kept_in_folder=1; Max-Age=120; Path=/");
    return page;
  });
  platform::linux_gtk::GtkWebWindowFactory factory;
  auto window = factory.makeWindow(platform::WebViewConfiguration{}, {400, 300}, {200, 150});
  window->webView().load(server.url() + "/", std::chrono::seconds(60));
  // The cookie reaches the file some time after the load, so the check repeats until it appears or
  // 20 seconds pass.
  EXPECT_TRUE(testing::runUntil(
      [&] {
        auto bytes = readFile(file);
        return bytes && bytes->find("kept_in_folder") != std::string::npos;
      },
      std::chrono::seconds(20)))
      << "the cookie is written to " << file;
}

}  // namespace
}  // namespace veltrane
