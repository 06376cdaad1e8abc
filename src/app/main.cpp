#include <string>
#include <vector>

#include "base/app_helpers.h"
#include "app/composition.h"

int main(int argc, char** argv) {
  // The one site this program shows and trusts is fixed by the build.
  veltrane::installAppIdentity(veltrane::AppIdentity::fromBuild());
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc));
}
