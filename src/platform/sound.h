#pragma once

#include <memory>
#include <string>

namespace veltrane::platform {

// A sound file ready to play, on the main thread.
class Sound {
 public:
  virtual ~Sound() = default;
  // Plays from the start (again, when it is playing).
  virtual void play() = 0;
  virtual void stop() = 0;
};

class SoundPlayer {
 public:
  virtual ~SoundPlayer() = default;
  // None when the file is missing or unreadable. A looping sound starts over
  // at its end until it is stopped.
  virtual std::unique_ptr<Sound> open(const std::string& path, bool looping) = 0;
};

}  // namespace veltrane::platform
