#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace veltrane::platform {

// What a script evaluated in a web view's page gave; apart from web_view.h,
// which only names it, so that its includers need not compile the whole
// JSON library.
struct ScriptResult {
  bool ok = false;
  nlohmann::json value;  // the script's result when ok (null for undefined)
  std::string error;
};

}  // namespace veltrane::platform
