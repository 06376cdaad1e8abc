#pragma once

#include <memory>
#include <string>

namespace veltrane::platform {

// A sound file to play, on the main thread. A player may still be loading
// it when it is handed out: a play asked for meanwhile plays once it has
// loaded, and a sound whose file turns out missing or unplayable stays quiet.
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
  // None when the player can tell at once that it cannot play the file
  // (without reading the disk: a player that loads its sounds off the main
  // thread finds a missing file only then, and logs it). A looping sound
  // starts over at its end until it is stopped.
  virtual std::unique_ptr<Sound> open(const std::string& path, bool looping) = 0;
};

}  // namespace veltrane::platform
