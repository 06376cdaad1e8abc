#include <gtest/gtest.h>

#include <thread>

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
  HttpResponse response = runTask(HttpClient::shared().send(request));
  EXPECT_EQ(response.status, 201);
  EXPECT_EQ(response.body, "{\"got\":{\"a\":1}}");
  EXPECT_EQ(response.headers.get("x-seen"), "Bearer abc");
  auto seen = standIn().requestsTo("/echo");
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].query, "x=1");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(HttpClient, ErrorStatusesAreAnswersNotErrors) {
  standIn().on("GET", "/missing", [](const TestRequest&) { return TestResponse::text(503, "later"); });
  HttpRequest request;
  request.url = standIn().url() + "/missing";
  EXPECT_EQ(runTask(HttpClient::shared().send(request)).status, 503);
}

TEST(HttpClient, RefusedConnectionAndTimeLimitAreErrorsNotHangs) {
  // A port that was just free: nothing listens there.
  int freePort;
  {
    testing::TestServer temporary;
    freePort = temporary.port();
  }
  HttpRequest refused;
  refused.url = "http://127.0.0.1:" + std::to_string(freePort) + "/";
  EXPECT_THROW(runTask(HttpClient::shared().send(refused), 10s), HttpError);

  standIn().on("GET", "/slow", [](const TestRequest&) {
    std::this_thread::sleep_for(1500ms);
    return TestResponse::text(200, "late");
  });
  HttpRequest slow;
  slow.url = standIn().url() + "/slow";
  slow.timeoutSeconds = 0.3;
  auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(runTask(HttpClient::shared().send(slow), 10s), HttpError);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1400ms);

  HttpRequest bad;
  bad.url = "not a url";
  EXPECT_THROW(runTask(HttpClient::shared().send(bad)), HttpError);
}

TEST(HttpClient, LineStreamDeliversLinesAsTheyArriveThenEnds) {
  standIn().on("GET", "/stream", [](const TestRequest&) {
    TestResponse r;
    r.headers.emplace_back("Content-Type", "text/event-stream");
    r.stream = [](testing::ChunkWriter& w) {
      w.write("event: ready\ndata: {}\n\n");
      std::this_thread::sleep_for(50ms);
      // A line split across two writes, and a CRLF ending.
      w.write("event: in");
      std::this_thread::sleep_for(20ms);
      w.write("box\r\ndata: 1\n");
    };
    return r;
  });
  auto body = []() -> Task<std::vector<std::string>> {
    HttpRequest request;
    request.url = standIn().url() + "/stream";
    auto stream = co_await HttpClient::shared().openLines(request);
    EXPECT_EQ(stream->status(), 200);
    std::vector<std::string> lines;
    while (auto line = co_await stream->nextLine()) lines.push_back(*line);
    co_return lines;
  };
  EXPECT_EQ(runTask(body()), (std::vector<std::string>{"event: ready", "data: {}", "", "event: inbox", "data: 1"}));
}

TEST(HttpClient, CancellingAWaitOnAStreamEndsIt) {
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
  auto body = [](Outcome* o) -> Task<void> {
    HttpRequest request;
    request.url = standIn().url() + "/quiet";
    auto stream = co_await HttpClient::shared().openLines(request);
    try {
      co_await stream->nextLine();
      co_await stream->nextLine();
    } catch (const Cancelled&) {
      o->cancelled = true;
    }
    o->done = true;
  };
  TaskHandle handle = spawn(body(&outcome));
  ASSERT_TRUE(testing::runUntil([] { return !standIn().requests().empty(); }, 5s));
  testing::runFor(100ms);
  handle.cancel();
  EXPECT_TRUE(testing::runUntil([&] { return outcome.done; }, 3s));
  EXPECT_TRUE(outcome.cancelled);
}

}  // namespace
}  // namespace veltrane

namespace veltrane {
namespace {

Task<std::optional<std::string>> readOneLine(std::shared_ptr<HttpLineStream> stream) {
  co_return co_await stream->nextLine();
}

TEST(HttpClient, AReadCancelledBeforeItStartsLeavesTheStreamUsable) {
  standIn().on("GET", "/two", [](const TestRequest&) {
    TestResponse r;
    r.stream = [](testing::ChunkWriter& w) { w.write("one\ntwo\n"); };
    return r;
  });
  HttpRequest request;
  request.url = standIn().url() + "/two";
  auto stream = runTask(HttpClient::shared().openLines(request));
  bool ended = false;
  auto cancelled = [](std::shared_ptr<HttpLineStream> s, bool* done) -> Task<void> {
    try {
      co_await readOneLine(s);
    } catch (const Cancelled&) {
    }
    *done = true;
  };
  TaskHandle handle = spawn(cancelled(stream, &ended));
  handle.cancel();
  ASSERT_TRUE(testing::runUntil([&] { return ended; }, 2s));
  EXPECT_EQ(runTask(readOneLine(stream)), "one");
  EXPECT_EQ(runTask(readOneLine(stream)), "two");
}

}  // namespace
}  // namespace veltrane
