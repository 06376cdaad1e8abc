/*
 * Scripts a model server for agent tests. Each handler counts the requests it gets and works out
 * how far the current turn has gone from the tool outputs or tool results the request carries. It
 * then answers with the next scripted call or, once the calls run out, with the closing reply.
 * Responses-style answers are always a four-event stream built by modelAnswer; Messages-style
 * answers are plain JSON or a six-event stream, as the request's `stream` field asks. Counters
 * live in shared atomics captured by value, so every copy of a handler keeps one state across
 * requests.
 */
#include "support/model_stand_in.h"

#include <atomic>

namespace veltrane::testing {

using nlohmann::json;

namespace {

// Frames one server-sent event: the `type` field inside the data repeats the event name, and the
// blank line ends the event. E.g. event("message_stop", {}) gives "event: message_stop\ndata:
// {"type":"message_stop"}\n\n".
std::string event(const std::string& type, json data) {
  data["type"] = type;
  return "event: " + type + "\ndata: " + data.dump() + "\n\n";
}

// How many tool outputs a Responses request carries.
size_t toolOutputs(const json& request) {
  size_t count = 0;
  auto input = request.find("input");
  if (input == request.end() || !input->is_array()) return 0;
  // Counts across the whole input, every turn included; items that are not objects or have no type
  // are skipped, not errors.
  for (const auto& item : *input)
    if (item.is_object() && item.value("type", "") == "function_call_output") ++count;
  return count;
}

// How many tool results the messages of a Messages request carry.
size_t toolResults(const json& request) {
  size_t count = 0;
  auto messages = request.find("messages");
  if (messages == request.end() || !messages->is_array()) return 0;
  for (const auto& message : *messages) {
    if (!message.is_object()) continue;
    auto content = message.find("content");
    // Only array contents can hold tool_result blocks; a plain string content is passed over.
    if (content == message.end() || !content->is_array()) continue;
    for (const auto& block : *content)
      if (block.is_object() && block.value("type", "") == "tool_result") ++count;
  }
  return count;
}

// The turn's own requests offer the agent's tools; its small asks on the
// side (a title, say) offer none. (The tool server's tools may be offered
// only through a search tool, so their names need not be in the list.)
bool offersTools(const json& request) {
  auto tools = request.find("tools");
  return tools != request.end() && tools->is_array() && !tools->empty();
}

// The whole prebuilt body goes out in a single write.
TestResponse eventStream(std::string text) {
  TestResponse response;
  response.headers.emplace_back("Content-Type", "text/event-stream");
  response.stream = [text = std::move(text)](ChunkWriter& writer) { writer.write(text); };
  return response;
}

}  // namespace

ModelCall codexCommand(const std::string& command) {
  // The last field is false: this is the agent's own tool, so it keeps its bare name and gets no
  // namespace.
  return {"exec_command", {{"cmd", command}, {"login", false}}, false};
}

std::string claudeToolName(const ModelCall& call) {
  // E.g. a site tool "veltrane_inbox" becomes "mcp__veltrane__veltrane_inbox"; an agent tool keeps
  // its name unchanged.
  return call.veltrane ? "mcp__veltrane__" + call.tool : call.tool;
}

namespace {

// How many tool outputs a Responses request carries after its last
// message of the person (the turn's own steps so far).
size_t turnToolOutputs(const json& request) {
  auto input = request.find("input");
  if (input == request.end() || !input->is_array()) return 0;
  size_t count = 0;
  for (const auto& item : *input) {
    if (!item.is_object()) continue;
    // A user message resets the count, so only outputs after the person's last message count. E.g.
    // input [user, output, output, user, output] gives 1.
    if (item.value("type", "") == "message" && item.value("role", "") == "user") count = 0;
    if (item.value("type", "") == "function_call_output") ++count;
  }
  return count;
}

// Declared ahead because the serve functions below call it before its definition.
TestResponse modelAnswer(int n, const std::vector<ModelCall>& calls, size_t step, const std::string& reply);

}  // namespace

void serveModelCalls(TestServer& server, std::vector<ModelCall> calls, const std::string& reply,
                     std::function<void()> holdFirst) {
  // Shared, so every copy of the handler counts into the same number; the count gives each answer
  // its ids.
  auto counter = std::make_shared<std::atomic<int>>(0);
  server.on("POST", "/v1/responses", [=](const TestRequest& request) {
    // Parsing does not throw: a body that is not JSON comes back discarded and is answered as step
    // 0.
    json body = json::parse(request.body, nullptr, false);
    int n = ++*counter;
    // Runs inside the handler, so the first answer waits until holdFirst returns.
    if (n == 1 && holdFirst) holdFirst();
    return modelAnswer(n, calls, body.is_object() ? toolOutputs(body) : 0, reply);
  });
}

void serveModelTurns(TestServer& server, std::vector<std::vector<ModelCall>> turns, const std::string& reply) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  // Counts the turns begun; the turn in progress is the one at index turn - 1.
  auto turn = std::make_shared<std::atomic<size_t>>(0);
  server.on("POST", "/v1/responses", [=](const TestRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    int n = ++*counter;
    size_t step = body.is_object() ? turnToolOutputs(body) : 0;
    // A request with no outputs since the last user message starts the next turn, and one with
    // outputs continues the current one. E.g. the first request has step 0, gets index 0 and moves
    // turn to 1; its follow-up with one output has step 1 and also gets index 0.
    size_t index = step == 0 ? (*turn)++ : *turn - 1;
    static const std::vector<ModelCall> none;
    // Past the last scripted turn, the empty list makes modelAnswer send the reply at once.
    return modelAnswer(n, index < turns.size() ? turns[index] : none, step, reply);
  });
}

namespace {

TestResponse modelAnswer(int n, const std::vector<ModelCall>& calls, size_t step, const std::string& reply) {
  // The request number n keeps the response, item and call ids distinct across requests.
  std::string id = "resp_" + std::to_string(n);
  json item;
  // A step at or past the number of calls gives the turn's final text message; otherwise the call
  // at that step is sent.
  if (step >= calls.size()) {
    item = {{"type", "message"},
            {"id", "msg_" + std::to_string(n)},
            {"role", "assistant"},
            {"status", "completed"},
            {"content", json::array({{{"type", "output_text"}, {"text", reply}, {"annotations", json::array()}}})}};
  } else {
    const ModelCall& call = calls[step];
    item = {{"type", "function_call"},
            {"id", "fc_" + std::to_string(n)},
            {"call_id", "call_" + std::to_string(n)},
            {"name", call.tool},
            {"arguments", call.arguments.dump()},
            {"status", "completed"}};
    // Only site tools get the namespace; the agent's own tools have none.
    if (call.veltrane) item["namespace"] = "mcp__veltrane";
  }
  json usage = {{"input_tokens", 10},
                {"input_tokens_details", {{"cached_tokens", 0}}},
                {"output_tokens", 5},
                {"output_tokens_details", {{"reasoning_tokens", 0}}},
                {"total_tokens", 15}};
  // The added and done events carry the same item at index 0, so the item arrives whole, not as
  // deltas; the completed event carries fixed token usage.
  return eventStream(event("response.created", {{"response", {{"id", id}}}}) +
                     event("response.output_item.added", {{"output_index", 0}, {"item", item}}) +
                     event("response.output_item.done", {{"output_index", 0}, {"item", item}}) +
                     event("response.completed", {{"response", {{"id", id}, {"usage", usage}}}}));
}

}  // namespace

void serveModel(TestServer& server, const std::string& tool, const json& arguments, const std::string& reply,
                std::function<void()> holdFirst) {
  // Braced with tool and arguments only, so the call keeps the default that marks it a site tool.
  serveModelCalls(server, {ModelCall{tool, arguments}}, reply, std::move(holdFirst));
}

std::string modelProviderConfig(const TestServer& server) {
  // The provider needs no auth, so the agent reaches the test server without a key; the base URL
  // ends in /v1 to meet the handler's /v1/responses.
  return "model = \"stub-model\"\n"
         "model_provider = \"stub\"\n"
         "\n"
         "[model_providers.stub]\n"
         "name = \"stub\"\n"
         "base_url = \"" + server.url() + "/v1\"\n"
         "wire_api = \"responses\"\n"
         "requires_openai_auth = false\n";
}

void serveMessagesModel(TestServer& server, std::vector<ModelCall> calls, const std::string& reply,
                        std::function<void()> holdTurn, size_t holdAt) {
  auto counter = std::make_shared<std::atomic<int>>(0);
  // Counts the turn's steps seen so far, for holdAt; side requests that offer no tools do not
  // count.
  auto turnSteps = std::make_shared<std::atomic<size_t>>(0);
  server.on("POST", "/v1/messages", [=](const TestRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    // Unlike the Responses handler, a body that is not JSON is refused with 400 before the counter
    // moves.
    if (!body.is_object()) return TestResponse::json(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"not JSON"}})");
    int n = ++*counter;
    std::string model = body.value("model", "stand-in");
    bool turn = offersTools(body);
    // The post-increment compares the count from before this request, so holdAt 0 holds the first
    // step.
    if (turn && (*turnSteps)++ == holdAt && holdTurn) holdTurn();
    // A side request gets step calls.size(), which always falls to the reply branch.
    size_t step = turn ? toolResults(body) : calls.size();
    json block;
    std::string stop;
    if (step < calls.size()) {
      block = {{"type", "tool_use"},
               {"id", "toolu_" + std::to_string(n)},
               {"name", claudeToolName(calls[step])},
               {"input", calls[step].arguments}};
      stop = "tool_use";
    } else {
      block = {{"type", "text"}, {"text", reply}};
      stop = "end_turn";
    }
    json usage = {{"input_tokens", 10}, {"output_tokens", 5}};
    std::string id = "msg_" + std::to_string(n);
    // Not streamed: a single message that holds the block and the stop reason.
    if (!body.value("stream", false)) {
      json message = {{"id", id},           {"type", "message"},         {"role", "assistant"},
                      {"model", model},     {"content", json::array({block})}, {"stop_reason", stop},
                      {"stop_sequence", nullptr}, {"usage", usage}};
      return TestResponse::json(200, message.dump());
    }
    // Streamed: the block starts empty and its content comes as one delta.
    json start = block, delta;
    // The start event carries an empty text or an empty input object; the delta then supplies the
    // reply text, or the arguments as one serialized JSON string.
    if (block["type"] == "text") {
      start["text"] = "";
      delta = {{"type", "text_delta"}, {"text", reply}};
    } else {
      start["input"] = json::object();
      delta = {{"type", "input_json_delta"}, {"partial_json", block["input"].dump()}};
    }
    // Stream order: the message start with empty content; the block's start, delta and stop at
    // index 0; the stop reason with the output usage; then the message stop.
    return eventStream(
        event("message_start", {{"message",
                                 {{"id", id},
                                  {"type", "message"},
                                  {"role", "assistant"},
                                  {"model", model},
                                  {"content", json::array()},
                                  {"stop_reason", nullptr},
                                  {"stop_sequence", nullptr},
                                  {"usage", {{"input_tokens", 10}, {"output_tokens", 1}}}}}}) +
        event("content_block_start", {{"index", 0}, {"content_block", start}}) +
        event("content_block_delta", {{"index", 0}, {"delta", delta}}) +
        event("content_block_stop", {{"index", 0}}) +
        event("message_delta", {{"delta", {{"stop_reason", stop}, {"stop_sequence", nullptr}}},
                                {"usage", {{"output_tokens", 5}}}}) +
        event("message_stop", json::object()));
  });
}

}  // namespace veltrane::testing
