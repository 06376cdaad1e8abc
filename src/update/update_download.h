#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

typedef struct _GCancellable GCancellable;

namespace veltrane {

// Downloads `url` into `file` in slices, on the calling thread (the
// updater's queue), refusing more than `length` bytes and reporting fewer as
// an early end. Returns what went wrong, or nothing. `cancel` stops it.
std::optional<std::string> downloadUpdate(const std::string& url, const std::filesystem::path& file,
                                          std::uint64_t length, GCancellable* cancel);

}  // namespace veltrane
