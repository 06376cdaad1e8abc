#include <gtest/gtest.h>

#include "agents/tools/veltrane_mcp.h"
#include "runtime/http_client.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

TEST(VeltraneMCPClosedSite, ARefusedConnectionIsUnreachableAndDoesNotHang) {
  HttpClient http;
  auto started = std::chrono::steady_clock::now();
  try {
    testing::runTask(VeltraneMCP::call(http, "veltrane_me", nlohmann::json::object(), "tok-123"),
                     std::chrono::seconds(30));
    FAIL() << "a call to a closed port gave a result";
  } catch (const VeltraneMCP::Failure& f) {
    EXPECT_EQ(f.kind, VeltraneMCP::Failure::Kind::unreachable);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace veltrane
