// The application with the test update key, the site address of a test's
// stand-in (VELTRANE_TEST_SITE_ADDRESS) and the build number given in
// VELTRANE_TEST_BUILD_NUMBER. Built for tests only.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/app_helpers.h"
#include "app/composition.h"

int main(int argc, char** argv) {
  const char* site = std::getenv("VELTRANE_TEST_SITE_ADDRESS");
  if (!site || !*site) {
    std::fputs("veltrane_update_under_test needs VELTRANE_TEST_SITE_ADDRESS\n", stderr);
    return 2;
  }
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = site;
  if (const char* number = std::getenv("VELTRANE_TEST_BUILD_NUMBER")) identity.buildNumber = number;
  veltrane::ProgramSetup setup;
  setup.identity = identity;
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc), setup);
}
