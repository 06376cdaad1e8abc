/*
 * Keeps one window's download notice: add gathers saved paths and shows the latest with the
 * running count, a timer hides it, and the notice's own callbacks pause, reschedule, dismiss or
 * reveal. Revealing runs as a task that checks the files off the main loop, and the destructor
 * cancels it and takes down a notice still up.
 */
#include "site/download_notice.h"

#include <filesystem>

#include "runtime/awaitables.h"

namespace veltrane {

DownloadNotice::DownloadNotice(platform::WebWindow& window, platform::Desktop& desktop, Timing timing)
    : window_(window), desktop_(desktop), timing_(timing) {}

DownloadNotice::~DownloadNotice() {
  revealing_.cancel();
  if (shown_) window_.hideDownloadNotice();
}

std::string DownloadNotice::titleFor(size_t count) {
  return count == 1 ? "Saved to Downloads" : std::to_string(count) + " files saved to Downloads";
}

void DownloadNotice::add(const std::string& path) {
  // Once hidden, the list starts over, so the next file is counted as one.
  if (!shown_) files_.clear();
  files_.push_back(path);
  shown_ = true;
  window_.showDownloadNotice({titleFor(files_.size()), std::filesystem::path(path).filename().string(), path}, this);
  scheduleHide(timing_.hideAfter);
}

void DownloadNotice::scheduleHide(std::chrono::milliseconds after) {
  hideTimer_.start(after, false, [this] { hide(); });
}

void DownloadNotice::hide() {
  hideTimer_.stop();
  if (!shown_) return;
  shown_ = false;
  window_.hideDownloadNotice();
}

namespace {
Task<void> revealExisting(std::vector<std::string> files, platform::Desktop* desktop) {
  // Whether the files are still there is asked off the main loop.
  auto checking = inBackground([files] {
    std::vector<std::string> present;
    for (const auto& f : files) {
      std::error_code error;
      if (std::filesystem::exists(f, error)) present.push_back(f);
    }
    return present;
  });
  // Only files still present are shown; if none remain, the file manager is not opened.
  std::vector<std::string> present = co_await std::move(checking);
  if (!present.empty()) desktop->showInFileManager(present);
}
}  // namespace

void DownloadNotice::showInFiles() {
  // The task gets its own copy of the list, so later adds do not change what it reveals.
  revealing_ = tasks_.spawn(revealExisting(files_, &desktop_));
  hide();
}

}  // namespace veltrane
