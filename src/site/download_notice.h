#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/desktop.h"
#include "platform/web_window.h"
#include "runtime/task.h"
#include "runtime/task_scope.h"
#include "runtime/timer.h"

namespace veltrane {

struct DownloadNoticeTiming {
  std::chrono::milliseconds hideAfter{8000};
  // After the pointer leaves the notice.
  std::chrono::milliseconds hideAfterPointer{4000};
};

// The small notice in a window's top-right corner that says what was saved
// to the Downloads folder, offers "Show in Files" and hides by itself. While
// it is up, each further file saved from that window adds to it.
class DownloadNotice final : public platform::DownloadNoticeDelegate {
 public:
  using Timing = DownloadNoticeTiming;

  DownloadNotice(platform::WebWindow& window, platform::Desktop& desktop, Timing timing = {});
  ~DownloadNotice() override;

  void add(const std::string& path);
  void hide();
  const std::vector<std::string>& files() const { return files_; }
  // "Saved to Downloads", or the count and " files saved to Downloads".
  static std::string titleFor(size_t count);

  void showInFiles() override;
  void dismiss() override { hide(); }
  void pointerEntered() override { hideTimer_.stop(); }
  void pointerLeft() override { scheduleHide(timing_.hideAfterPointer); }

 private:
  void scheduleHide(std::chrono::milliseconds after);

  platform::WebWindow& window_;
  platform::Desktop& desktop_;
  Timing timing_;
  std::vector<std::string> files_;
  bool shown_ = false;
  Timer hideTimer_;
  TaskHandle revealing_;
  TaskScope tasks_;
};

}  // namespace veltrane
