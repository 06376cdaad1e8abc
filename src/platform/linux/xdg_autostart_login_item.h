#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "platform/login_item.h"
#include "runtime/serial_queue.h"

namespace veltrane::platform::linux_gtk {

// Opening at login as an XDG autostart entry whose Exec line starts this
// program with "--login-item". The entry counts as on when it is there,
// starts a program with that argument and is not hidden or switched off.
class XdgAutostartLoginItem final : public LoginItem {
 public:
  // `entry`: the autostart file; `executable`: the program its Exec starts.
  XdgAutostartLoginItem(std::filesystem::path entry, std::filesystem::path executable);
  ~XdgAutostartLoginItem() override;

  // $XDG_CONFIG_HOME/autostart/ai.veltrane.app.desktop
  static std::filesystem::path standardEntry();
  // The entry's text for `executable`.
  static std::string entryText(const std::filesystem::path& executable);
  // Whether `text` is an entry that opens the program at login.
  static bool entryOpensAtLogin(const std::string& text);

  bool isEnabled() const override;
  void setEnabled(bool enabled, std::function<void(bool ok)> done) override;
  // Runs `done` on the main loop once the first reading has been taken.
  void whenRead(std::function<void()> done);

 private:
  struct State;
  std::filesystem::path entry_;
  std::filesystem::path executable_;
  std::shared_ptr<State> state_;
  SerialLane queue_{"ai.veltrane.login-item"};
};

}  // namespace veltrane::platform::linux_gtk
