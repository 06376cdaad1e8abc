/*
 * Tests PushRegistration against two doubles: HeldRequests keeps each site request pending until
 * the test answers or fails it, and InjectedTokens keeps the token callback so the test can hand
 * over a token at any moment. Each answer is followed by a short run of the main loop, so the
 * registration acts on it before the checks. Scripts handed to the page are recorded with their
 * device id. The cases cover token and sign-in in either order, replies without a usable id,
 * retries, repeated reports and answers that arrive after a sign-out.
 */
#include "notify/push_registration.h"

#include <gtest/gtest.h>

#include "base/app_helpers.h"
#include "runtime/awaitables.h"
#include "support/main_loop_helpers.h"

namespace veltrane {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Records the registration requests; each waits until the test answers it.
class HeldRequests final : public SiteRequests {
 public:
  struct Held {
    std::string method, path;
    std::optional<json> body;
    std::optional<std::string> workspaceId;
    Resolver<SiteReply> answer;
  };
  std::vector<Held> held;

  Task<SiteReply> request(std::string method, std::string path, std::optional<json> body,
                          std::optional<std::string> workspaceId) override {
    // The arguments are captured by value and stored with the resolver, so the request stays
    // suspended until answer or fail settles it by its index in held.
    auto waiting = awaitCallback<SiteReply>([&, method, path, body, workspaceId](Resolver<SiteReply> r) {
      held.push_back({method, path, body, workspaceId, r});
    });
    co_return co_await waiting;
  }
};

// Hands a token when asked, as a push service would.
class InjectedTokens final : public PushTokenSource {
 public:
  int asked = 0;
  std::function<void(std::string)> deliver;
  // Only the latest callback is kept; asked counts the calls, and the first test expects none
  // while the permission is denied.
  void registerForRemoteNotifications(std::function<void(std::string)> onToken) override {
    ++asked;
    deliver = std::move(onToken);
  }
};

class PushRegistrationTest : public ::testing::Test {
 protected:
  struct Script {
    std::string script;
    std::optional<std::string> deviceId;
  };

  // Runs the loop for 30 ms after resolving so the registration's continuation has run before the
  // test checks; at throws if no request has that index.
  void answer(size_t index, int status, const std::string& body) {
    requests.held.at(index).answer.resolve(SiteReply{status, body});
    testing::runFor(30ms);
  }
  void fail(size_t index) {
    requests.held.at(index).answer.reject(std::make_exception_ptr(SiteRequestError(SiteFailure::notReady)));
    testing::runFor(30ms);
  }
  // Waits up to 30 s for at least count held requests and returns false on timeout, so the ASSERT
  // around it ends the test.
  bool requestsMade(size_t count) {
    return testing::runUntil([&] { return requests.held.size() >= count; }, 30s);
  }
  // Reporting the permission as granted is what makes the registration ask the source, so deliver
  // should be set by now; if not, the assertion returns from this helper only.
  void token(const std::string& hex) {
    push.permissionKnown("granted");
    ASSERT_TRUE(tokens.deliver);
    tokens.deliver(hex);
  }

  HeldRequests requests;
  InjectedTokens tokens;
  std::vector<Script> scripts;
  // Declared last because members are built in declaration order and it keeps references to
  // requests and tokens.
  PushRegistration push{requests,
                        [this](const std::string& s, const std::optional<std::string>& id) { scripts.push_back({s, id}); },
                        tokens};
};

TEST_F(PushRegistrationTest, RegistersOnceSignedInWithATokenWhicheverComesFirst) {
  push.permissionKnown("denied");
  EXPECT_EQ(tokens.asked, 0) << "no token is asked for without the permission";

  // The token first, then the sign-in.
  token("00ff");
  testing::runFor(30ms);
  EXPECT_TRUE(requests.held.empty());
  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(1));
  const auto& request = requests.held[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.path, "/api/notifications/devices");
  EXPECT_EQ(request.workspaceId, std::nullopt);
  EXPECT_EQ(request.body, (json{{"kind", "ios"},
                                {"transport", "apns"},
                                {"token", "00ff"},
                                {"apnsSandbox", false},
                                {"label", "Mac"},
                                {"appVersion", appVersion()}}));
  // A 201 carrying device.id counts as sent and makes the page store that id, here dev-1.
  answer(0, 201, R"({"device":{"id":"dev-1"}})");
  EXPECT_TRUE(push.sent());
  ASSERT_TRUE(testing::runUntil([&] { return scripts.size() == 1; }, 30s));
  EXPECT_EQ(scripts[0].script, PushRegistration::kStoreScript);
  EXPECT_EQ(scripts[0].deviceId, std::optional<std::string>("dev-1"));

  // The sign-in first, then the token.
  PushRegistration later{requests, [](const std::string&, const std::optional<std::string>&) {}, tokens};
  // Same doubles, so this request is the second held one; signing in without a token sends nothing
  // until storeToken gives one.
  later.setSignedIn(true);
  testing::runFor(30ms);
  EXPECT_EQ(requests.held.size(), 1u);
  later.storeToken("abcd");
  ASSERT_TRUE(requestsMade(2));
  EXPECT_EQ(requests.held[1].body->at("token"), "abcd");
  answer(1, 200, "{}");
}

TEST_F(PushRegistrationTest, SuccessfulRepliesWithoutADeviceIdMakeThePageForgetIt) {
  struct Case {
    std::string name;
    std::string reply;
  };
  std::vector<Case> cases = {
      {"off", R"({"off":true,"device":{"id":"dev-9"}})"},
      {"no device", R"({"off":false})"},
      {"a device without id", R"({"device":{}})"},
      {"an id that is not text", R"({"device":{"id":7}})"},
      {"an empty body", ""},
      {"not JSON", "<html>"},
      {"not an object", "[1]"},
  };
  // Each case signs out and in so a fresh request goes out, since a registered sign-in sends
  // nothing more; the i-th reply thus answers request i.
  token("aa");
  for (size_t i = 0; i < cases.size(); ++i) {
    push.setSignedIn(false);
    push.setSignedIn(true);
    ASSERT_TRUE(requestsMade(i + 1)) << cases[i].name;
    answer(i, 200, cases[i].reply);
    EXPECT_TRUE(push.sent()) << cases[i].name;
    ASSERT_TRUE(testing::runUntil([&] { return scripts.size() == i + 1; }, 30s)) << cases[i].name;
    EXPECT_EQ(scripts[i].script, PushRegistration::kRemoveScript) << cases[i].name;
    EXPECT_EQ(scripts[i].deviceId, std::nullopt) << cases[i].name;
  }
}

TEST_F(PushRegistrationTest, FailuresAreTriedAgainAtTheNextSignInReport) {
  token("aa");
  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(1));
  // A 500 leaves nothing sent, nothing in flight and no script, so the next signed-in report tries
  // again.
  answer(0, 500, "{}");
  EXPECT_FALSE(push.sent());
  EXPECT_FALSE(push.sending());
  EXPECT_TRUE(scripts.empty());

  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(2));
  fail(1);
  EXPECT_FALSE(push.sent());

  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(3));
  answer(2, 200, R"({"device":{"id":"d"}})");
  EXPECT_TRUE(push.sent());
  push.setSignedIn(true);
  testing::runFor(30ms);
  EXPECT_EQ(requests.held.size(), 3u) << "registered: nothing more until a sign-out";

  push.setSignedIn(false);
  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(4)) << "a new sign-in registers again with the same token";
  EXPECT_EQ(requests.held[3].body->at("token"), "aa");
}

TEST_F(PushRegistrationTest, TwoQuickReportsSendOnce) {
  token("aa");
  push.setSignedIn(true);
  push.setSignedIn(true);
  testing::runFor(50ms);
  EXPECT_EQ(requests.held.size(), 1u);
  answer(0, 200, "{}");
}

TEST_F(PushRegistrationTest, AnAnswerThatArrivesAfterASignOutCountsForNothing) {
  token("aa");
  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(1));
  // Signing out while the request is held makes its later answer count for nothing.
  push.setSignedIn(false);
  answer(0, 200, R"({"device":{"id":"of-the-first-person"}})");
  EXPECT_FALSE(push.sent());
  testing::runFor(30ms);
  EXPECT_TRUE(scripts.empty()) << "the page of whoever comes next does not get the old id";
  EXPECT_TRUE(requests.held.size() == 1u);

  // Another person signs in while an answer for the first is still on its way.
  push.setSignedIn(true);
  ASSERT_TRUE(requestsMade(2));
  // Sign-out and sign-in while request 2 is held: no second request goes out until that stale
  // answer arrives, then the current sign-in gets its own.
  push.setSignedIn(false);
  push.setSignedIn(true);
  testing::runFor(30ms);
  EXPECT_EQ(requests.held.size(), 2u) << "one request at a time";
  answer(1, 200, R"({"device":{"id":"stale"}})");
  EXPECT_FALSE(push.sent());
  ASSERT_TRUE(requestsMade(3)) << "the person signed in now is registered afresh";
  answer(2, 200, R"({"device":{"id":"fresh"}})");
  EXPECT_TRUE(push.sent());
  ASSERT_TRUE(testing::runUntil([&] { return scripts.size() == 1; }, 30s));
  EXPECT_EQ(scripts[0].deviceId, std::optional<std::string>("fresh"));
}

}  // namespace
}  // namespace veltrane
