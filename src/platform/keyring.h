#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace veltrane::platform {

// Generic passwords in the user's keyring, found by service and account.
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
  virtual std::optional<std::string> read(const Query& query) = 0;
  // Stores `secret` in place of the query's item in one step: when storing
  // fails, the item that was there stays as it was.
  virtual bool replace(const Query& query, std::string_view secret) = 0;
  // Deletes the query's item; true when none is left.
  virtual bool remove(const Query& query) = 0;
};

}  // namespace veltrane::platform
