#pragma once

#include <string>
#include <vector>

namespace veltrane {

// The updater. Only what the program entry and the launch sequence call is
// here so far: the update layer itself (feed, download, install) is not built.
class AppUpdater {
 public:
  static AppUpdater& shared();

  // Makes the update layer and writes one line to standard output:
  // "The updater starts." or "The updater does not start: " and the reason.
  bool selfCheck();
  void start();

  // Why the update layer cannot start here, or empty when it can.
  static std::string startProblem(const std::string& feedAddress, const std::string& executablePath);
};

// Whether this process was started by the autostart entry; worked out once
// from the arguments the program entry records.
void recordLaunchArguments(const std::vector<std::string>& arguments);
bool launchedAsLoginItem();

}  // namespace veltrane
