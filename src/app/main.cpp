#include <string>
#include <vector>

#include "app/app_helpers.h"
#include "app/composition.h"
#include "app/launch_arguments.h"
#include "runtime/main_loop.h"
#include "update/app_updater.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv, argv + argc);
  veltrane::adoptMainThread();
  veltrane::installAppIdentity(veltrane::AppIdentity::fromBuild());
  if (veltrane::hasCheckUpdaterArgument(arguments)) return veltrane::AppUpdater::shared().selfCheck() ? 0 : 1;
  return veltrane::runApplication(arguments);
}
