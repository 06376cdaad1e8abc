/*
 * Stands in for the site in tests of the page bridge and of the agent's tools: fixed pages with
 * script hooks, catch-all API answers, a JSON-RPC tool endpoint and an inbox event stream.
 * ScriptedSite keeps all scripted state in one Shared block behind a mutex. The server's handlers
 * hold that block by shared pointer, and test calls change it under the same lock. A condition
 * variable wakes open streams and waiters whenever events, inbox items or tool calls are added,
 * and the destructor waits for the streams to finish.
 */
#include "support/site_stand_in.h"

namespace veltrane::testing {
namespace {

// Posting to the bridge the way the site does, with the outcome as data.
constexpr const char* kPostHelper = R"JS(
async function __postOutcome(post) {
  try { return { result: await post() }; }
  catch (e) { return { error: String((e && e.message) || e) }; }
}
)JS";

// Hooks on the page: __received collects bridge messages, __frameResults collects what a framed
// page reports, __post sends through the message handler and returns its outcome as data, and
// __addFrame loads another page in an iframe.
std::string page() {
  return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"><title>Veltrane stand-in</title></head>
<body><p>Veltrane stand-in</p>
<script>)HTML") + kPostHelper + R"HTML(
// Nothing holds this object: once it is gone, the engine has collected
// what the page made at load and let go.
window.__loadMarker = new WeakRef({});
window.__received = [];
window.addEventListener("veltrane:message", (e) => window.__received.push(e.detail));
window.__frameResults = [];
window.addEventListener("message", (e) => { if (e.data && e.data.frameResult) window.__frameResults.push(e.data.frameResult); });
window.__post = (body) => __postOutcome(() => window.webkit.messageHandlers.veltraneMac.postMessage(body));
window.__addFrame = (src) => { const f = document.createElement("iframe"); f.src = src; document.body.appendChild(f); };
</script></body></html>)HTML";
}

// Loaded in a frame, the page tries three routes to the bridge: its own message handler, the
// parent's bridge object, and an event dispatched on the parent. It posts what each gave, with its
// origin and whether it sees a bridge object, to the parent.
std::string framePage() {
  return std::string(R"HTML(<!doctype html>
<html><head><meta charset="utf-8"></head><body><script>)HTML") + kPostHelper + R"HTML(
(async () => {
  const body = { cmd: "openLink", url: "https://example.invalid/from-frame" };
  const own = await __postOutcome(() => window.webkit.messageHandlers.veltraneMac.postMessage(body));
  let parentOutcome;
  try {
    parentOutcome = await __postOutcome(() => parent.__veltraneMac.post(body));
  } catch (e) {
    parentOutcome = { blocked: String(e && e.name) };
  }
  if (!parentOutcome) parentOutcome = { blocked: "none" };
  let dispatched;
  try {
    parent.dispatchEvent(new CustomEvent("veltrane-bridge:post", { detail: JSON.stringify({ id: 777001, body: JSON.stringify(body) }) }));
    dispatched = true;
  } catch (e) {
    dispatched = String(e && e.name);
  }
  parent.postMessage({ frameResult: { origin: location.origin, bridge: typeof window.__veltraneMac, own: own, parent: parentOutcome, dispatched: dispatched } }, "*");
})();
</script></body></html>)HTML";
}

TestResponse sitePage() {
  TestResponse response = TestResponse::text(200, page(), "text/html; charset=utf-8");
  response.headers.emplace_back("Set-Cookie", std::string("csrf_token=") + kStandInCSRF + "; Path=/");
  response.headers.emplace_back("Set-Cookie", "veltrane_workspace_id=ws-cookie; Path=/");
  return response;
}

}  // namespace

void serveSitePages(TestServer& server) {
  // Echoes the method and path, so a test can see which API request reached the site.
  server.on("*", "/api/*", [](const TestRequest& request) {
    return TestResponse::json(200, "{\"method\":\"" + request.method + "\",\"path\":\"" + request.path + "\"}");
  });
  server.on("GET", "/api/auth/csrf", [](const TestRequest&) {
    TestResponse response = TestResponse::json(200, "{}");
    // Sets the fresh token constant as the cookie, not the one the page sets.
    response.headers.emplace_back("Set-Cookie", std::string("csrf_token=") + kStandInFreshCSRF + "; Path=/");
    return response;
  });
  server.on("GET", "/frame", [](const TestRequest&) { return TestResponse::text(200, framePage(), "text/html"); });
  // The root and every /app path serve the same site page.
  server.on("GET", "/", [](const TestRequest&) { return sitePage(); });
  server.on("GET", "/app/*", [](const TestRequest&) { return sitePage(); });
}

}  // namespace veltrane::testing

namespace veltrane::testing {

using nlohmann::json;

// Holds all scripted state and the record of requests; every field is read and written under
// `mutex`, and `changed` is signalled when events, inbox items, tool calls or stream counts
// change.
struct ScriptedSite::Shared {
  mutable std::mutex mutex;
  std::condition_variable changed;
  // Accepted bearer tokens and the worker each acts as; several tokens may map to one worker.
  std::map<std::string, Worker> tokens;
  std::map<std::string, json> inbox;  // by id: ordered
  // When set, caps any requested inbox page.
  std::optional<size_t> pageSize;
  // When set, every inbox page returns this cursor, the last page included.
  std::optional<std::string> endlessCursor;
  std::map<std::string, json> tickets;
  std::vector<json> conversations;
  std::map<std::string, std::vector<json>> messages;
  // Per tool, the error text and how many more calls fail with it.
  std::map<std::string, std::pair<std::string, int>> toolFailures;
  // Status and remaining count of failures of the whole endpoint.
  std::pair<int, int> endpointFailure{0, 0};
  int streamStatus = 200;
  std::vector<std::pair<std::string, std::string>> events;  // announced so far
  std::optional<json> person;
  std::vector<ToolCall> calls;
  // Counts stream requests accepted; openStreams counts those whose body is being written now.
  size_t streamConnections = 0;
  size_t openStreams = 0;
  bool closing = false;

  static std::string bearer(const TestRequest& request) {
    std::string value = request.header("authorization");
    // Any other scheme yields an empty string.
    return value.starts_with("Bearer ") ? value.substr(7) : std::string();
  }

  static TestResponse rpcResult(const json& id, const json& result) {
    return TestResponse::json(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"result", result}}.dump());
  }
  // A successful tool answer carries the result both as serialized text and as structured content.
  static TestResponse toolResult(const json& id, const json& structured) {
    return rpcResult(id, {{"content", json::array({{{"type", "text"}, {"text", structured.dump()}}})},
                          {"structuredContent", structured}});
  }
  // A failed tool answer is still an RPC result, marked isError, not a JSON-RPC error.
  static TestResponse toolError(const json& id, const std::string& message) {
    return rpcResult(id, {{"content", json::array({{{"type", "text"}, {"text", message}}})}, {"isError", true}});
  }

  static json toolList() {
    json tools = json::array();
    for (const char* name : {"veltrane_me", "veltrane_inbox", "veltrane_ticket", "veltrane_channel"})
      tools.push_back({{"name", name},
                       {"description", std::string("Veltrane tool ") + name},
                       {"inputSchema", {{"type", "object"}, {"properties", json::object()}}}});
    return tools;
  }

  // Called with the lock held.
  json runTool(const std::string& tool, const json& args, const Worker& me) {
    // Throws runtime_error for unknown tools, tickets, conversations and channel operations; mcp
    // turns each of these into a tool error.
    std::string operation = args.value("operation", "");
    if (tool == "veltrane_me")
      return {{"worker", {{"id", me.id}, {"name", me.name}, {"actorId", me.actorId}}}};
    if (tool == "veltrane_inbox") {
      // The limit defaults to 50 and is taken only from unsigned numbers; the page size caps it
      // further. E.g. a limit of 50 with page size 2 gives 2.
      size_t limit = args.contains("limit") && args["limit"].is_number_unsigned() ? args["limit"].get<size_t>() : 50;
      if (pageSize) limit = std::min(limit, *pageSize);
      auto it = inbox.begin();
      // The inbox is keyed by id in order, so a page after a cursor starts at the first id greater
      // than it.
      if (args.contains("after") && args["after"].is_string() && !args["after"].get<std::string>().empty())
        it = inbox.upper_bound(args["after"].get<std::string>());
      json events = json::array();
      for (; it != inbox.end() && events.size() < limit; ++it) events.push_back(it->second);
      json result = {{"events", events}};
      // The page's last id is sent as the cursor only while items remain; an endless cursor is
      // sent on every page.
      if (endlessCursor)
        result["nextCursor"] = *endlessCursor;
      else if (it != inbox.end())
        result["nextCursor"] = events.back()["id"];
      return result;
    }
    if (tool == "veltrane_ticket") {
      auto found = tickets.find(args.value("ticketId", ""));
      if (found == tickets.end()) throw std::runtime_error("No such ticket.");
      return found->second;
    }
    if (tool == "veltrane_channel") {
      if (operation == "list") return {{"conversations", conversations}};
      if (operation == "read") {
        auto found = messages.find(args.value("conversationId", ""));
        if (found == messages.end()) throw std::runtime_error("No such conversation.");
        return {{"messages", found->second}};
      }
      if (operation == "workers") {
        json workers = json::array();
        // Several tokens may share a worker, so each handle is listed only once.
        std::set<std::string> handles;
        for (const auto& [token, worker] : tokens)
          if (handles.insert(worker.handle).second) workers.push_back({{"handle", worker.handle}, {"id", worker.id}});
        return {{"workers", workers}, {"me", {{"handle", me.handle}}}};
      }
    }
    throw std::runtime_error("Unknown tool.");
  }

  TestResponse mcp(const TestRequest& request) {
    json body = json::parse(request.body, nullptr, false);
    // One lock covers the whole request, the scripted failures and the tool's run included.
    std::unique_lock lock(mutex);
    std::string token = bearer(request);
    auto worker = tokens.find(token);
    if (worker == tokens.end()) return TestResponse::json(401, R"({"error":"unauthorized"})");
    // Comes after the token check: each failure spends one from the count. E.g. failEndpoint(503,
    // 2) fails the next two authorized requests.
    if (endpointFailure.second > 0) {
      --endpointFailure.second;
      return TestResponse::json(endpointFailure.first, R"({"error":"failing"})");
    }
    if (!body.is_object()) return TestResponse::json(400, "{}");
    std::string method = body.value("method", "");
    json id = body.contains("id") ? body["id"] : json();
    // A request without an id is a notification, accepted with 202 and no body.
    if (!body.contains("id")) {  // a notification
      TestResponse r;
      r.status = 202;
      return r;
    }
    // Echoes the client's protocol version, falling back to a fixed one.
    if (method == "initialize")
      return rpcResult(id, {{"protocolVersion", body["params"].value("protocolVersion", "2025-06-18")},
                            {"capabilities", {{"tools", json::object()}}},
                            {"serverInfo", {{"name", "veltrane-stand-in"}, {"version", "1"}}}});
    if (method == "tools/list") return rpcResult(id, {{"tools", toolList()}});
    if (method != "tools/call") return TestResponse::json(200, json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", -32601}, {"message", "Unknown method."}}}}.dump());
    std::string tool = body["params"].value("name", "");
    json args = body["params"].value("arguments", json::object());
    // Recorded before scripted failures apply, so failed calls appear in toolCalls too, and
    // waiters are woken.
    calls.push_back({tool, args, token});
    changed.notify_all();
    // Each scripted failure spends one from its count; at zero the tool runs normally.
    if (auto failure = toolFailures.find(tool); failure != toolFailures.end() && failure->second.second > 0) {
      --failure->second.second;
      return toolError(id, failure->second.first);
    }
    try {
      return toolResult(id, runTool(tool, args, worker->second));
    } catch (const std::exception& e) {
      return toolError(id, e.what());
    }
  }

  // Refuses unknown tokens and any scripted status other than 200; otherwise counts the connection
  // and streams what is announced from now on.
  TestResponse stream(const TestRequest& request, const std::shared_ptr<Shared>& self) {
    std::unique_lock lock(mutex);
    if (!tokens.contains(bearer(request))) return TestResponse::json(401, R"({"error":"unauthorized"})");
    if (streamStatus != 200) return TestResponse::json(streamStatus, "{}");
    ++streamConnections;
    TestResponse response;
    response.headers.emplace_back("Content-Type", "text/event-stream");
    // Only events announced after this point are sent; earlier ones are not replayed.
    size_t from = events.size();
    response.stream = [self, from](ChunkWriter& writer) mutable {
      std::unique_lock lock(self->mutex);
      ++self->openStreams;
      self->changed.notify_all();
      // Each stream opens with a ready event.
      std::string pending = "event: ready\ndata: {}\n\n";
      while (!self->closing) {
        for (; from < self->events.size(); ++from)
          pending += "event: " + self->events[from].first + "\ndata: " + self->events[from].second + "\n\n";
        if (!pending.empty()) {
          // The lock is dropped during the write, so a slow client holds up neither the other
          // handlers nor the test.
          lock.unlock();
          bool ok = writer.write(pending);
          lock.lock();
          pending.clear();
          if (!ok) break;
        }
        // Wakes on any change or after 50 ms, to see whether the client left or the site is
        // closing.
        self->changed.wait_for(lock, std::chrono::milliseconds(50));
        lock.unlock();
        // Checked with the lock dropped and with no wait.
        bool left = writer.clientLeft(std::chrono::milliseconds(0));
        lock.lock();
        if (left) break;
      }
      // Decremented on every way out of the loop, so the destructor's wait can end.
      --self->openStreams;
      self->changed.notify_all();
    };
    return response;
  }
};

// Handlers capture the shared state by pointer, not this object, so each keeps that state alive
// for as long as the handler is kept.
ScriptedSite::ScriptedSite(TestServer& server) : shared_(std::make_shared<Shared>()) {
  serveSitePages(server);
  auto shared = shared_;
  server.on("POST", "/mcp", [shared](const TestRequest& r) { return shared->mcp(r); });
  // The stream handler passes its own pointer on to the stream body it returns.
  server.on("GET", "/api/inbox/stream", [shared](const TestRequest& r) { return shared->stream(r, shared); });
  server.on("GET", "/api/conversations/actors", [shared](const TestRequest&) {
    std::lock_guard lock(shared->mutex);
    // Without a person set, answers 401 as a signed-out site would.
    if (!shared->person) return TestResponse::json(401, R"({"error":"Sign in first."})");
    return TestResponse::json(200, json{{"actor", *shared->person}}.dump());
  });
  server.on("GET", "/api/connected-agents", [shared](const TestRequest&) {
    std::lock_guard lock(shared->mutex);
    json workers = json::array();
    std::set<std::string> ids;
    // One entry per worker id, however many tokens that worker has.
    for (const auto& [token, worker] : shared->tokens)
      if (ids.insert(worker.id).second)
        workers.push_back({{"mine", true}, {"provider", "veltrane"}, {"id", worker.id}, {"name", worker.name}});
    return TestResponse::json(200, json{{"workers", workers}, {"workerNames", json::array()}, {"tokens", json::array()}}.dump());
  });
  server.on("POST", "/api/connected-agents", [shared](const TestRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(shared->mutex);
    // A missing workerId or a body that is not JSON gives w-new; the token is numbered from the
    // count of tokens. E.g. with two tokens already accepted, the new one is token-3.
    Worker worker{body.is_object() ? body.value("workerId", "w-new") : "w-new", "New worker", "actor-new", "new-worker"};
    std::string token = "token-" + std::to_string(shared->tokens.size() + 1);
    shared->tokens[token] = worker;
    return TestResponse::json(200, json{{"worker", {{"id", worker.id}, {"name", worker.name}}},
                                        {"token", {{"token", token}, {"id", "tid-" + token}}}}.dump());
  });
  // Deleting a token is acknowledged but leaves the accepted tokens as they are.
  server.on("DELETE", "/api/access-tokens/*", [](const TestRequest&) { return TestResponse::json(200, "{}"); });
  server.on("POST", "/api/notifications/devices", [](const TestRequest&) {
    return TestResponse::json(200, R"({"off":false,"device":{"id":"device-1"}})");
  });
}

// Sets closing, wakes the streams and waits up to 5 s for every stream to finish writing and
// leave.
ScriptedSite::~ScriptedSite() {
  std::unique_lock lock(shared_->mutex);
  shared_->closing = true;
  shared_->changed.notify_all();
  shared_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return shared_->openStreams == 0; });
}

void ScriptedSite::acceptToken(const std::string& token, const Worker& worker) {
  std::lock_guard lock(shared_->mutex);
  shared_->tokens[token] = worker;
}

void ScriptedSite::refuseToken(const std::string& token) {
  std::lock_guard lock(shared_->mutex);
  shared_->tokens.erase(token);
}

void ScriptedSite::addInboxItem(const json& item) {
  std::lock_guard lock(shared_->mutex);
  // Keyed by id, so a second item with the same id replaces the first; the stream announces the id
  // as an inbox event either way.
  shared_->inbox[item.at("id").get<std::string>()] = item;
  shared_->events.emplace_back("inbox", json{{"id", item.at("id")}}.dump());
  shared_->changed.notify_all();
}

void ScriptedSite::setPageSize(size_t size) {
  std::lock_guard lock(shared_->mutex);
  shared_->pageSize = size;
}

void ScriptedSite::setEndlessCursor(std::optional<std::string> cursor) {
  std::lock_guard lock(shared_->mutex);
  shared_->endlessCursor = std::move(cursor);
}

void ScriptedSite::setTicket(const std::string& ticketId, const json& result) {
  std::lock_guard lock(shared_->mutex);
  shared_->tickets[ticketId] = result;
}

void ScriptedSite::addConversation(const std::string& conversationId, const std::string& kind, const std::string& label) {
  std::lock_guard lock(shared_->mutex);
  shared_->conversations.push_back({{"conversationId", conversationId}, {"kind", kind}, {"label", label}});
  // Creates an empty message list, so reading the conversation works before any message is added.
  shared_->messages[conversationId];
}

void ScriptedSite::addMessage(const std::string& conversationId, const json& message) {
  std::lock_guard lock(shared_->mutex);
  shared_->messages[conversationId].push_back(message);
}

void ScriptedSite::failTool(const std::string& tool, const std::string& message, int count) {
  std::lock_guard lock(shared_->mutex);
  // Replaces any earlier scripted failure of that tool.
  shared_->toolFailures[tool] = {message, count};
}

void ScriptedSite::failEndpoint(int status, int count) {
  std::lock_guard lock(shared_->mutex);
  shared_->endpointFailure = {status, count};
}

void ScriptedSite::setStreamStatus(int status) {
  std::lock_guard lock(shared_->mutex);
  shared_->streamStatus = status;
}

// Appended events reach every open stream on its next wake.
void ScriptedSite::announce(const std::string& event, const std::string& data) {
  std::lock_guard lock(shared_->mutex);
  shared_->events.emplace_back(event, data);
  shared_->changed.notify_all();
}

void ScriptedSite::setPerson(std::optional<json> actor) {
  std::lock_guard lock(shared_->mutex);
  shared_->person = std::move(actor);
}

// Copied under the lock, so the caller gets a snapshot.
std::vector<ScriptedSite::ToolCall> ScriptedSite::toolCalls() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->calls;
}

std::vector<ScriptedSite::ToolCall> ScriptedSite::toolCalls(const std::string& tool) const {
  std::lock_guard lock(shared_->mutex);
  std::vector<ToolCall> out;
  for (const auto& call : shared_->calls)
    if (call.tool == tool) out.push_back(call);
  return out;
}

size_t ScriptedSite::streamConnections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->streamConnections;
}

size_t ScriptedSite::openStreams() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->openStreams;
}

// Checks done without the lock held, so a done that calls the site's locking getters does not
// deadlock; it then waits on changes at most 20 ms at a time, so changes made elsewhere are still
// seen.
bool ScriptedSite::waitFor(const std::function<bool()>& done, std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock lock(shared_->mutex);
    shared_->changed.wait_for(lock, std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace veltrane::testing
