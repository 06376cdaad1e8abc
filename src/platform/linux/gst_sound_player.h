#pragma once

#include "platform/sound.h"

namespace veltrane::platform::linux_gtk {

// Sounds played with GStreamer's playbin; a looping one seeks back to the
// start at its end. A sound opens at once: its file, GStreamer's start and
// its plugins are loaded on the sound's lane, and it plays when ready. Only
// an empty path gives none; a missing file is found (and logged) there.
class GstSoundPlayer final : public SoundPlayer {
 public:
  std::unique_ptr<Sound> open(const std::string& path, bool looping) override;
};

}  // namespace veltrane::platform::linux_gtk
