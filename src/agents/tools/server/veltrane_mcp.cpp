/*
 * Calls one tool on the Veltrane server's MCP endpoint as a JSON-RPC tools/call and reads the
 * tool's JSON object out of the answer, and also keeps the agents' tokens in the keyring. call
 * builds and sends the request through HttpClient, then hands the response to resultOf. resultOf
 * maps HTTP statuses, JSON-RPC errors and tool errors to Failure kinds, and it accepts both a
 * plain JSON body and an event stream. onlyReads decides whether the request may be resent on a
 * kept-alive connection. Each token is found by a keyring query built from its token item and
 * agent kind.
 */
#include "agents/tools/server/veltrane_mcp.h"

#include <glib.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "runtime/http_client.h"
#include "runtime/log.h"

namespace veltrane::VeltraneMCP {

using nlohmann::json;

// A tool failure shows the server's own message; the other kinds have fixed texts.
const char* Failure::what() const noexcept {
  switch (kind) {
    case Kind::tool:
      return message.c_str();
    case Kind::refused:
      return "the server did not accept the token";
    case Kind::unreachable:
      break;
  }
  return "no usable answer from the server";
}

namespace {

// Far more than a page of the inbox or a hundred messages of a channel.
constexpr size_t kAnswerLimit = 8u << 20;
// Bodies under 64 KiB are parsed on the calling loop; larger ones, up to the 8 MiB limit, are
// parsed in the background.
constexpr size_t kParseOnMainBelow = 64u << 10;

std::string endpoint(const Url& site) {
  std::string base = site.text;
  // A site text with or without a trailing slash gives the same endpoint.
  if (base.empty() || base.back() != '/') base += '/';
  return base + "mcp";
}

// The JSON-RPC answer in an event-stream body: the data of the last event
// that is one (a server may send notifications before it).
json answerInEvents(const std::string& body) {
  json answer;
  std::string data;
  auto endEvent = [&] {
    // An event with no data lines, such as a comment-only block, is ignored.
    if (data.empty()) return;
    json event = json::parse(data, nullptr, false);
    // Only objects with a result or an error count. Each later one replaces the one before, so
    // notifications are skipped and the last answer wins.
    if (event.is_object() && (event.contains("result") || event.contains("error"))) answer = std::move(event);
    data.clear();
  };
  size_t at = 0;
  // Using <= lets the loop see the piece after the last newline. When the body ends in a newline,
  // that piece is empty and closes the event.
  while (at <= body.size()) {
    size_t end = body.find('\n', at);
    if (end == std::string::npos) end = body.size();
    std::string_view line(body.data() + at, end - at);
    // CRLF line endings are accepted by dropping the carriage return.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) {
      endEvent();
    } else if (line.starts_with("data:")) {
      line.remove_prefix(5);
      // One space after the colon is dropped, and the data lines of one event are joined with
      // newlines.
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!data.empty()) data += '\n';
      data.append(line);
    }
    at = end + 1;
  }
  // Closes an event left open by a body that does not end with a blank line.
  endEvent();
  return answer;
}

// The structured result of a reply body, or the failure it stands for.
json resultOf(const HttpResponse& response) {
  // 401 and 403 mean the token was refused. Any other status but 200 counts as unreachable, with
  // the status as its reason.
  if (response.status == 401 || response.status == 403) throw Failure::refused();
  if (response.status != 200) throw Failure::unreachable("HTTP status " + std::to_string(response.status));
  std::string type = response.headers.get("Content-Type").value_or("");
  bool events = type.find("text/event-stream") != std::string::npos;
  json body = events ? answerInEvents(response.body) : json::parse(response.body, nullptr, false);
  if (body.is_discarded() || !body.is_object())
    throw Failure::unreachable(events ? "no JSON-RPC answer among the events" : "the answer is not a JSON object");

  // A JSON-RPC error object becomes a tool failure carrying its message, or a fixed text when it
  // has none.
  if (auto error = body.find("error"); error != body.end() && error->is_object()) {
    auto message = error->find("message");
    throw Failure::tool(message != error->end() && message->is_string() ? message->get<std::string>()
                                                                        : "Veltrane refused the call.");
  }
  auto result = body.find("result");
  if (result == body.end() || !result->is_object()) throw Failure::unreachable("the answer has no result object");

  std::string text;
  // The tool's text is the first content item's text when it is a string; otherwise it stays
  // empty.
  if (auto content = result->find("content"); content != result->end() && content->is_array() &&
                                              !content->empty() && content->front().is_object()) {
    auto first = content->front().find("text");
    if (first != content->front().end() && first->is_string()) text = first->get<std::string>();
  }
  // An isError of true becomes a tool failure carrying that text, even when it is empty.
  if (auto isError = result->find("isError"); isError != result->end() && isError->is_boolean() &&
                                              isError->get<bool>())
    throw Failure::tool(text);
  // structuredContent is preferred; otherwise the text must itself parse as a JSON object.
  if (auto structured = result->find("structuredContent");
      structured != result->end() && structured->is_object())
    return *structured;
  json parsed = json::parse(text, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_object())
    throw Failure::unreachable("the result has neither structured content nor a JSON object as text");
  return parsed;
}

// Calls that only read: sent again should a kept-alive connection close
// under them, so they may use one.
bool onlyReads(const std::string& name, const json& arguments) {
  // veltrane_me counts as reading whatever its arguments are.
  if (name == "veltrane_me") return true;
  auto operation = arguments.is_object() ? arguments.find("operation") : arguments.end();
  if (!arguments.is_object() || operation == arguments.end() || !operation->is_string()) return false;
  const auto& op = operation->get_ref<const std::string&>();
  if (name == "veltrane_inbox") return op == "list";
  if (name == "veltrane_ticket") return op == "get";
  if (name == "veltrane_channel") {
    auto markRead = arguments.find("markRead");
    // markRead counts as true unless it is present and false, so a channel read only counts as
    // reading when markRead is explicitly false.
    bool marks = markRead == arguments.end() || !markRead->is_boolean() || markRead->get<bool>();
    return op == "list" || op == "workers" || (op == "read" && !marks);
  }
  return false;
}

}  // namespace

Task<json> call(HttpClient& http, Url site, std::string name, json arguments, std::string token) {
  // Decided here, before the arguments are moved into the envelope.
  bool mayRepeat = onlyReads(name, arguments);
  // The name is copied for the log line, because the original is moved into the envelope.
  std::string tool = name;
  json envelope = {
      {"jsonrpc", "2.0"},
      {"id", 1},
      {"method", "tools/call"},
      {"params", {{"name", std::move(name)}, {"arguments", std::move(arguments)}}},
  };
  HttpRequest request;
  request.mayRepeat = mayRepeat;
  request.method = "POST";
  request.url = endpoint(site);
  request.timeoutSeconds = 60;
  request.contentType = "application/json";
  request.headers.add("Accept", "application/json, text/event-stream");
  request.headers.add("Authorization", "Bearer " + token);
  request.body = envelope.dump();  // throws before anything is sent

  request.maxBodyBytes = kAnswerLimit;

  HttpResponse response;
  std::optional<Failure> failure;
  try {
    // Only HttpError is turned into a Failure here; any other exception from send propagates
    // unchanged.
    response = co_await http.send(std::move(request));
  } catch (const HttpError& e) {
    failure = Failure::unreachable(e.what());
  }
  try {
    // A stored failure is rethrown inside the try so that the single handler below logs it.
    if (failure) throw *failure;
    if (response.body.size() < kParseOnMainBelow) co_return resultOf(response);
    // A long answer would hold the main loop while it is parsed.
    auto parsing = inBackground([response = std::move(response)] { return resultOf(response); });
    // The response is moved into the background job, which parses it there.
    co_return co_await parsing;
  } catch (const Failure& f) {
    // The callers see only "unreachable" and try again on their own clock;
    // the reason is kept here, once.
    if (f.kind == Failure::Kind::unreachable)
      log::error("Veltrane could not call the tool " + tool + " of the server: " + f.reason);
    throw;
  }
}

platform::Keyring::Query tokenQuery(AgentKind kind, TokenItem item) {
  // Each agent kind has one listener token and one sessions token. They are told apart by the
  // service name and keyed by the kind's text.
  return {item == TokenItem::listener ? "ai.veltrane.app.agent-listener" : "ai.veltrane.app.agent-sessions",
          std::string(toString(kind))};
}

Task<std::optional<std::string>> readToken(platform::Keyring* keyring, AgentKind kind, TokenItem item) {
  // With no keyring, reads give none, and saves and deletes report false.
  if (!keyring) co_return std::nullopt;
  auto bytes = co_await keyring->read(tokenQuery(kind, item));
  // A stored value that is not valid UTF-8 is treated as absent.
  if (!bytes || !g_utf8_validate(bytes->data(), static_cast<gssize>(bytes->size()), nullptr)) co_return std::nullopt;
  co_return bytes;
}

Task<bool> saveToken(platform::Keyring* keyring, std::string token, AgentKind kind, TokenItem item) {
  if (!keyring) co_return false;
  co_return co_await keyring->replace(tokenQuery(kind, item), std::move(token));
}

Task<bool> deleteToken(platform::Keyring* keyring, AgentKind kind, TokenItem item) {
  if (!keyring) co_return false;
  co_return co_await keyring->remove(tokenQuery(kind, item));
}

}  // namespace veltrane::VeltraneMCP
