// Which window sizes are kept: the person's, not the window manager's answer
// to a size the window asked for.
#include "platform/linux/settled_size.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <utility>
#include <vector>

#include "platform/linux/gtk_web_window.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

// A window manager may send no configure event after the window shows at
// the size it asked: the size at its showing is then the answer, and the
// person's first resize after it, even to a smaller size, is theirs. The
// configure events that come under the test display are withheld from the
// rule until the answer is taken.
TEST(SettledSize, WithNoConfigureAfterTheShowingThePersonsFirstResizeIsKept) {
  if (!testing::hasDisplay()) GTEST_SKIP() << "needs a display (the test command runs under Xvfb)";
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit()) << "the toolkit did not start on the display";
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_object_ref_sink(window);
  std::vector<std::pair<int, int>> kept;
  auto settled = std::make_unique<platform::linux_gtk::SettledSize>(
      window, [] { return true; }, [&](int width, int height) { kept.emplace_back(width, height); });
  settled->ask(600, 400);
  gtk_window_set_default_size(GTK_WINDOW(window), 600, 400);
  guint configure = g_signal_lookup("configure-event", GTK_TYPE_WIDGET);
  auto withheld = g_signal_handlers_block_matched(window, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA),
                                                  configure, 0, nullptr, nullptr, settled.get());
  ASSERT_EQ(withheld, 1u);
  bool mapEvent = false;
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer seen) -> gboolean {
                     *static_cast<bool*>(seen) = true;
                     return FALSE;
                   }),
                   &mapEvent);
  gtk_widget_show(window);
  ASSERT_TRUE(testing::runUntil([&] { return mapEvent; }));
  ASSERT_TRUE(testing::runUntil([&] { return !settled->settling(); }));
  EXPECT_TRUE(kept.empty()) << "the size the window was shown at was kept as the person's";

  g_signal_handlers_unblock_matched(window, GSignalMatchType(G_SIGNAL_MATCH_ID | G_SIGNAL_MATCH_DATA), configure, 0,
                                    nullptr, nullptr, settled.get());
  gtk_window_resize(GTK_WINDOW(window), 560, 380);
  EXPECT_TRUE(testing::runUntil([&] { return !kept.empty(); })) << "the person's first resize was taken as the answer";
  EXPECT_EQ(kept, (std::vector<std::pair<int, int>>{{560, 380}}));
  settled.reset();
  gtk_widget_destroy(window);
  g_object_unref(window);
}

}  // namespace
}  // namespace veltrane
