/*
 * Checks the XDG autostart login item at three levels: the Exec line it writes must start the
 * given program with "--login-item" after a desktop's own unescaping, only some entry texts count
 * as opening at login, and turning it on or off must write or remove the entry file under the
 * config home. An item reads its state asynchronously, so each test waits for whenRead before
 * trusting isEnabled. setEnabled reports through a callback, so the tests spin the main loop with
 * runUntil until it answers.
 */
#include <gtest/gtest.h>
#include <glib.h>

#include <filesystem>

#include "platform/linux/xdg_autostart_login_item.h"
#include "runtime/files.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

namespace veltrane {
namespace {

using platform::linux_gtk::XdgAutostartLoginItem;
using namespace std::chrono_literals;

// The Exec line, parsed as a desktop would parse it, starts exactly the
// program with "--login-item", whatever characters its path holds.
TEST(LoginItem, ExecLineStartsTheProgramWhateverItsPath) {
  // The paths hold a space, quotes, a dollar sign, a backtick, a backslash and a percent sign,
  // each of which a shell-like split or a desktop's field codes would otherwise take apart or
  // reinterpret.
  for (std::string path : {"/opt/Veltrane/bin/veltrane", "/home/a b/Applications/Veltrane/bin/veltrane",
                           "/tmp/odd \"q\" $HOME `x` \\back 100%/bin/veltrane"}) {
    SCOPED_TRACE(path);
    std::string text = XdgAutostartLoginItem::entryText(path);
    GKeyFile* keys = g_key_file_new();
    // Loading through GKeyFile undoes the key-file escapes as a desktop would, so the string read
    // back is the value after that first step.
    ASSERT_TRUE(g_key_file_load_from_data(keys, text.data(), text.size(), G_KEY_FILE_NONE, nullptr));
    char* exec = g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr);
    ASSERT_NE(exec, nullptr);
    // The desktop's own unescaping of "%%" comes before the shell-like split.
    std::string unescaped;
    // Turns each "%%" into "%": for "100%%/bin" the first '%' is appended and the second skipped,
    // giving "100%/bin", while a lone '%' stays as it is.
    for (const char* c = exec; *c; ++c) {
      unescaped += *c;
      if (*c == '%' && c[1] == '%') ++c;
    }
    int argc = 0;
    char** argv = nullptr;
    // argc must be exactly 2, so no part of an odd path was split off into an extra argument.
    ASSERT_TRUE(g_shell_parse_argv(unescaped.c_str(), &argc, &argv, nullptr));
    ASSERT_EQ(argc, 2);
    EXPECT_EQ(std::string(argv[0]), path);
    EXPECT_EQ(std::string(argv[1]), "--login-item");
    g_strfreev(argv);
    g_free(exec);
    g_key_file_free(keys);
    EXPECT_TRUE(XdgAutostartLoginItem::entryOpensAtLogin(text));
  }
}

// Only the first entry opens at login; a missing argument, Hidden=true,
// X-GNOME-Autostart-enabled=false or text that is no key file each turn it off.
TEST(LoginItem, OnlyAnEntryThatStartsWithTheArgumentAndIsNotSwitchedOffCounts) {
  struct Case {
    const char* text;
    bool opens;
  } cases[] = {
      {"[Desktop Entry]\nExec=/x/veltrane --login-item\n", true},
      {"[Desktop Entry]\nExec=/x/veltrane\n", false},
      {"[Desktop Entry]\nExec=/x/veltrane --login-item\nHidden=true\n", false},
      {"[Desktop Entry]\nExec=/x/veltrane --login-item\nX-GNOME-Autostart-enabled=false\n", false},
      {"not a key file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(XdgAutostartLoginItem::entryOpensAtLogin(c.text), c.opens) << c.text;
}

TEST(LoginItem, OnWritesTheEntryOffRemovesItAndANewReaderSeesTheState) {
  testing::TempHome home;
  // The path is derived from the config home that TempHome sets up, with a fixed file name.
  auto entry = XdgAutostartLoginItem::standardEntry();
  EXPECT_EQ(entry, home.configHome() / "autostart" / "ai.veltrane.app.desktop");
  {
    XdgAutostartLoginItem item(entry, "/opt/Veltrane/bin/veltrane");
    bool read = false;
    item.whenRead([&] { read = true; });
    // Waits for the first read, since isEnabled is only checked after it has completed.
    ASSERT_TRUE(testing::runUntil([&] { return read; }));
    EXPECT_FALSE(item.isEnabled());
    std::optional<bool> result;
    item.setEnabled(true, [&](bool ok) { result = ok; });
    ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_TRUE(item.isEnabled());
    auto text = readFile(entry);
    ASSERT_TRUE(text);
    // The program path has no special characters, so it appears unquoted, followed by the argument
    // and the newline.
    EXPECT_NE(text->find("Exec=/opt/Veltrane/bin/veltrane --login-item\n"), std::string::npos);
  }
  {
    // A new item on the same file, so its state comes only from what the first item wrote.
    XdgAutostartLoginItem item(entry, "/opt/Veltrane/bin/veltrane");
    bool read = false;
    item.whenRead([&] { read = true; });
    ASSERT_TRUE(testing::runUntil([&] { return read; }));
    EXPECT_TRUE(item.isEnabled());
    std::optional<bool> result;
    item.setEnabled(false, [&](bool ok) { result = ok; });
    ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
    EXPECT_FALSE(item.isEnabled());
    // Turning it off removes the file rather than writing Hidden or a disabled key into it.
    EXPECT_FALSE(std::filesystem::exists(entry));
    // Off when already off is as asked.
    result.reset();
    // Asking for off when no file exists still reports success.
    item.setEnabled(false, [&](bool ok) { result = ok; });
    ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
    EXPECT_TRUE(*result);
  }
}

TEST(LoginItem, AFailedWriteReportsFailureAndKeepsTheState) {
  testing::TempHome home;
  // A file where the autostart folder should be.
  testing::writeTextFile(home.configHome() / "autostart", "x");
  // With a regular file at the autostart folder's path, the entry cannot be written, so the
  // callback reports false and the item stays off.
  XdgAutostartLoginItem item(XdgAutostartLoginItem::standardEntry(), "/opt/Veltrane/bin/veltrane");
  std::optional<bool> result;
  item.setEnabled(true, [&](bool ok) { result = ok; });
  ASSERT_TRUE(testing::runUntil([&] { return result.has_value(); }));
  EXPECT_FALSE(*result);
  EXPECT_FALSE(item.isEnabled());
}

}  // namespace
}  // namespace veltrane
