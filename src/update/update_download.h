#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>

#include "runtime/result.h"

typedef struct _GCancellable GCancellable;

namespace veltrane {

// Downloads `url` into `file` in slices, on the calling thread (the
// updater's queue), refusing more than `length` bytes and reporting fewer as
// an early end. `cancel` stops it.
Result<> downloadUpdate(const std::string& url, const std::filesystem::path& file, std::uint64_t length,
                        GCancellable* cancel);

// Fetches `url` whole, on the calling thread, refusing an answer of more
// than `limit` bytes as soon as it says so or passes it, and one that takes
// longer than `timeoutSeconds` in all. The body, or what went wrong (`what`
// names the thing fetched in the reason).
Result<std::string> fetchLimitedText(const std::string& url, const std::string& what, std::size_t limit,
                                     double timeoutSeconds, GCancellable* cancel);

}  // namespace veltrane
