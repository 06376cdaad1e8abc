// The application as the program's entry builds it, but with the site
// address of a test's local stand-in (VELTRANE_TEST_SITE_ADDRESS), so an
// end-to-end test never reaches beyond 127.0.0.1. Built for tests only.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/app_helpers.h"
#include "app/composition.h"

int main(int argc, char** argv) {
  const char* site = std::getenv("VELTRANE_TEST_SITE_ADDRESS");
  if (!site || !*site) {
    std::fputs("veltrane_under_test needs VELTRANE_TEST_SITE_ADDRESS\n", stderr);
    return 2;
  }
  veltrane::AppIdentity identity = veltrane::AppIdentity::fromBuild();
  identity.siteAddress = site;
  veltrane::ProgramSetup setup;
  setup.identity = identity;
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc), setup);
}
