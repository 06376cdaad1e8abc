#pragma once

#include "platform/sound.h"

namespace veltrane::platform::linux_gtk {

// Sounds played with GStreamer's playbin; a looping one seeks back to the
// start at its end.
class GstSoundPlayer final : public SoundPlayer {
 public:
  std::unique_ptr<Sound> open(const std::string& path, bool looping) override;
};

}  // namespace veltrane::platform::linux_gtk
