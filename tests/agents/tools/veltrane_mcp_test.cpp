#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agents/tools/server/veltrane_mcp.h"
#include "support/captured_log.h"
#include "runtime/http_client.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using nlohmann::json;
using testing::standIn;
using testing::TestResponse;
using Kind = VeltraneMCP::Failure::Kind;

// The outcome of one call: its result, or the failure's kind and text.
struct Outcome {
  std::optional<json> result;
  std::optional<Kind> failure;
  std::string message;
  std::string reason;
  std::string what;
};

// Each test's calls go through one client of its own, as the application's do.
class VeltraneMCPTest : public ::testing::Test {
 protected:
  Outcome callTool(const std::string& name = "veltrane_me", json arguments = json::object()) {
    Outcome out;
    try {
      out.result =
          testing::runTask(VeltraneMCP::call(http, testing::standInSiteURL(), name, std::move(arguments), "tok-123"));
    } catch (const VeltraneMCP::Failure& f) {
      out.failure = f.kind;
      out.message = f.message;
      out.reason = f.reason;
      out.what = f.what();
    }
    return out;
  }

  HttpClient http;
};

void answer(int status, const std::string& body) {
  standIn().on("POST", "/mcp", [=](const testing::TestRequest&) { return TestResponse::json(status, body); });
}

TEST_F(VeltraneMCPTest, TheRequestIsOneJsonRpcToolCallWithTheBearerToken) {
  answer(200, R"({"jsonrpc":"2.0","id":1,"result":{"structuredContent":{"worker":{"id":"w1"}}}})");
  auto out = callTool("veltrane_inbox", json{{"after", "i9"}, {"limit", 20}, {"path", "a/b"}});
  ASSERT_TRUE(out.result) << out.message;
  EXPECT_EQ((*out.result)["worker"]["id"], "w1");

  auto requests = standIn().requestsTo("/mcp");
  ASSERT_EQ(requests.size(), 1u);
  const auto& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.header("authorization"), "Bearer tok-123");
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.header("accept"), "application/json, text/event-stream");
  EXPECT_EQ(r.header("cookie"), "");
  EXPECT_EQ(json::parse(r.body), json::parse(R"({"jsonrpc":"2.0","id":1,"method":"tools/call",
      "params":{"name":"veltrane_inbox","arguments":{"after":"i9","limit":20,"path":"a/b"}}})"));
  EXPECT_NE(r.body.find("a/b"), std::string::npos);  // slashes are not escaped
}

TEST_F(VeltraneMCPTest, RepliesAreClassified) {
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<Kind> failure;  // none: a result
    std::string text;             // the failure's text, or the result's "v"
  } cases[] = {
      {"structured", 200, R"({"result":{"structuredContent":{"v":"s"},"content":[{"text":"{\"v\":\"t\"}"}]}})", {}, "s"},
      {"content text", 200, R"({"result":{"structuredContent":[1],"content":[{"type":"text","text":"{\"v\":\"t\"}"}]}})", {}, "t"},
      {"error string passed over", 200, R"({"error":"x","result":{"content":[{"text":"{\"v\":\"e\"}"}]}})", {}, "e"},
      {"error with message", 200, R"({"error":{"code":-32000,"message":"No such ticket"},"result":{}})", Kind::tool, "No such ticket"},
      {"error without message", 200, R"({"error":{"code":1}})", Kind::tool, "Veltrane refused the call."},
      {"tool error", 200, R"({"result":{"isError":true,"content":[{"text":"Not allowed"},{"text":"x"}]}})", Kind::tool, "Not allowed"},
      {"tool error, no content", 200, R"({"result":{"isError":true}})", Kind::tool, ""},
      {"content is an array", 200, R"({"result":{"content":[{"text":"[1,2]"}]}})", Kind::unreachable, ""},
      {"content is words", 200, R"({"result":{"content":[{"text":"hello"}]}})", Kind::unreachable, ""},
      {"empty result", 200, R"({"result":{}})", Kind::unreachable, ""},
      {"no result", 200, R"({"jsonrpc":"2.0"})", Kind::unreachable, ""},
      {"not json", 200, "event: message\ndata: {}\n\n", Kind::unreachable, ""},
      {"top level array", 200, "[]", Kind::unreachable, ""},
      {"401", 401, R"({"result":{"structuredContent":{}}})", Kind::refused, ""},
      {"403", 403, "", Kind::refused, ""},
      {"201", 201, R"({"result":{"structuredContent":{}}})", Kind::unreachable, ""},
      {"204", 204, "", Kind::unreachable, ""},
      {"404", 404, "", Kind::unreachable, ""},
      {"500", 500, R"({"error":{"message":"boom"}})", Kind::unreachable, ""},
  };
  for (const auto& c : cases) {
    standIn().reset();
    answer(c.status, c.body);
    Outcome out = callTool();
    EXPECT_EQ(out.failure, c.failure) << c.name;
    if (c.failure) {
      EXPECT_EQ(out.message, c.text) << c.name;
    } else if (out.result) {
      EXPECT_EQ((*out.result)["v"], c.text) << c.name;
    }
  }
}

// Streamable HTTP may answer as an event stream: the JSON-RPC answer is
// the data of its last event that is one.
TEST_F(VeltraneMCPTest, EventStreamAnswersAreRead) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<Kind> failure;
    std::string text;
  } cases[] = {
      {"one event", "event: message\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{\"structuredContent\":{\"v\":\"a\"}}}\n\n",
       {}, "a"},
      {"a notification first",
       "data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\"}\n\n"
       "id: 2\ndata: {\"id\":1,\"result\":{\"structuredContent\":{\"v\":\"b\"}}}\n\n",
       {}, "b"},
      {"data over two lines, CRLF, no last blank line",
       ": comment\r\ndata: {\"id\":1,\r\ndata:\"result\":{\"structuredContent\":{\"v\":\"c\"}}}", {}, "c"},
      {"an error", "data: {\"id\":1,\"error\":{\"message\":\"No such ticket\"}}\n\n", Kind::tool, "No such ticket"},
      {"no answer", "data: {\"method\":\"ping\"}\n\ndata: not json\n\n", Kind::unreachable, ""},
      {"empty", "", Kind::unreachable, ""},
  };
  for (const auto& c : cases) {
    standIn().reset();
    // By value: a connection thread may still answer after the case has moved on.
    standIn().on("POST", "/mcp", [body = c.body](const testing::TestRequest&) {
      return TestResponse::text(200, body, "text/event-stream");
    });
    Outcome out = callTool();
    EXPECT_EQ(out.failure, c.failure) << c.name;
    if (c.failure) {
      EXPECT_EQ(out.message, c.text) << c.name;
    } else if (out.result) {
      EXPECT_EQ((*out.result)["v"], c.text) << c.name;
    }
  }
}

// An answer of any size costs a bounded amount: one over the limit is no
// usable answer and is not read to its end; a long one within it is read.
TEST_F(VeltraneMCPTest, AnswersAreBounded) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  standIn().on("POST", "/mcp", [sent](const testing::TestRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "application/json");
    r.stream = [sent](testing::ChunkWriter& w) {
      w.write(R"({"result":{"structuredContent":{"v":")");
      const std::string chunk(64 * 1024, 'x');
      while (*sent < (256u << 20) && w.write(chunk)) *sent += chunk.size();
    };
    return r;
  });
  EXPECT_EQ(callTool().failure, Kind::unreachable);
  EXPECT_LT(sent->load(), size_t{256u << 20});

  standIn().reset();
  std::string many = std::string(4u << 20, 'y');
  answer(200, R"({"result":{"structuredContent":{"v":")" + many + "\"}}}");
  auto out = callTool();
  ASSERT_TRUE(out.result) << out.message;
  EXPECT_EQ((*out.result)["v"], many);
}

// An answer of up to 8 MiB is read, one byte more refused, whether its
// length is told or it comes in chunks. Each case reads megabytes through
// the client and the JSON parser, seconds under the thread sanitizer, so
// each runs as a test of its own.
struct AnswerSizeCase {
  const char* name;
  size_t size;
  bool chunked;
  bool read;
};

class AnswerSizeTest : public VeltraneMCPTest, public ::testing::WithParamInterface<AnswerSizeCase> {};

TEST_P(AnswerSizeTest, AnAnswerOfUpTo8MiBIsReadAndOneByteMoreIsRefused) {
  const AnswerSizeCase& c = GetParam();
  const std::string head = R"({"result":{"structuredContent":{"v":")", tail = R"("}}})";
  auto body = std::make_shared<std::string>(head + std::string(c.size - head.size() - tail.size(), 'y') + tail);
  ASSERT_EQ(body->size(), c.size);
  standIn().on("POST", "/mcp", [body, chunked = c.chunked](const testing::TestRequest&) {
    TestResponse r = TestResponse::json(200, chunked ? "" : *body);
    if (chunked)
      r.stream = [body](testing::ChunkWriter& w) {
        for (size_t at = 0; at < body->size() && w.write(body->substr(at, 1u << 20));) at += 1u << 20;
      };
    return r;
  });
  auto out = callTool();
  if (c.read) {
    ASSERT_TRUE(out.result) << out.message << " " << out.reason;
    EXPECT_EQ((*out.result)["v"].get_ref<const std::string&>().size(), c.size - head.size() - tail.size());
  } else {
    EXPECT_EQ(out.failure, Kind::unreachable);
    EXPECT_NE(out.reason.find("8 MiB"), std::string::npos) << out.reason;
  }
}

INSTANTIATE_TEST_SUITE_P(VeltraneMCPTest, AnswerSizeTest,
                         ::testing::Values(AnswerSizeCase{"EightMiBTold", 8u << 20, false, true},
                                           AnswerSizeCase{"EightMiBChunked", 8u << 20, true, true},
                                           AnswerSizeCase{"AByteMoreTold", (8u << 20) + 1, false, false},
                                           AnswerSizeCase{"AByteMoreChunked", (8u << 20) + 1, true, false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The listener's calls only read: they go out on one kept-alive connection.
TEST_F(VeltraneMCPTest, CallsThatOnlyReadShareAConnection) {
  answer(200, R"({"result":{"structuredContent":{"v":"s"}}})");
  size_t before = standIn().connectionsAccepted();
  callTool("veltrane_me");
  callTool("veltrane_inbox", json{{"operation", "list"}, {"limit", 200}});
  callTool("veltrane_channel", json{{"operation", "list"}});
  callTool("veltrane_channel", json{{"operation", "read"}, {"conversationId", "c"}, {"markRead", false}});
  callTool("veltrane_ticket", json{{"operation", "get"}, {"ticketId", "t"}});
  EXPECT_EQ(standIn().requestsTo("/mcp").size(), 5u);
  EXPECT_LE(standIn().connectionsAccepted() - before, 1u);
  // Arguments of any shape still make a call (one that may write).
  EXPECT_TRUE(callTool("veltrane_channel", json{{"operation", "read"}, {"markRead", "no"}}).result);
  EXPECT_TRUE(callTool("veltrane_channel", json{{"operation", 7}}).result);
}

// A call that may change something (a channel read marks its messages read
// unless told not to) could be done twice were it sent again after a
// kept-alive connection closed under it: it goes on a connection of its own,
// even with an idle one at hand.
TEST_F(VeltraneMCPTest, CallsThatMayWriteGoOnAConnectionOfTheirOwn) {
  answer(200, R"({"result":{"structuredContent":{"v":"s"}}})");
  struct Case {
    const char* name;
    const char* tool;
    json arguments;
  };
  const Case cases[] = {
      {"a channel read that marks by default", "veltrane_channel",
       json{{"operation", "read"}, {"conversationId", "c"}}},
      {"a channel read that marks", "veltrane_channel",
       json{{"operation", "read"}, {"conversationId", "c"}, {"markRead", true}}},
      {"a channel read whose markRead is no flag", "veltrane_channel",
       json{{"operation", "read"}, {"conversationId", "c"}, {"markRead", "false"}}},
      {"a channel post", "veltrane_channel", json{{"operation", "post"}, {"conversationId", "c"}, {"body", "hi"}}},
      {"a ticket comment", "veltrane_ticket", json{{"operation", "comment"}, {"ticketId", "t"}, {"body", "done"}}},
      {"an inbox call that is no list", "veltrane_inbox", json{{"operation", "ack"}, {"id", "i1"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A kept-alive connection, idle by the time the next call goes out.
    ASSERT_TRUE(callTool("veltrane_me").result);
    size_t before = standIn().connectionsAccepted();
    ASSERT_TRUE(callTool(c.tool, c.arguments).result);
    EXPECT_EQ(standIn().connectionsAccepted() - before, 1u);
  }
}

TEST_F(VeltraneMCPTest, ADroppedConnectionIsUnreachable) {
  standIn().on("POST", "/mcp", [](const testing::TestRequest&) {
    TestResponse r;
    r.dropConnection = true;
    return r;
  });
  EXPECT_EQ(callTool().failure, Kind::unreachable);
}

// The callers hear only "unreachable"; why is in the log, once per call,
// with the tool's name, and nowhere in the failure's own text.
TEST_F(VeltraneMCPTest, WhyTheServerWasUnreachableReachesTheLogOnce) {
  testing::captureLog();
  struct Case {
    const char* name;
    std::function<TestResponse()> reply;
    std::string reason;  // a part of the logged reason; empty: the transport's own words
  } cases[] = {
      {"a status", [] { return TestResponse::json(502, "{}"); }, "HTTP status 502"},
      {"not an object", [] { return TestResponse::json(200, "[]"); }, "not a JSON object"},
      {"no result", [] { return TestResponse::json(200, R"({"jsonrpc":"2.0"})"); }, "no result"},
      {"a dropped connection",
       [] {
         TestResponse r;
         r.dropConnection = true;
         return r;
       },
       ""},
  };
  for (const auto& c : cases) {
    standIn().reset();
    standIn().on("POST", "/mcp", [&](const testing::TestRequest&) { return c.reply(); });
    testing::clearCapturedLog();
    Outcome out = callTool("veltrane_inbox", json{{"operation", "list"}});
    ASSERT_EQ(out.failure, Kind::unreachable) << c.name;
    EXPECT_EQ(out.message, "") << c.name;
    EXPECT_EQ(out.what, "no usable answer from the server") << c.name;
    EXPECT_FALSE(out.reason.empty()) << c.name;
    EXPECT_NE(out.reason.find(c.reason), std::string::npos) << c.name << ": " << out.reason;
    std::vector<std::string> lines;
    for (const auto& line : testing::capturedLog())
      if (line.find("could not call") != std::string::npos) lines.push_back(line);
    ASSERT_EQ(lines.size(), 1u) << c.name;
    EXPECT_NE(lines[0].find("veltrane_inbox"), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(out.reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find("tok-123"), std::string::npos) << "the token stays out of the log";
  }
  // A tool's own refusal is the caller's to tell.
  standIn().reset();
  answer(200, R"({"error":{"message":"No such ticket"}})");
  testing::clearCapturedLog();
  EXPECT_EQ(callTool().failure, Kind::tool);
  for (const auto& line : testing::capturedLog()) EXPECT_EQ(line.find("could not call"), std::string::npos) << line;
}

TEST_F(VeltraneMCPTest, ArgumentsThatDoNotSerialiseSendNothing) {
  answer(200, R"({"result":{"structuredContent":{}}})");
  EXPECT_THROW(
      testing::runTask(VeltraneMCP::call(http, testing::standInSiteURL(), "t", json{{"bad", "\xff\xfe"}}, "tok")),
      json::exception);
  EXPECT_TRUE(standIn().requests().empty());
}

}  // namespace
}  // namespace veltrane
