#pragma once

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "runtime/main_loop.h"

namespace veltrane::testing {

// A file that cannot be read yet: a FIFO that gets its text only once the
// main loop has turned after `started()`. Code that reads it on the main
// loop holds the loop until the writer gives up waiting (5 s) and writes
// anyway, so such code makes the test fail instead of hang; `turned()`
// tells whether the loop turned while the file could not be read.
class LateFile {
 public:
  LateFile(const std::filesystem::path& file, std::string text) {
    std::filesystem::create_directories(file.parent_path());
    made_ = mkfifo(file.c_str(), 0600) == 0;
    writer_ = std::thread([this, file, text = std::move(text)] {
      for (int i = 0; i < 500 && !loopTurned_; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      turned_ = loopTurned_.load();
      std::ofstream(file) << text;
    });
  }
  LateFile(const LateFile&) = delete;
  LateFile& operator=(const LateFile&) = delete;
  ~LateFile() { join(); }

  bool made() const { return made_; }

  // Call right after starting the work that reads the file.
  void started() {
    postToMain([this] { loopTurned_ = true; });
  }
  bool turned() {
    join();
    return turned_;
  }

 private:
  void join() {
    if (writer_.joinable()) writer_.join();
  }
  bool made_ = false;
  std::atomic<bool> loopTurned_{false};
  bool turned_ = false;
  std::thread writer_;
};

}  // namespace veltrane::testing
