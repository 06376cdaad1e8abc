#include <gst/base/gstbasesink.h>
#include <gst/gst.h>
#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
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

// An audio output that plays in real time and counts, by the sound's sample
// rate, how often a sound reached its end: the sounds below differ in rate.
struct CountingSink {
  GstBaseSink parent;
  int rate;
};
struct CountingSinkClass {
  GstBaseSinkClass parent;
};
G_DEFINE_TYPE(CountingSink, counting_sink, GST_TYPE_BASE_SINK)

std::mutex endsLock;
std::map<int, int> endsByRate;

int endsAt(int rate) {
  std::lock_guard lock(endsLock);
  return endsByRate[rate];
}

void counting_sink_init(CountingSink* sink) {
  sink->rate = 0;
  gst_base_sink_set_sync(GST_BASE_SINK(sink), TRUE);
}

void counting_sink_class_init(CountingSinkClass* klass) {
  auto* element = GST_ELEMENT_CLASS(klass);
  gst_element_class_set_static_metadata(element, "Counting audio output", "Sink/Audio",
                                        "Counts the ends of the sounds it plays", "Veltrane tests");
  static GstStaticPadTemplate pad =
      GST_STATIC_PAD_TEMPLATE("sink", GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS("audio/x-raw"));
  gst_element_class_add_static_pad_template(element, &pad);
  auto* base = GST_BASE_SINK_CLASS(klass);
  base->set_caps = [](GstBaseSink* sink, GstCaps* caps) -> gboolean {
    gst_structure_get_int(gst_caps_get_structure(caps, 0), "rate", &reinterpret_cast<CountingSink*>(sink)->rate);
    return TRUE;
  };
  base->render = [](GstBaseSink*, GstBuffer*) -> GstFlowReturn { return GST_FLOW_OK; };
  // Called for an end once the clock has reached it.
  base->event = [](GstBaseSink* sink, GstEvent* event) -> gboolean {
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
      std::lock_guard lock(endsLock);
      ++endsByRate[reinterpret_cast<CountingSink*>(sink)->rate];
    }
    return GST_BASE_SINK_CLASS(counting_sink_parent_class)->event(sink, event);
  };
}

// A short sound file: `seconds` of a quiet tone, mono, 16 bits at `rate`.
void writeSound(const std::filesystem::path& path, int rate, double seconds) {
  auto samples = static_cast<uint32_t>(rate * seconds);
  std::ofstream out(path, std::ios::binary);
  auto word = [&](uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out.put(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  out << "RIFF";
  word(36 + samples * 2, 4);
  out << "WAVEfmt ";
  word(16, 4);
  word(1, 2);  // PCM
  word(1, 2);  // mono
  word(static_cast<uint32_t>(rate), 4);
  word(static_cast<uint32_t>(rate) * 2, 4);
  word(2, 2);
  word(16, 2);
  out << "data";
  word(samples * 2, 4);
  for (uint32_t i = 0; i < samples; ++i) word(static_cast<uint16_t>(i % 40 < 20 ? 400 : -400), 2);
}

// A call's ring is a looping sound: it starts over each time it reaches its
// end, until it is stopped. A sound that does not loop plays once. Played
// through a real playbin into an audio output of the test's own, which the
// playbin's automatic choice of output takes first.
TEST(GstSoundPlayer, ALoopingSoundStartsOverAtItsEndUntilStopped) {
  gst_init(nullptr, nullptr);
  ASSERT_TRUE(gst_element_register(nullptr, "veltranecountingsink", GST_RANK_PRIMARY + 100, counting_sink_get_type()));
  {
    std::lock_guard lock(endsLock);
    endsByRate.clear();
  }
  g_autofree char* folder = g_dir_make_tmp("sounds-XXXXXX", nullptr);
  ASSERT_TRUE(folder);
  const std::filesystem::path ringFile = std::filesystem::path(folder) / "ring.wav",
                              onceFile = std::filesystem::path(folder) / "once.wav";
  constexpr int ringRate = 8000, onceRate = 11025;
  writeSound(ringFile, ringRate, 0.15);
  writeSound(onceFile, onceRate, 0.15);

  platform::linux_gtk::GstSoundPlayer player;
  auto ring = player.open(ringFile.string(), true);
  auto once = player.open(onceFile.string(), false);
  ASSERT_TRUE(ring && once);
  ring->play();
  once->play();
  ASSERT_TRUE(testing::runUntil([&] { return endsAt(ringRate) >= 1 && endsAt(onceRate) >= 1; }, 60s))
      << "no sound reached its end: ring " << endsAt(ringRate) << ", once " << endsAt(onceRate);
  int ringEnds = endsAt(ringRate);
  EXPECT_TRUE(testing::runUntil([&] { return endsAt(ringRate) >= ringEnds + 3; }))
      << "the ring played " << endsAt(ringRate) << " times and stopped";
  EXPECT_EQ(endsAt(onceRate), 1) << "a sound that does not loop played again";

  // Stopped, it stays quiet: at most an end already on its way still comes.
  ring->stop();
  testing::runFor(300ms);
  ringEnds = endsAt(ringRate);
  testing::runFor(600ms);
  EXPECT_EQ(endsAt(ringRate), ringEnds) << "the ring went on after it was stopped";
  ring.reset();
  once.reset();
  std::error_code error;
  std::filesystem::remove_all(folder, error);
}

}  // namespace
}  // namespace veltrane
