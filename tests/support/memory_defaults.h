/*
 * Stands in for the platform defaults in tests. Strings live in a map by key, and every setString
 * also appends its value to `written`, so a test can check what was saved and in what order.
 * Booleans are never stored.
 */
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/defaults.h"

namespace veltrane::testing {

// Defaults kept in memory: the strings by key, and every string written, in order.
class MemoryDefaults final : public platform::Defaults {
 public:
  std::map<std::string, std::string> values;
  std::vector<std::string> written;

  std::optional<std::string> string(const std::string& key) const override {
    auto it = values.find(key);
    return it == values.end() ? std::nullopt : std::optional(it->second);
  }
  void setString(const std::string& key, const std::string& value) override {
    values[key] = value;
    written.push_back(value);
  }
  std::optional<bool> boolean(const std::string&) const override { return std::nullopt; }
  void setBool(const std::string&, bool) override {}
  // Removing a key leaves `written` as it was.
  void remove(const std::string& key) override { values.erase(key); }
};

}  // namespace veltrane::testing
