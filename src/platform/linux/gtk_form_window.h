#pragma once

#include <map>
#include <string>

#include "platform/defaults.h"
#include "platform/form_window.h"

typedef struct _GtkWidget GtkWidget;

namespace veltrane::platform::linux_gtk {

// A form window in GTK: the node tree becomes boxes, labels, buttons, combo
// boxes and entries, named by their keys. Closing hides it; its size and
// place are kept in the defaults under `frameName`.
class GtkFormWindow final : public FormWindow {
 public:
  GtkFormWindow(std::string title, int width, int height, std::string frameName, Defaults* defaults);
  ~GtkFormWindow() override;

  void setContent(FormNode root) override;
  void present() override;
  bool isVisible() const override;
  void setBecameKey(std::function<void()> handler) override;
  void chooseFolder(const std::string& acceptLabel,
                    std::function<void(std::optional<std::string>)> done) override;
  void ask(const std::string& message, const std::string& text, const std::vector<std::string>& buttons,
           std::function<void(int)> done) override;

  GtkWidget* widget() const { return window_; }
  // Draws a content set but not drawn yet (tests; otherwise on the next turn).
  void flush();

 private:
  GtkWidget* build(FormNode& node, std::map<std::string, GtkWidget*>& groups);
  void saveFrame();

  GtkWidget* window_ = nullptr;
  GtkWidget* scroller_ = nullptr;
  std::string frameName_;
  Defaults* defaults_;
  FormNode content_;
  bool pending_ = false;
  unsigned idle_ = 0;
  std::function<void()> becameKey_;
  void* lastDialog_ = nullptr;
};

}  // namespace veltrane::platform::linux_gtk
