/*
 * Checks that a VeltraneMCP call to a port nobody listens on fails as unreachable, and does so
 * quickly instead of hanging.
 */
#include <gtest/gtest.h>

#include "agents/tools/server/veltrane_mcp.h"
#include "runtime/http_client.h"
#include "support/main_loop_helpers.h"
#include "support/test_server.h"

namespace veltrane {
namespace {

TEST(VeltraneMCPClosedSite, ARefusedConnectionIsUnreachableAndDoesNotHang) {
  // A port that was free a moment ago: connections to it are refused.
  int closedPort;
  {
    testing::TestServer once;
    // The port is read while the server lives; it closes when the block ends.
    closedPort = once.port();
  }
  auto site = Url::parse("http://127.0.0.1:" + std::to_string(closedPort));
  ASSERT_TRUE(site);
  HttpClient http;
  auto started = std::chrono::steady_clock::now();
  try {
    testing::runTask(VeltraneMCP::call(http, *site, "veltrane_me", nlohmann::json::object(), "tok-123"),
                     std::chrono::seconds(30));
    FAIL() << "a call to a closed port gave a result";
  } catch (const VeltraneMCP::Failure& f) {
    EXPECT_EQ(f.kind, VeltraneMCP::Failure::Kind::unreachable);
  }
  // The 30-second runTask limit only stops a hang; finishing under 10 seconds shows the refused
  // connection was reported promptly, not waited out.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace veltrane
