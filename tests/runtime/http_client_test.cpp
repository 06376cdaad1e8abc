/*
 * Tests HttpClient's one-shot send and its openLines line stream against in-process test servers.
 * Each test registers handlers on standIn() or on its own TestServer, builds an HttpRequest, and
 * drives the returned task with runTask. It then checks both the answer and what the server
 * recorded. Together the tests pin down several rules: error statuses still count as answers,
 * while a refused connection, a time limit, a bad URL, a redirect carrying data to another origin
 * and an oversized body or line all throw HttpError. The rest cover how lines are split,
 * connection reuse, the idle limit and cancellation of a pending read.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/http_client.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::standIn;
using testing::TestRequest;
using testing::TestResponse;

TEST(HttpClient, SendsMethodHeadersAndBodyAndReadsTheAnswer) {
  HttpClient client;
  // The handler wraps the received body in JSON and returns the Authorization header as X-Seen, so
  // one exchange checks what went out and what came back.
  standIn().on("POST", "/echo", [](const TestRequest& r) {
    auto response = TestResponse::json(201, "{\"got\":" + r.body + "}");
    response.headers.emplace_back("X-Seen", r.header("authorization"));
    return response;
  });
  HttpRequest request;
  request.method = "POST";
  request.url = standIn().url() + "/echo?x=1";
  request.headers.add("Authorization", "Bearer abc");
  request.body = "{\"a\":1}";
  HttpResponse response = runTask(client.send(request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"got\":{\"a\":1}}");
  // The header is looked up in lower case, which shows that header lookup ignores case.
  EXPECT_EQ(response.headers.get("x-seen"), "Bearer abc");
  auto seen = standIn().requestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  // The request set no Content-Type, yet the server received application/json.
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(HttpClient, ErrorStatusesAreAnswersNotErrors) {
  HttpClient client;
  standIn().on("GET", "/missing", [](const TestRequest&) { return TestResponse::text(503, "later"); });
  HttpRequest request;
  request.url = standIn().url() + "/missing";
  // A 503 comes back as a response with that status instead of an exception.
  EXPECT_EQ(runTask(client.send(request)).status, 503);
}

TEST(HttpClient, RefusedConnectionAndTimeLimitAreErrorsNotHangs) {
  HttpClient client;
  // A port that was just free: nothing listens there.
  int freePort;
  {
    // The server is opened and dropped only to find a port that was free a moment ago.
    testing::TestServer temporary;
    freePort = temporary.port();
  }
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(freePort) + "/";
  // The 10 second bound on runTask turns a hang into a test failure instead of a blocked run.
  EXPECT_THROW(runTask(client.send(refused), 10s), HttpError);

  // The answer is held until the request has ended, so only the request's
  // own limit can have ended it, however slowly a loaded machine runs.
  auto answered = std::make_shared<std::atomic<bool>>(false);
  auto release = std::make_shared<std::atomic<bool>>(false);
  standIn().on("GET", "/slow", [answered, release](const TestRequest&) {
    // Waits up to 6000 × 10 ms = 60 s or until release is set, which happens only after the client
    // has given up.
    for (int i = 0; i < 6000 && !*release; ++i) std::this_thread::sleep_for(10ms);
    *answered = true;
    return TestResponse::text(200, "late");
  });
  HttpRequest slow;
  slow.url = standIn().url() + "/slow";
  // 0.3 seconds, far shorter than the handler's wait.
  slow.timeoutSeconds = 0.3;
  EXPECT_THROW(runTask(client.send(slow)), HttpError);
  // answered still false shows the exception came from the client's own limit, not from a late
  // answer.
  EXPECT_FALSE(*answered) << "the request waited for the answer";
  *release = true;

  HttpRequest bad;
  bad.url = "not a url";
  EXPECT_THROW(runTask(client.send(bad)), HttpError);
}

TEST(HttpClient, LineStreamDeliversLinesAsTheyArriveThenEnds) {
  HttpClient client;
  standIn().on("GET", "/stream", [](const TestRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](testing::ChunkWriter& w) {
      // The empty line after "data: {}" must come through as an empty string.
      w.write("event: ready\ndata: {}\n\n");
      std::this_thread::sleep_for(50ms);
      // A line split across two writes, and a CRLF ending.
      w.write("event: in");
      std::this_thread::sleep_for(20ms);
      // "event: in" and "box" must be joined into one line, and the trailing CR removed.
      w.write("box\r\ndata: 1\n");
    };
    return r;
  });
  auto body = [&client]() -> Task<std::vector<std::string>> {
    HttpRequest request;
    request.url = standIn().url() + "/stream";
    auto stream = co_await client.openLines(request);
    EXPECT_EQ(stream->status(), 200);
    std::vector<std::string> lines;
    while (auto line = co_await stream->nextLine()) lines.push_back(*line);
    co_return lines;
  };
  // Expected: the blank line is kept, the split line is joined, and the CRLF is stripped.
  EXPECT_EQ(runTask(body()), (std::vector<std::string>{"event: ready", "data: {}", "", "event: inbox", "data: 1"}));
}

// What a request carries (its body, its credentials) never goes to another
// origin on a redirect; a plain GET still follows one.
TEST(HttpClient, ARedirectToAnotherOriginOfABodyOrCredentialsIsAFailure) {
  HttpClient client;
  testing::TestServer elsewhere;
  elsewhere.on("*", "/took", [](const TestRequest&) { return TestResponse::text(200, "taken"); });
  struct Case {
    const char* method;
    int status;
    bool body;
    bool credentials;
  };
  // Every case carries a body, credentials or both; even the 303, which a client usually follows
  // with a GET, fails because the POST carries credentials.
  const Case cases[] = {
      {"POST", 307, true, false}, {"PUT", 307, true, true},  {"POST", 308, true, false},
      {"POST", 303, true, true},  {"GET", 302, false, true}, {"GET", 301, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + std::to_string(c.status));
    standIn().reset();
    // The handler captures c by reference; that is fine because it is replaced on the next
    // iteration, before c changes.
    standIn().on("*", "/move", [&](const TestRequest&) {
      TestResponse r = TestResponse::text(c.status, "");
      r.headers.emplace_back("Location", elsewhere.url() + "/took");
      return r;
    });
    HttpRequest request;
    request.method = c.method;
    request.url = standIn().url() + "/move";
    if (c.body) request.body = "{\"steps\":[]}";
    if (c.credentials) request.headers.add("Authorization", "Bearer secret");
    EXPECT_THROW(runTask(client.send(request), 10s), HttpError);
    // Exactly one request to /move per case shows the client neither follows the redirect nor
    // retries it.
    EXPECT_EQ(standIn().requestsTo("/move").size(), 1u);
  }
  // No request ever reached the other origin.
  EXPECT_TRUE(elsewhere.requests().empty());

  HttpRequest plain;
  plain.url = standIn().url() + "/move";
  // Replaces the last case's handler with a 302; the plain GET carries neither a body nor an
  // Authorization header.
  standIn().on("*", "/move", [&](const TestRequest&) {
    TestResponse r = TestResponse::text(302, "");
    r.headers.emplace_back("Location", elsewhere.url() + "/took");
    return r;
  });
  EXPECT_EQ(runTask(client.send(plain), 10s).body, "taken");
}

// Requests that may be repeated share one kept-alive connection.
TEST(HttpClient, RequestsThatMayBeRepeatedShareOneConnection) {
  HttpClient client;
  testing::TestServer server;
  // Echoes the body, or answers {} for the bodiless GETs.
  server.on("*", "/call", [](const TestRequest& r) { return TestResponse::json(200, r.body.empty() ? "{}" : r.body); });
  for (int n = 0; n < 6; ++n) {
    HttpRequest request;
    request.method = n % 2 ? "POST" : "GET";
    request.url = server.url() + "/call";
    if (n % 2) request.body = "{\"n\":" + std::to_string(n) + "}";
    // Alternates GET and POST with bodies; every request is marked as safe to repeat.
    request.mayRepeat = true;
    EXPECT_EQ(runTask(client.send(request), 10s).status, 200);
  }
  EXPECT_EQ(server.requestsTo("/call").size(), 6u);
  // All six requests, POSTs included, came over a single accepted connection.
  EXPECT_EQ(server.connectionsAccepted(), 1u);
}

// An answer longer than the request's limit is refused, whether its length
// is announced or it just keeps coming.
TEST(HttpClient, AnAnswerOverItsLimitIsAFailure) {
  HttpClient client;
  // 256 KiB = 262144 bytes.
  const size_t limit = 256 * 1024;
  // Shared with the server's thread, which may write a little after the test.
  auto streamed = std::make_shared<std::atomic<size_t>>(0);
  // A body of 262145 bytes whose length is announced up front.
  standIn().on("GET", "/long", [](const TestRequest&) { return TestResponse::text(200, std::string(limit + 1, 'x')); });
  standIn().on("GET", "/endless", [streamed](const TestRequest&) {
    TestResponse r;
    r.stream = [streamed](testing::ChunkWriter& w) {
      const std::string chunk(64 * 1024, 'x');
      while (*streamed < (64u << 20) && w.write(chunk)) *streamed += chunk.size();
    };
    return r;
  });
  HttpRequest fits;
  fits.url = standIn().url() + "/long";
  fits.maxBodyBytes = limit + 1;
  // A limit of exactly limit + 1 accepts the 262145-byte body, so a body equal to its limit is
  // allowed.
  EXPECT_EQ(runTask(client.send(fits), 10s).body.size(), limit + 1);
  for (const char* path : {"/long", "/endless"}) {
    SCOPED_TRACE(path);
    HttpRequest request;
    request.url = standIn().url() + path;
    request.maxBodyBytes = limit;
    EXPECT_THROW(runTask(client.send(request), 30s), HttpError);
  }
  // Fewer than 64 MiB streamed means the client closed the connection early instead of reading
  // everything.
  EXPECT_LT(streamed->load(), size_t{64u << 20});
}

// A line that never ends ends the stream once it is over the limit; the
// client stops reading long before the server stops sending.
TEST(HttpClient, AStreamLineOverItsLimitEndsTheStream) {
  HttpClient client;
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  standIn().on("GET", "/unending", [sent](const TestRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [sent](testing::ChunkWriter& w) {
      // One short line, then x's with no newline, forming one line that never ends.
      w.write("event: ready\n");
      const std::string chunk(64 * 1024, 'x');
      while (*sent < (64u << 20) && w.write(chunk)) *sent += chunk.size();
    };
    return r;
  });
  auto body = [&client]() -> Task<std::vector<std::string>> {
    HttpRequest request;
    request.url = standIn().url() + "/unending";
    // The line limit is 256 KiB, while the server would send up to 64 MiB.
    request.maxLineBytes = 256 * 1024;
    auto stream = co_await client.openLines(request);
    std::vector<std::string> lines;
    // Only the first 20 characters are kept, which keeps the expected list short.
    try {
      while (auto line = co_await stream->nextLine()) lines.push_back(line->substr(0, 20));
    } catch (const HttpError&) {
      lines.push_back("failed");
    }
    co_return lines;
  };
  // The complete first line arrives, then the over-long line ends the stream with HttpError.
  EXPECT_EQ(runTask(body(), 30s), (std::vector<std::string>{"event: ready", "failed"}));
  EXPECT_LT(sent->load(), size_t{64u << 20});
}

// A stream that stops sending ends with an error after its idle limit
// instead of waiting for ever.
TEST(HttpClient, AStreamThatStopsSendingEnds) {
  HttpClient client;
  standIn().on("GET", "/stalls", [](const TestRequest&) {
    TestResponse r;
    r.stream = [](testing::ChunkWriter& w) {
      w.write("hello\n");
      // Nothing more is written after "hello\n", so the 0.2 second idle limit below is what ends
      // the stream.
      w.clientLeft(60s);
    };
    return r;
  });
  auto body = [&client]() -> Task<std::vector<std::string>> {
    HttpRequest request;
    request.url = standIn().url() + "/stalls";
    request.idleSeconds = 0.2;
    auto stream = co_await client.openLines(request);
    std::vector<std::string> lines;
    try {
      while (auto line = co_await stream->nextLine()) lines.push_back(*line);
    } catch (const HttpError&) {
      lines.push_back("failed");
    }
    co_return lines;
  };
  // The line sent before the stall is still delivered before the failure.
  EXPECT_EQ(runTask(body(), 30s), (std::vector<std::string>{"hello", "failed"}));
}

TEST(HttpClient, CancellingAWaitOnAStreamEndsIt) {
  HttpClient client;
  standIn().on("GET", "/quiet", [](const TestRequest&) {
    TestResponse r;
    r.stream = [](testing::ChunkWriter& w) {
      w.write("hello\n");
      // Keeps the connection open until the client goes away.
      for (int i = 0; i < 100 && w.write(" "); ++i) std::this_thread::sleep_for(50ms);
    };
    return r;
  });
  struct Outcome {
    bool cancelled = false;
    bool done = false;
  } outcome;
  auto body = [&client](Outcome* o) -> Task<void> {
    HttpRequest request;
    request.url = standIn().url() + "/quiet";
    auto stream = co_await client.openLines(request);
    try {
      co_await stream->nextLine();
      // The first read returns "hello"; this second read stays pending until it is cancelled.
      co_await stream->nextLine();
    } catch (const Cancelled&) {
      o->cancelled = true;
    }
    o->done = true;
  };
  TaskHandle handle = spawn(body(&outcome));
  // Waits for the request to reach the server, then lets the loop run 100 ms so the task is parked
  // in the second nextLine.
  ASSERT_TRUE(testing::runUntil([] { return !standIn().requests().empty(); }, 30s));
  testing::runFor(100ms);
  handle.cancel();
  // done becoming true shows that the cancelled task resumed and finished instead of being left
  // suspended.
  EXPECT_TRUE(testing::runUntil([&] { return outcome.done; }, 20s));
  EXPECT_TRUE(outcome.cancelled);
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

// Wraps a single nextLine in its own task, so that one read can be spawned and cancelled by
// itself.
Task<std::optional<std::string>> readOneLine(std::shared_ptr<HttpLineStream> stream) {
  co_return co_await stream->nextLine();
}

TEST(HttpClient, AReadCancelledBeforeItStartsLeavesTheStreamUsable) {
  HttpClient client;
  standIn().on("GET", "/two", [](const TestRequest&) {
    TestResponse r;
    r.stream = [](testing::ChunkWriter& w) { w.write("one\ntwo\n"); };
    return r;
  });
  HttpRequest request;
  request.url = standIn().url() + "/two";
  // runTask hands the open stream to plain test code, outside any coroutine.
  auto stream = runTask(client.openLines(request));
  bool ended = false;
  auto cancelled = [](std::shared_ptr<HttpLineStream> s, bool* done) -> Task<void> {
    try {
      co_await readOneLine(s);
    } catch (const Cancelled&) {
    }
    *done = true;
  };
  TaskHandle handle = spawn(cancelled(stream, &ended));
  // Cancelled right after spawn.
  handle.cancel();
  ASSERT_TRUE(testing::runUntil([&] { return ended; }, 20s));
  // Both lines still arrive in order, so the cancelled read consumed nothing from the stream.
  EXPECT_EQ(runTask(readOneLine(stream)), "one");
  EXPECT_EQ(runTask(readOneLine(stream)), "two");
}

}  // namespace
}  // namespace veltrane
