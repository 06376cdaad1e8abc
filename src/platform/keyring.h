#pragma once

#include <optional>
#include <string>

#include "runtime/task.h"

namespace veltrane::platform {

// Generic passwords in the user's keyring, found by service and account.
// Every call is a task of the main loop that never blocks it: the keyring
// service may take any time to answer (a prompt, a slow bus), and a cancelled
// task stops waiting and abandons the call.
class Keyring {
 public:
  struct Query {
    std::string service;
    std::string account;
    bool operator==(const Query&) const = default;
  };

  virtual ~Keyring() = default;

  // The stored bytes, or nothing: no such item, a locked keyring, no
  // keyring service. The reasons are not told apart.
  virtual Task<std::optional<std::string>> read(Query query) = 0;
  // Stores `secret` in place of the query's item in one step: when storing
  // fails, the item that was there stays as it was.
  virtual Task<bool> replace(Query query, std::string secret) = 0;
  // Deletes the query's item; true when none is left.
  virtual Task<bool> remove(Query query) = 0;
};

}  // namespace veltrane::platform
