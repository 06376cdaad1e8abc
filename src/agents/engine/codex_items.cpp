#include "agents/engine/codex_items.h"

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

namespace veltrane {

using nlohmann::json;

namespace {

std::string textOr(const json& object, const char* key, std::string fallback) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : fallback;
}

json objectOr(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_object() ? *found : json::object();
}

std::vector<std::string> changedPaths(const json& item) {
  std::vector<std::string> paths;
  auto changes = item.find("changes");
  if (changes == item.end()) return paths;
  if (changes->is_array()) {
    for (const auto& change : *changes)
      if (change.is_object()) {
        auto path = change.find("path");
        if (path != change.end() && path->is_string()) paths.push_back(path->get<std::string>());
      }
  } else if (changes->is_object()) {
    for (auto& [key, value] : changes->items()) paths.push_back(key);
    std::sort(paths.begin(), paths.end());
  }
  return paths;
}

}  // namespace

std::optional<std::pair<std::string, json>> codexToolCall(const json& item) {
  if (!item.is_object()) return std::nullopt;
  auto typeMember = item.find("type");
  if (typeMember == item.end() || !typeMember->is_string()) return std::nullopt;
  const std::string& type = typeMember->get_ref<const std::string&>();
  if (type == "commandExecution") {
    std::string command;
    auto found = item.find("command");
    if (found != item.end() && found->is_string()) {
      command = found->get<std::string>();
    } else if (found != item.end() && found->is_array() && !found->empty() && found->back().is_string()) {
      command = found->back().get<std::string>();
    }
    return std::pair{std::string("exec"), json{{"command", command}}};
  }
  if (type == "mcpToolCall") {
    std::string tool = textOr(item, "tool", "tool");
    auto server = item.find("server");
    std::string name;
    if (server != item.end() && server->is_string() && *server == "veltrane")
      name = tool;
    else
      name = (server != item.end() && server->is_string() ? server->get<std::string>() : std::string()) + "." + tool;
    return std::pair{name, objectOr(item, "arguments")};
  }
  if (type == "fileChange") {
    auto paths = changedPaths(item);
    return std::pair{std::string("edit"),
                     json{{"path", paths.empty() ? std::string() : paths.front()}, {"files", paths.size()}}};
  }
  if (type == "webSearch") return std::pair{std::string("web_search"), json{{"query", textOr(item, "query", "")}}};
  if (type == "dynamicToolCall") return std::pair{textOr(item, "tool", "tool"), objectOr(item, "arguments")};
  return std::nullopt;
}

}  // namespace veltrane
