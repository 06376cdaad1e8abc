#pragma once

#include <string>

#include <nlohmann/json_fwd.hpp>

#include "runtime/task.h"

namespace veltrane {

// Calls one tool of the server's tool endpoint as a worker. The server tool
// client adapts to this; the activity reporting only asks "veltrane_me".
class ServerToolCaller {
 public:
  virtual ~ServerToolCaller() = default;
  // The tool's structured JSON result; throws on any failure.
  virtual Task<nlohmann::json> call(std::string tool, nlohmann::json arguments, std::string token) = 0;
};

}  // namespace veltrane
