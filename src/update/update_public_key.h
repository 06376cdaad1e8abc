#pragma once

namespace veltrane {

// The base64 text of the Ed25519 public key that update archives are signed
// with: the build setting VELTRANE_UPDATE_PUBLIC_KEY (empty: no updates). A
// test program links a definition of its own with a test key.
const char* buildUpdatePublicKey();

}  // namespace veltrane
