#pragma once

#include <optional>

#include "platform/attention.h"

namespace veltrane::platform::linux_gtk {

// The urgency hint on the application's normal windows (the window manager
// marks them in its task list until they are focused), GTK's animation
// setting for reduce motion, and the focus of the application's windows.
class GtkAttention final : public Attention {
 public:
  GtkAttention();
  ~GtkAttention() override;
  bool applicationIsActive() const override;
  bool reduceMotion() const override;
  long request() override;
  void cancel(long request) override;
  void observeFront(std::function<void(bool)> observer) override;

  // A window's focus changed; judged once the focus has settled, since it
  // passes through no window at all between two of the application's.
  void focusChanged();

 private:
  void setUrgent(bool urgent);
  void settle();
  // Hooks the windows' focus once GTK is up.
  void watchFocus() const;

  long nextRequest_ = 0;
  std::optional<long> current_;
  std::function<void(bool)> observer_;
  // Set up on first use, from whichever call comes first.
  mutable bool wasActive_ = false;
  mutable unsigned long hook_ = 0;
  mutable unsigned long outHook_ = 0;
  unsigned pending_ = 0;
};

}  // namespace veltrane::platform::linux_gtk
