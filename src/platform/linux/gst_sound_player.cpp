#include "platform/linux/gst_sound_player.h"

#include <gst/gst.h>

#include <filesystem>
#include <mutex>

#include "runtime/log.h"
#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"
#include "runtime/weak_factory.h"

namespace veltrane::platform::linux_gtk {
namespace {

// Starts GStreamer, once for the process. The start reads the plugin
// registry and, when a plugin changed or the registry is new (a new home
// folder), runs the plugin scanner as a child process, waits for it and
// writes the registry back: a good part of a second on a cold disk. A
// start that failed is not tried again, and is logged once.
bool startGStreamer() {
  VELTRANE_ASSERT_MAY_BLOCK();
  static std::once_flag once;
  static bool started = false;
  std::call_once(once, [] {
    GError* error = nullptr;
    started = gst_init_check(nullptr, nullptr, &error);
    if (!started)
      log::error(std::string("Veltrane plays no sounds: GStreamer did not start (") +
                 (error ? error->message : "no reason given") + ").");
    if (error) g_error_free(error);
  });
  return started;
}

// The playbin for the sound file at `path`, or none (logged) when the file
// is not there or GStreamer cannot play. Checks the file, may start
// GStreamer, and loads the playbin's plugins: never on the main thread.
GstElement* loadPlaybin(const std::string& path) {
  VELTRANE_ASSERT_MAY_BLOCK();
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    log::error("Veltrane cannot play the sound " + path + ": the file is missing; it stays quiet.");
    return nullptr;
  }
  if (!startGStreamer()) return nullptr;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) {
    log::error("Veltrane cannot play the sound " + path + ": GStreamer has no playbin; it stays quiet.");
    return nullptr;
  }
  g_autofree gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  g_object_set(playbin, "uri", uri, nullptr);
  gst_object_ref_sink(playbin);
  return playbin;
}

// Everything that touches GStreamer runs on a lane of the sound's own, never
// on the main thread: the load (GStreamer's start the first time, the
// playbin's plugins), and the state changes (the first READY opens the
// audio sink, which probes the devices). The lane runs its jobs in order, so
// a play asked for while the sound still loads plays once it has loaded.
// Each job holds the loaded playbin's slot, so a sound that goes while its
// jobs wait leaves them to finish.
class GstSound final : public Sound {
 public:
  GstSound(std::string path, bool looping)
      : looping_(looping), lane_(lanePool(), "ai.veltrane.sound", SerialLane::AtEnd::leaveQueued) {
    lane_.async([path = std::move(path), loaded = loaded_, alive = weak_.weak()] {
      loaded->bin = loadPlaybin(path);
      if (!loaded->bin) return;
      // The bus's messages (an end, an error) come to the main loop; those
      // posted before the watch is there wait in the bus.
      GstBus* bus = gst_element_get_bus(loaded->bin);
      postToMain([alive, bus] {
        if (auto* self = alive.get()) self->watch_ = gst_bus_add_watch(bus, &GstSound::onMessage, self);
        gst_object_unref(bus);
      });
    });
  }
  ~GstSound() override {
    weak_.invalidate();
    if (watch_) g_source_remove(watch_);
    // The playbin goes with the sound's last job.
    lane_.async([loaded = loaded_] {
      if (!loaded->bin) return;
      gst_element_set_state(loaded->bin, GST_STATE_NULL);
      gst_object_unref(loaded->bin);
      loaded->bin = nullptr;
    });
  }

  void play() override {
    // Ready first, so a sound that is playing or has ended starts over.
    change([](GstElement* bin) {
      gst_element_set_state(bin, GST_STATE_READY);
      gst_element_set_state(bin, GST_STATE_PLAYING);
    });
  }
  void stop() override { change([](GstElement* bin) { gst_element_set_state(bin, GST_STATE_READY); }); }

 private:
  // Only the lane's jobs read or write it.
  struct Loaded {
    GstElement* bin = nullptr;
  };

  void change(void (*step)(GstElement*)) {
    lane_.async([loaded = loaded_, step] {
      if (loaded->bin) step(loaded->bin);
    });
  }

  static gboolean onMessage(GstBus*, GstMessage* message, gpointer data) {
    auto* self = static_cast<GstSound*>(data);
    switch (GST_MESSAGE_TYPE(message)) {
      case GST_MESSAGE_EOS:
        if (self->looping_)
          self->change([](GstElement* bin) {
            gst_element_seek_simple(bin, GST_FORMAT_TIME,
                                    static_cast<GstSeekFlags>(GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT), 0);
          });
        else
          self->stop();
        break;
      case GST_MESSAGE_ERROR:
        // No audio output (or a damaged file): the sound stays quiet.
        self->stop();
        break;
      default:
        break;
    }
    return G_SOURCE_CONTINUE;
  }

  bool looping_;
  std::shared_ptr<Loaded> loaded_ = std::make_shared<Loaded>();
  guint watch_ = 0;
  SerialLane lane_;
  WeakFactory<GstSound> weak_{this};
};

}  // namespace

std::unique_ptr<Sound> GstSoundPlayer::open(const std::string& path, bool looping) {
  if (path.empty()) return nullptr;
  return std::make_unique<GstSound>(path, looping);
}

}  // namespace veltrane::platform::linux_gtk
