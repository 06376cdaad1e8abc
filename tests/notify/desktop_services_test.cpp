#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include "notify/notifications.h"
#include "platform/linux/gst_sound_player.h"
#include "platform/linux/gtk_attention.h"
#include "platform/linux/gtk_call_panel.h"
#include "platform/linux/gtk_web_window.h"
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

TEST(GstSoundPlayer, OpensTheShippedSoundsAndNothingElse) {
  platform::linux_gtk::GstSoundPlayer player;
  EXPECT_EQ(player.open("/nonexistent/ring.wav", true), nullptr);
  for (const char* name : {Notifications::messageSoundName, "veltrane-ring.wav"}) {
    auto sound = player.open(Notifications::soundResource(name).string(), true);
    ASSERT_NE(sound, nullptr) << name;
    // Without an audio device GStreamer reports an error and stays quiet.
    sound->play();
    testing::runFor(100ms);
    sound->play();
    sound->stop();
  }
}

}  // namespace
}  // namespace veltrane
