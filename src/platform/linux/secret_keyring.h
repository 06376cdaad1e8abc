#pragma once

#include "platform/keyring.h"

namespace veltrane::platform::linux_gtk {

// The keyring over the Secret Service (libsecret): one item per query with
// the attributes "service" and "account", stored in the default collection.
class SecretKeyring final : public Keyring {
 public:
  std::optional<std::string> read(const Query& query) override;
  bool replace(const Query& query, std::string_view secret) override;
  bool remove(const Query& query) override;
};

}  // namespace veltrane::platform::linux_gtk
