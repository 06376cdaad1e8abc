// The test key pair's public half, for the test programs built here; the
// secret half is made from the same seed in update_fixtures.cpp.
#include "update/update_public_key.h"

namespace veltrane {

const char* buildUpdatePublicKey() { return "VowQCrPVEP9N/F/UojsaT7AvTQsBmDcAahnxapXAXDI="; }

}  // namespace veltrane
