#include <gst/gst.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "notify/notifications.h"
#include "platform/linux/gst_sound_player.h"
#include "platform/linux/gtk_attention.h"
#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/gtk_web_window.h"
#include "runtime/main_loop.h"
#include "support/captured_log.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;

TEST(GtkAttention, MarksTheApplicationsWindowsButNotThePanelUntilCancelled) {
  ASSERT_TRUE(platform::linux_gtk::initializeToolkit());
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_show(window);
  platform::linux_gtk::GtkCallPanel panel;
  panel.show({"Ada", std::nullopt, "", std::nullopt}, false);
  platform::linux_gtk::GtkAttention attention;

  long first = attention.request();
  EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(window)));
  EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(panel.window())));
  attention.cancel(first - 1);
  EXPECT_TRUE(gtk_window_get_urgency_hint(GTK_WINDOW(window))) << "another request's cancel changes nothing";
  attention.cancel(first);
  EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(window)));

  // Coming to the front ends the request and is reported.
  std::vector<bool> fronts;
  attention.observeFront([&](bool inFront) { fronts.push_back(inFront); });
  attention.request();
  ASSERT_TRUE(testing::runUntil(
      [&] {
        if (!gtk_window_is_active(GTK_WINDOW(window))) gtk_window_present(GTK_WINDOW(window));
        return !fronts.empty();
      },
      5s));
  EXPECT_EQ(fronts, std::vector<bool>{true});
  EXPECT_FALSE(gtk_window_get_urgency_hint(GTK_WINDOW(window)));
  gtk_widget_destroy(window);
}

// The first sound of the run starts GStreamer, whose registry update may
// run the plugin scanner and wait for it, and loads the playbin's plugins:
// none of it on the main thread, where a debug build ends the program at
// the first call that may block (the check holds while the application
// runs and in every main-loop callback). Sounds are handed out at once and
// play when loaded; a missing file is found there, logged, and stays quiet.
TEST(GstSoundPlayer, OpensAtOnceAndLoadsOffTheMainThread) {
  testing::captureLog();
  platform::linux_gtk::GstSoundPlayer player;
  EXPECT_EQ(player.open("", false), nullptr);
  std::vector<std::unique_ptr<platform::Sound>> sounds;
  bool opened = false;
  {
    ApplicationRun running;
    postToMain([&] {
      const std::pair<const char*, bool> shipped[] = {{Notifications::messageSoundName, false},
                                                      {"veltrane-ring.wav", true}};
      for (const auto& [name, looping] : shipped) {
        sounds.push_back(player.open(Notifications::soundResource(name).string(), looping));
        // Asked for before the sound has loaded: it plays once loaded.
        if (sounds.back()) sounds.back()->play();
      }
      sounds.push_back(player.open("/nonexistent/ring.wav", true));
      if (sounds.back()) sounds.back()->play();
      opened = true;
    });
    ASSERT_TRUE(testing::runUntil([&] { return opened; }, 5s));
  }
  for (const auto& sound : sounds) ASSERT_NE(sound, nullptr);
  const std::string missing =
      "Veltrane cannot play the sound /nonexistent/ring.wav: the file is missing; it stays quiet.";
  EXPECT_TRUE(testing::runUntil(
      [&] {
        auto lines = testing::capturedLog();
        return gst_is_initialized() && std::find(lines.begin(), lines.end(), missing) != lines.end();
      },
      60s))
      << "GStreamer started: " << gst_is_initialized();
  // Without an audio device GStreamer reports an error and stays quiet;
  // either way a sound plays again and stops, loaded or not.
  testing::runFor(100ms);
  for (const auto& sound : sounds) {
    sound->play();
    sound->stop();
  }
  sounds.clear();
  testing::runFor(100ms);
}

}  // namespace
}  // namespace veltrane
