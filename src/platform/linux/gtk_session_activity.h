#pragma once


#include "platform/session_activity.h"

namespace veltrane::platform::linux_gtk {

// The session's idle time from the desktop's idle monitor on the session
// bus (org.gnome.Mutter.IdleMonitor, else org.freedesktop.ScreenSaver),
// else the time since the last input to our own windows; the pointer's
// buttons from GDK.
class GtkSessionActivity final : public SessionActivity {
 public:
  GtkSessionActivity();
  ~GtkSessionActivity() override;

  // From now on, notes the input to our own windows (the toolkit must be
  // running: it sets its own event handler when it starts).
  void watchOwnInput();

  void idleSeconds(std::function<void(double)> done) override;
  bool mouseButtonPressed() const override;

  // Seconds since the last key, button, scroll or pointer event in our windows.
  static double secondsSinceOwnInput();
};

}  // namespace veltrane::platform::linux_gtk
