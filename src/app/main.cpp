#include <string>
#include <vector>

#include "app/composition.h"

int main(int argc, char** argv) {
  // The one site this program shows and trusts is fixed by the build
  // (ProgramSetup's identity).
  return veltrane::programMain(std::vector<std::string>(argv, argv + argc));
}
