#include "support/model_stand_in.h"

#include <atomic>

namespace veltrane::testing {

using nlohmann::json;

namespace {

std::string event(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

bool carriesToolOutput(const json& request) {
  auto input = request.find("input");
  if (input == request.end() || !input->is_array()) return false;
  for (const auto& item : *input)
    if (item.is_object() && item.value("type", "") == "function_call_output") return true;
  return false;
}

}  // namespace

void serveModel(TestServer& server, const std::string& tool, const json& arguments, const std::string& reply,
                std::function<void()> holdFirst) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  server.on("POST", "/v1/responses", [=](const TestRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    int n = ++*counter;
    if (n == 1 && holdFirst) holdFirst();
    std::string id = "resp_" + std::to_string(n);
    json item;
    if (body.is_object() && carriesToolOutput(body)) {
      item = {{"type", "message"},
              {"id", "msg_" + std::to_string(n)},
              {"role", "assistant"},
              {"status", "completed"},
              {"content", json::array({{{"type", "output_text"}, {"text", reply}, {"annotations", json::array()}}})}};
    } else {
      item = {{"type", "function_call"},
              {"id", "fc_" + std::to_string(n)},
              {"call_id", "call_" + std::to_string(n)},
              {"namespace", "mcp__veltrane"},
              {"name", tool},
              {"arguments", arguments.dump()},
              {"status", "completed"}};
    }
    json usage = {{"input_tokens", 10},
                  {"input_tokens_details", {{"cached_tokens", 0}}},
                  {"output_tokens", 5},
                  {"output_tokens_details", {{"reasoning_tokens", 0}}},
                  {"total_tokens", 15}};
    std::string text = event("response.created", {{"response", {{"id", id}}}}) +
                       event("response.output_item.added", {{"output_index", 0}, {"item", item}}) +
                       event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
                       event("response.completed", {{"response", {{"id", id}, {"usage", usage}}}});
    TestResponse response;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    response.stream = [text](ChunkWriter& writer) { writer.write(text); };
    return response;
  });
}

std::string modelProviderConfig(const TestServer& server) {
  return "model = \"stub-model\"\n"
         "model_provider = \"stub\"\n"
         "\n"
         "[model_providers.stub]\n"
         "name = \"stub\"\n"
         "base_url = \"" + server.url() + "/v1\"\n"
         "wire_api = \"responses\"\n"
         "requires_openai_auth = false\n";
}

}  // namespace veltrane::testing
