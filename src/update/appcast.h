#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/url.h"

namespace veltrane {

// One release in the update feed.
struct AppcastItem {
  std::string version;  // the build number, digits only
  std::string shortVersion;
  std::string url;
  std::uint64_t length = 0;
  std::string edSignature;  // base64 of the archive's Ed25519 signature
};

inline constexpr const char* kAppcastNamespace = "https://veltrane.app/xml/update";

// The most a feed may hold: a few items of a few hundred bytes each.
inline constexpr std::size_t kAppcastMaxBytes = 256 * 1024;

// The items of an RSS update feed in UTF-8; an item that does not parse, or
// whose archive is not on the origin `downloadsFrom` (the site's), is left
// out and its reason logged. Throws std::runtime_error when the feed itself
// is not such a document, is longer than kAppcastMaxBytes, or declares a
// document type (and with it entities, which could expand to any size).
std::vector<AppcastItem> parseAppcast(const std::string& xml, const Url& downloadsFrom);

// The item with the highest version, if any.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items);

}  // namespace veltrane
