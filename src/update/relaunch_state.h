#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "platform/defaults.h"
#include "runtime/date.h"
#include "runtime/url.h"

namespace veltrane {

// The main window as it was just before an update's relaunch, so the new
// process reopens it on the same page, hidden or in full screen as before.
// Kept as JSON in the defaults under "VeltraneRelaunchState".
struct RelaunchState {
  std::optional<std::string> path;
  bool hidden = false;
  bool fullScreen = false;
  // Another program's window that was in front, to be given the front back
  // (on X11 "x11:0x" and its number); none where the display server does
  // not say (Wayland).
  std::optional<std::string> frontApp;
  Date savedAt{};

  static constexpr const char* kDefaultsKey = "VeltraneRelaunchState";

  // The state of a main window showing `url`: the path, query and fragment
  // only when the address is on `site`.
  static RelaunchState of(const Url& site, const std::optional<std::string>& url, bool hidden, bool fullScreen,
                          std::optional<std::string> frontApp, Date now);

  std::string encoded() const;
  // Needs "hidden", "fullScreen" and "savedAt"; none when it does not decode.
  static std::optional<RelaunchState> decode(const std::string& text);

  // Stores the state in the defaults; nothing when it cannot be encoded.
  static void save(platform::Defaults& defaults, const RelaunchState& state);
};

// Takes the saved state on its first call, reading and removing it from the
// defaults, and gives the same answer ever after: none when there was none,
// it did not decode, or it was `maxAge` old or older. The application keeps
// one for the run.
class RelaunchStateTaker {
 public:
  explicit RelaunchStateTaker(std::chrono::seconds maxAge = std::chrono::seconds(300)) : maxAge_(maxAge) {}
  std::optional<RelaunchState> take(platform::Defaults& defaults);

 private:
  std::chrono::seconds maxAge_;
  bool taken_ = false;
  std::optional<RelaunchState> state_;
};

}  // namespace veltrane
