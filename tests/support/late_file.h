#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include "runtime/main_loop.h"
#include "runtime/serial_queue.h"

namespace veltrane::testing {

// A file that is not there yet when the work that reads it starts. A job on
// `reader`, the queue the code under test must read it on, writes it once
// the main loop has turned after `started()` (or after 5 s). Code that reads
// it on that queue waits behind the job and finds the text; code that reads
// it on the main loop finds nothing. `turned()` tells whether the loop
// turned before the file was written.
class LateFile {
 public:
  LateFile(const std::filesystem::path& file, std::string text, SerialLane& reader) {
    std::error_code ec;
    std::filesystem::create_directories(file.parent_path(), ec);
    made_ = !ec && !std::filesystem::exists(file, ec);
    written_ = done_.get_future().share();
    reader.async([this, file, text = std::move(text)] {
      for (int i = 0; i < 500 && !loopTurned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      bool turned = loopTurned_.load();
      std::ofstream(file) << text;
      done_.set_value(turned);
    });
  }
  LateFile(const LateFile&) = delete;
  LateFile& operator=(const LateFile&) = delete;
  ~LateFile() { written_.wait(); }

  bool made() const { return made_; }

  // Call right after starting the work that reads the file.
  void started() {
    postToMain([this] { loopTurned_ = true; });
  }
  bool turned() { return written_.get(); }

 private:
  bool made_ = false;
  std::atomic<bool> loopTurned_{false};
  std::promise<bool> done_;
  std::shared_future<bool> written_;
};

}  // namespace veltrane::testing
