#include "platform/linux/gst_sound_player.h"

#include <gst/gst.h>

#include <filesystem>

#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"
#include "runtime/thread_pool.h"

namespace veltrane::platform::linux_gtk {
namespace {

// The playbin's state changes run on a lane of the sound's own, never on the
// main thread: the first READY opens the audio sink, which probes the
// devices and may take long. Each job holds the element, so a sound that
// goes while its jobs wait leaves them to finish; they run in order.
class GstSound final : public Sound {
 public:
  GstSound(GstElement* playbin, bool looping)
      : playbin_(playbin), looping_(looping), lane_(lanePool(), "ai.veltrane.sound", SerialLane::AtEnd::leaveQueued) {
    g_autoptr(GstBus) bus = gst_element_get_bus(playbin_);
    watch_ = gst_bus_add_watch(bus, &GstSound::onMessage, this);
  }
  ~GstSound() override {
    g_source_remove(watch_);
    // The sound's own reference goes with its last job.
    lane_.async([bin = playbin_] {
      gst_element_set_state(bin, GST_STATE_NULL);
      gst_object_unref(bin);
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
  void change(void (*step)(GstElement*)) {
    lane_.async([bin = static_cast<GstElement*>(gst_object_ref(playbin_)), step] {
      step(bin);
      gst_object_unref(bin);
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

  GstElement* playbin_;
  bool looping_;
  guint watch_ = 0;
  SerialLane lane_;
};

}  // namespace

std::unique_ptr<Sound> GstSoundPlayer::open(const std::string& path, bool looping) {
  // Still on the main thread: the file's check, and GStreamer's start the
  // first time.
  AllowBlockingUntilMoved notYetMoved;
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) return nullptr;
  if (!gst_is_initialized() && !gst_init_check(nullptr, nullptr, nullptr)) return nullptr;
  GstElement* playbin = gst_element_factory_make("playbin", nullptr);
  if (!playbin) return nullptr;
  g_autofree gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, nullptr);
  g_object_set(playbin, "uri", uri, nullptr);
  return std::make_unique<GstSound>(playbin, looping);
}

}  // namespace veltrane::platform::linux_gtk
