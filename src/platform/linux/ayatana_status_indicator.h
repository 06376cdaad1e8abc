#pragma once

#include <string>

#include "platform/form_window.h"

typedef struct _GtkWidget GtkWidget;

namespace veltrane::platform::linux_gtk {

// A StatusNotifierItem made with libayatana-appindicator; its GtkMenu is
// replaced on each `setMenu`.
class AyatanaStatusIndicator final : public StatusIndicator {
 public:
  AyatanaStatusIndicator(const std::string& id, const std::string& iconName, const std::string& title);
  ~AyatanaStatusIndicator() override;

  void setMenu(std::vector<StatusMenuEntry> entries) override;
  GtkWidget* menu() const { return menu_; }

 private:
  void* indicator_ = nullptr;
  GtkWidget* menu_ = nullptr;
};

}  // namespace veltrane::platform::linux_gtk
