#pragma once

#include <optional>
#include <string>

namespace veltrane::platform {

// The user's defaults database: small values kept across launches.
class Defaults {
 public:
  virtual ~Defaults() = default;
  virtual std::optional<std::string> string(const std::string& key) const = 0;
  virtual void setString(const std::string& key, const std::string& value) = 0;
  virtual std::optional<bool> boolean(const std::string& key) const = 0;
  virtual void setBool(const std::string& key, bool value) = 0;
  virtual void remove(const std::string& key) = 0;
};

}  // namespace veltrane::platform
