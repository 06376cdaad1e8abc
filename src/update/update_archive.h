#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace veltrane {

// Checks of a downloaded update and its unpacking. They block, so they run
// on the updater's queue; each fails with what is wrong.

// The 32-byte Ed25519 public key from its base64 text; none when it is not one.
std::optional<std::vector<unsigned char>> decodeUpdateKey(const std::string& base64);

// The file is exactly `length` bytes and `signature` (base64) is `key`'s
// Ed25519 signature of its bytes.
Result<> verifyUpdateArchive(const std::filesystem::path& file, std::uint64_t length, const std::string& signature,
                             const std::vector<unsigned char>& key);

// Unpacks an xz-compressed tar archive into `folder` (which must exist and
// be empty). Refused, leaving only what `folder` holds: an entry outside the
// one top-level folder `top`, an absolute path, a ".." part, a device file,
// FIFO or socket, and a link that leads out of `top`.
Result<> unpackUpdateArchive(const std::filesystem::path& archive, const std::filesystem::path& folder,
                             const std::string& top);

}  // namespace veltrane
