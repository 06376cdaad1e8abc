#include "update/app_updater.h"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "base/app_helpers.h"
#include "base/launch_arguments.h"

namespace veltrane {

AppUpdater& AppUpdater::shared() {
  static auto* updater = new AppUpdater();
  return *updater;
}

std::string AppUpdater::startProblem(const std::string& feedAddress, const std::string& executablePath) {
  auto feed = Url::parse(feedAddress);
  if (!feed || !feed->host || (feed->scheme != "https" && feed->scheme != "http"))
    return "The update feed address is not usable.";
  std::error_code ec;
  if (executablePath.empty() || !std::filesystem::is_regular_file(executablePath, ec))
    return "The application file could not be found.";
  return {};
}

bool AppUpdater::selfCheck() {
  std::error_code ec;
  auto executable = std::filesystem::read_symlink("/proc/self/exe", ec);
  std::string problem = startProblem(siteOrigin() + "/appcast.xml", ec ? std::string() : executable.string());
  if (problem.empty()) {
    std::fputs("The updater starts.\n", stdout);
  } else {
    std::fprintf(stdout, "The updater does not start: %s\n", problem.c_str());
  }
  std::fflush(stdout);
  return problem.empty();
}

// The update layer comes with its own subsystem; until then there is nothing to start.
void AppUpdater::start() {}

namespace {
bool loginItemLaunch = false;
}

void recordLaunchArguments(const std::vector<std::string>& arguments) {
  loginItemLaunch = hasLoginItemArgument(arguments);
}

bool launchedAsLoginItem() { return loginItemLaunch; }

}  // namespace veltrane
