// HTTPS against the stand-in: a client told to trust the run's certificate
// speaks TLS to it and keeps one connection for its read-only requests (each
// new connection costs a handshake and a read of the trust store), and a
// certificate it was not told to trust is refused.
#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "runtime/http_client.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

using namespace std::chrono_literals;
using testing::runTask;
using testing::TestRequest;
using testing::TestResponse;
using testing::TestServer;

TEST(Tls, ReadOnlyRequestsShareOneTlsConnection) {
  TestServer server(TestServer::Scheme::https);
  server.on("POST", "/mcp", [](const TestRequest& r) { return TestResponse::json(200, "{\"got\":" + r.body + "}"); });
  server.on("GET", "/page", [](const TestRequest&) { return TestResponse::text(200, "page"); });
  ASSERT_TRUE(server.url().starts_with("https://"));
  HttpClient client;
  ASSERT_TRUE(client.trustOnly(server.certificate()->certificateFile()));

  for (int n = 0; n < 6; ++n) {
    HttpRequest request;
    if (n % 2) {
      request.method = "POST";
      request.url = server.url() + "/mcp";
      request.body = "{\"n\":" + std::to_string(n) + "}";
      request.mayRepeat = true;
    } else {
      request.url = server.url() + "/page";
    }
    HttpResponse response = runTask(client.send(request), 10s);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, n % 2 ? "{\"got\":{\"n\":" + std::to_string(n) + "}}" : "page");
  }
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connectionsAccepted(), 1u);
  EXPECT_EQ(server.handshakes(), 1u);
  EXPECT_EQ(server.failedHandshakes(), 0u);
}

// A line stream (the inbox's event stream) over TLS reads what the server
// writes as it writes it.
TEST(Tls, LineStreamsWorkOverTls) {
  TestServer server(TestServer::Scheme::https);
  server.on("GET", "/stream", [](const TestRequest&) {
    TestResponse r;
    r.stream = [](testing::ChunkWriter& w) { w.write("event: ready\ndata: {}\n\n"); };
    return r;
  });
  HttpClient client;
  ASSERT_TRUE(client.trustOnly(server.certificate()->certificateFile()));
  HttpRequest request;
  request.url = server.url() + "/stream";
  auto stream = runTask(client.openLines(request), 10s);
  ASSERT_EQ(stream->status(), 200);
  EXPECT_EQ(runTask(stream->nextLine(), 10s), "event: ready");
  EXPECT_EQ(runTask(stream->nextLine(), 10s), "data: {}");
}

struct RefusalCase {
  const char* name;
  bool trustsAnotherCertificate;  // else the system's store, which knows none of ours
};

void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class TlsRefusal : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(TlsRefusal, AnUntrustedCertificateIsRefused) {
  TestServer server(TestServer::Scheme::https);
  server.on("GET", "/page", [](const TestRequest&) { return TestResponse::text(200, "page"); });
  testing::TestCertificate other;
  HttpClient client;
  if (GetParam().trustsAnotherCertificate) {
    ASSERT_TRUE(client.trustOnly(other.certificateFile()));
  }

  HttpRequest request;
  request.url = server.url() + "/page";
  EXPECT_THROW(runTask(client.send(request), 10s), HttpError);
  EXPECT_TRUE(server.requests().empty()) << "nothing was sent over the refused connection";
  EXPECT_EQ(server.handshakes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Tls, TlsRefusal,
                         ::testing::Values(RefusalCase{"TrustingAnotherCertificate", true},
                                           RefusalCase{"TrustingTheSystemStore", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Tls, AnUnreadableAnchorsFileIsSaid) {
  HttpClient client;
  EXPECT_FALSE(client.trustOnly("/nonexistent/anchors.pem"));
}

}  // namespace
}  // namespace veltrane
