#pragma once

#include "platform/keyring.h"

namespace veltrane::platform::linux_gtk {

// The keyring over the Secret Service (libsecret's asynchronous calls): one
// item per query with the attributes "service" and "account", stored in the
// default collection. Main thread only: the calls' replies arrive on the
// main loop.
class SecretKeyring final : public Keyring {
 public:
  Task<std::optional<std::string>> read(Query query) override;
  Task<bool> replace(Query query, std::string secret) override;
  Task<bool> remove(Query query) override;
};

}  // namespace veltrane::platform::linux_gtk
