#pragma once

#include <memory>
#include <string>

#include "platform/call_panel.h"

namespace veltrane::platform::linux_gtk {

struct GtkCallPanelTiming {
  double slideSeconds = 0.45;
  double fadeSeconds = 0.18;
  double shakeSeconds = 0.95;
};

// The call panel as an undecorated GTK window that never takes the focus,
// kept above other windows and on every workspace, at the top right of the
// primary monitor's work area; the card and its three pill buttons are drawn
// with cairo and Pango. The buttons are real GTK buttons, so that they can
// be pressed through the accessibility interfaces: each has its title as
// accessible name and "call.silence", "call.decline" or "call.answer" as
// accessible id.
class GtkCallPanel final : public CallPanel {
 public:
  using Timing = GtkCallPanelTiming;
  struct Rect {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Rect&) const = default;
  };

  static constexpr int kWidth = 376;
  // The panel's window role: it is no window of the application's own, which
  // the attention request marks.
  static constexpr const char* kRole = "VeltraneCallPanel";

  explicit GtkCallPanel(Timing timing = {});
  ~GtkCallPanel() override;

  void onChoice(std::function<void(const std::string&)> handler) override;
  void show(const CallCard& card, bool silenced) override;
  void dismiss() override;
  bool shown() const override;
  void markSilenced() override;
  void shake() override;
  void stopShake() override;

  // The card's height and the top of its buttons for a reason, as laid out
  // with the card's fonts.
  static int buttonsTop(const std::string& reason);
  static int cardHeight(const std::string& reason);
  // Where the panel goes for a card of `height` in a work area.
  static Rect placement(Rect workArea, int height);

  // For tests: the window (a GtkWindow*), the buttons' frames, whether a
  // shake is running, and the panel's present frame.
  void* window() const;
  Rect buttonFrame(const std::string& action) const;
  std::string buttonTitle(const std::string& action) const;
  bool buttonEnabled(const std::string& action) const;
  bool shaking() const;
  bool orderedOut() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace veltrane::platform::linux_gtk
