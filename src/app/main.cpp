#include <string>
#include <vector>

#include "app/composition.h"

int main(int argc, char** argv) {
  // The one site this program shows and trusts is fixed by the build: the
  // setup's identity is the build's unless a test program gives another.
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc));
}
