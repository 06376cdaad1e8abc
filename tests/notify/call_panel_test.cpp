/*
 * Tests the GTK call panel: first its static layout functions from tables, then a real panel for
 * the button row, the fade on dismiss, focus hints, keyboard use, and the button names a screen
 * reader gets. The fixture starts the toolkit before each panel test, and small Timing values keep
 * the animations short enough to wait out with the main-loop helpers.
 */
#include "platform/linux/gtk_call_panel.h"

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sstream>

#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"
#include "support/key_events.h"

namespace veltrane {
namespace {

using platform::linux_gtk::GtkCallPanel;
using namespace std::chrono_literals;

// A reason long enough to wrap onto two lines; kMany joins three copies so it runs past two.
const std::string kTwoLines =
    "Your deploy to production failed twice and the rollback is waiting for you to decide what to do";
const std::string kMany = kTwoLines + " " + kTwoLines + " " + kTwoLines;

TEST(CallCardLayout, HeightFollowsTheReasonsLines) {
  struct Case {
    std::string name;
    std::string reason;
    int top;
    int height;
  };
  // No reason and one line both give buttons at 81 and a card 131 high; two lines push both down
  // 10 to 91 and 141, and a longer reason is cut to two lines so it stays at 141. Card height
  // minus buttons top is 50 in every case.
  std::vector<Case> cases = {
      {"no reason", "", 81, 131},
      {"one line", "Build failed", 81, 131},
      {"two lines", kTwoLines, 91, 141},
      {"more than two lines, cut to two", kMany, 91, 141},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(GtkCallPanel::buttonsTop(c.reason), c.top) << c.name;
    EXPECT_EQ(GtkCallPanel::cardHeight(c.reason), c.height) << c.name;
  }
}

TEST(CallCardLayout, PanelSitsAtTheTopRightOfTheWorkArea) {
  // The panel is 376 wide, 14 in from the work area's right edge and 12 below its top: 0 + 1280 −
  // 376 − 14 = 890, and for the second area 100 + 1000 − 376 − 14 = 710 and 30 + 12 = 42.
  EXPECT_EQ(GtkCallPanel::placement({0, 0, 1280, 1024}, 131), (GtkCallPanel::Rect{890, 12, 376, 131}));
  EXPECT_EQ(GtkCallPanel::placement({100, 30, 1000, 700}, 141), (GtkCallPanel::Rect{710, 42, 376, 141}));
}

class CallPanelTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(platform::linux_gtk::initializeToolkit()); }
  platform::CallCard card(const std::string& reason = "") { return {"ada", 0x112233, reason, std::nullopt}; }
};

TEST_F(CallPanelTest, ButtonsShareTheRowAndSilenceFitsItsTitle) {
  GtkCallPanel panel(GtkCallPanel::Timing{0.01, 0.01, 0.01});
  panel.show(card(kTwoLines), false);
  auto silence = panel.buttonFrame("silence"), decline = panel.buttonFrame("decline"),
       answer = panel.buttonFrame("answer");
  for (const auto& frame : {silence, decline, answer}) {
    // Every button sits at 91, the buttonsTop of a two-line reason.
    EXPECT_EQ(frame.y, 91);
    EXPECT_EQ(frame.height, 36);
  }
  // Margins of 14 at each side and a gap of 8 after Silence; Decline and Answer share one width.
  EXPECT_EQ(silence.x, 14);
  EXPECT_EQ(decline.x, silence.x + silence.width + 8);
  EXPECT_EQ(decline.width, answer.width);
  EXPECT_EQ(answer.x + answer.width, GtkCallPanel::kWidth - 14);
  EXPECT_LE(decline.x + decline.width, answer.x);

  panel.markSilenced();
  EXPECT_EQ(panel.buttonTitle("silence"), "Silenced");
  EXPECT_FALSE(panel.buttonEnabled("silence"));
  EXPECT_GT(panel.buttonFrame("silence").width, silence.width) << "laid out again for the longer title";
  EXPECT_EQ(panel.buttonFrame("silence").y, 91);
}

TEST_F(CallPanelTest, AShowDuringTheFadeKeepsThePanel) {
  GtkCallPanel panel(GtkCallPanel::Timing{0.05, 0.15, 0.05});
  panel.dismiss();
  EXPECT_TRUE(panel.orderedOut()) << "dismissing a hidden panel does nothing";
  panel.show(card(), false);
  EXPECT_TRUE(panel.shown());
  EXPECT_FALSE(panel.orderedOut());
  // shown() turns false at once while the fade runs, and a show during it must bring the panel
  // back at full opacity rather than let the fade order it out.
  panel.dismiss();
  EXPECT_FALSE(panel.shown());
  panel.show(card("again"), false);
  testing::runFor(400ms);
  EXPECT_FALSE(panel.orderedOut());
  EXPECT_DOUBLE_EQ(gtk_widget_get_opacity(GTK_WIDGET(panel.window())), 1.0);

  panel.dismiss();
  // After the fade ends, dismissing the ordered-out panel again changes nothing.
  ASSERT_TRUE(testing::runUntil([&] { return panel.orderedOut(); }, 20s));
  panel.dismiss();
  EXPECT_TRUE(panel.orderedOut());
}

// It does not take the focus when it appears, but the person can switch to
// it (it is listed like any window) and use it by keyboard.
TEST_F(CallPanelTest, TheWindowTakesNoFocusOnShowingButCanBeSwitchedTo) {
  GtkCallPanel panel;
  auto* window = GTK_WINDOW(panel.window());
  // No focus when mapped, so the panel does not steal keys from the person's current window, yet
  // it accepts focus when switched to.
  EXPECT_FALSE(gtk_window_get_focus_on_map(window));
  EXPECT_TRUE(gtk_window_get_accept_focus(window));
  EXPECT_FALSE(gtk_window_get_decorated(window));
  EXPECT_FALSE(gtk_window_get_skip_taskbar_hint(window)) << "listed for Alt+Tab and the window list";
  EXPECT_FALSE(gtk_window_get_skip_pager_hint(window));
}

// Switched to: Tab goes from button to button, Space presses the one with
// the focus, Escape silences.
TEST_F(CallPanelTest, TheButtonsWorkFromTheKeyboard) {
  GtkCallPanel panel(GtkCallPanel::Timing{0.01, 0.01, 0.01});
  std::vector<std::string> chosen;
  panel.onChoice([&](const std::string& action) { chosen.push_back(action); });
  panel.show(card("Build failed"), false);
  GtkWidget* window = GTK_WIDGET(panel.window());
  ASSERT_TRUE(testing::runUntil([&] { return gtk_widget_get_mapped(window); }));
  // As the window manager gives it the focus when the person switches to it.
  ASSERT_TRUE(testing::runUntil([&] {
    // Presenting is retried each turn of the loop until the window reports itself active.
    if (!gtk_window_is_active(GTK_WINDOW(window))) gtk_window_present(GTK_WINDOW(window));
    return gtk_window_is_active(GTK_WINDOW(window));
  }));
  // The focused widget's accessible name stands for its title; anything not a button counts as no
  // focus.
  auto focusedTitle = [&]() -> std::string {
    GtkWidget* focus = gtk_window_get_focus(GTK_WINDOW(window));
    if (!focus || !GTK_IS_BUTTON(focus)) return "";
    return atk_object_get_name(gtk_widget_get_accessible(focus));
  };
  ASSERT_TRUE(testing::runUntil([&] { return !focusedTitle().empty(); })) << "no button has the focus";
  EXPECT_EQ(focusedTitle(), "Silence");
  testing::pressKey(window, GDK_KEY_Tab, GdkModifierType(0), true);
  EXPECT_EQ(focusedTitle(), "Decline");
  testing::pressKey(window, GDK_KEY_space, GdkModifierType(0), true);
  EXPECT_TRUE(testing::runUntil([&] { return !chosen.empty(); }));
  EXPECT_EQ(chosen, std::vector<std::string>{"decline"});

  chosen.clear();
  // Escape reports silence while the panel is not silenced.
  testing::pressKey(window, GDK_KEY_Escape, GdkModifierType(0), true);
  EXPECT_EQ(chosen, std::vector<std::string>{"silence"});
  // Once silenced, Escape has nothing left to do.
  panel.markSilenced();
  chosen.clear();
  testing::pressKey(window, GDK_KEY_Escape, GdkModifierType(0), true);
  EXPECT_TRUE(chosen.empty());
  panel.dismiss();
}

// What AT-SPI shows of this process's buttons, read by another process as a
// screen reader would.
std::vector<std::string> accessibleButtons() {
  std::string script = std::string(VELTRANE_SOURCE_DIR) + "/tests/notify/read_accessible.py";
  std::string pid = std::to_string(getpid());
  // Debian's interpreter, which has the GObject bindings (python3-gi).
  gchar* argv[] = {const_cast<gchar*>("/usr/bin/python3"), script.data(), pid.data(), nullptr};
  GPid child = 0;
  gint out = -1;
  GError* error = nullptr;
  // G_SPAWN_DO_NOT_REAP_CHILD leaves the child for g_child_watch_add to reap, which sets ended
  // when the reader exits.
  if (!g_spawn_async_with_pipes(nullptr, argv, nullptr,
                                static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr,
                                nullptr, &child, nullptr, &out, nullptr, &error)) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return {};
  }
  bool ended = false;
  g_child_watch_add(child, [](GPid, gint, gpointer data) { *static_cast<bool*>(data) = true; }, &ended);
  std::string text;
  GIOChannel* channel = g_io_channel_unix_new(out);
  // Non-blocking reads return at once when nothing is waiting, so the loop keeps running the main
  // loop that answers the reader's AT-SPI queries.
  g_io_channel_set_flags(channel, G_IO_FLAG_NONBLOCK, nullptr);
  // The reader asks this process over the bus; the main loop must answer.
  testing::runUntil(
      [&] {
        gchar buffer[4096];
        gsize got = 0;
        while (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) == G_IO_STATUS_NORMAL && got)
          text.append(buffer, got);
        return ended;
      },
      30s);
  // A last drain picks up output written between the final poll and the child's exit.
  gchar buffer[4096];
  gsize got = 0;
  while (g_io_channel_read_chars(channel, buffer, sizeof buffer, &got, nullptr) == G_IO_STATUS_NORMAL && got)
    text.append(buffer, got);
  g_io_channel_shutdown(channel, FALSE, nullptr);
  g_io_channel_unref(channel);
  // Each line the reader prints has the form name, title and enabled state, separated by tabs.
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

TEST_F(CallPanelTest, ButtonsAreNamedForScreenReaders) {
  GtkCallPanel panel(GtkCallPanel::Timing{0.01, 0.01, 0.01});
  panel.show(card("Build failed"), false);
  // Let the panel appear before the reader looks for its buttons.
  testing::runFor(100ms);
  EXPECT_EQ(accessibleButtons(), (std::vector<std::string>{"call.silence\tSilence\tenabled",
                                                            "call.decline\tDecline\tenabled",
                                                            "call.answer\tAnswer\tenabled"}));
  panel.markSilenced();
  testing::runFor(50ms);
  EXPECT_EQ(accessibleButtons(), (std::vector<std::string>{"call.silence\tSilenced\tdisabled",
                                                            "call.decline\tDecline\tenabled",
                                                            "call.answer\tAnswer\tenabled"}));
}

}  // namespace
}  // namespace veltrane
