#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "runtime/result.h"

namespace veltrane {

// The steps of installing an update into an application folder. All block:
// they run on the updater's queue.

// A new, empty folder beside `appFolder` to unpack into:
// ".<name>-update-<8 characters>", on the same file system, so the swap is
// one rename.
std::optional<std::filesystem::path> makeStagingFolder(const std::filesystem::path& appFolder);

// What is left beside `appFolder` of earlier updates (an old copy kept
// until the new one started, unpacking cut short) is removed.
void removeUpdateLeftovers(const std::filesystem::path& appFolder);

// The unpacked copy at `staged` is an application folder of ours holding
// `version`, and its program runs (with "--check-updater", within `limit`).
Result<> checkStagedCopy(const std::filesystem::path& staged, const std::string& version,
                         std::chrono::milliseconds limit);

// Swaps `staged` and `appFolder` in one step: afterwards `appFolder` holds
// the new copy and `staged` the old one. Flushes the new copy first.
Result<> swapInStagedCopy(const std::filesystem::path& appFolder, const std::filesystem::path& staged);

}  // namespace veltrane
