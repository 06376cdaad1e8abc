#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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

// The items of an RSS update feed; an item that does not parse is left out
// and its reason logged. Throws std::runtime_error when the feed itself is
// not such a document.
std::vector<AppcastItem> parseAppcast(const std::string& xml);

// The item with the highest version, if any.
std::optional<AppcastItem> newestItem(const std::vector<AppcastItem>& items);

}  // namespace veltrane
