#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <string>
#include <vector>

#include "agents/tools/server/veltrane_mcp.h"
#include "support/main_loop_helpers.h"
#include "platform/linux/secret_keyring.h"
#include "runtime/main_loop.h"

namespace veltrane {
namespace {

using VeltraneMCP::TokenItem;
using testing::runTask;

// How many items the Secret Service holds for a query, matched by its two
// attributes whatever schema wrote them.
size_t itemsFor(const platform::Keyring::Query& query) {
  GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
  g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(query.service.c_str()));
  g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(query.account.c_str()));
  GError* error = nullptr;
  GList* items = secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  if (error) g_error_free(error);
  size_t count = g_list_length(items);
  g_list_free_full(items, g_object_unref);
  return count;
}

// Whether the session bus has a Secret Service, asked of the bus itself:
// the keyring code under test has no say in whether its tests run.
bool secretServiceRuns() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    g_clear_error(&error);
    return false;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr,
      &error);
  g_object_unref(bus);
  gboolean owned = FALSE;
  if (reply) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_clear_error(&error);
  return owned;
}

// Runs against the Secret Service of the test session (scripts/with-session
// starts gnome-keyring in a private D-Bus session).
class TokenStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!secretServiceRuns())
      GTEST_SKIP() << "No Secret Service is reachable in this session; run the tests through "
                      "scripts/with-session inside dbus-run-session.";
    for (AgentKind kind : kAllAgentKinds)
      for (TokenItem item : {TokenItem::listener, TokenItem::sessionKey})
        runTask(VeltraneMCP::deleteToken(store, kind, item));
  }

  platform::linux_gtk::SecretKeyring keyring;
  // What the token store is handed; a test may put another in its place.
  platform::Keyring* store = &keyring;
};

TEST_F(TokenStoreTest, QueriesNameTheFixedServicesAndTheKind) {
  EXPECT_EQ(VeltraneMCP::tokenQuery(AgentKind::claude, TokenItem::listener),
            (platform::Keyring::Query{"ai.veltrane.app.agent-listener", "claude"}));
  EXPECT_EQ(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::sessionKey),
            (platform::Keyring::Query{"ai.veltrane.app.agent-sessions", "codex"}));
}

std::optional<std::string> read(platform::Keyring* store, AgentKind kind, TokenItem item) {
  return runTask(VeltraneMCP::readToken(store, kind, item));
}
bool save(platform::Keyring* store, std::string token, AgentKind kind, TokenItem item) {
  return runTask(VeltraneMCP::saveToken(store, std::move(token), kind, item));
}

TEST_F(TokenStoreTest, SaveReplaceReadAndDelete) {
  EXPECT_FALSE(read(store, AgentKind::codex, TokenItem::listener));

  ASSERT_TRUE(save(store, "first", AgentKind::codex, TokenItem::listener));
  ASSERT_TRUE(save(store, "sk-codex", AgentKind::codex, TokenItem::sessionKey));
  ASSERT_TRUE(save(store, "clé-ünïcode-✓", AgentKind::claude, TokenItem::listener));
  ASSERT_TRUE(save(store, "second", AgentKind::codex, TokenItem::listener));

  EXPECT_EQ(read(store, AgentKind::codex, TokenItem::listener), "second");
  EXPECT_EQ(read(store, AgentKind::codex, TokenItem::sessionKey), "sk-codex");
  EXPECT_EQ(read(store, AgentKind::claude, TokenItem::listener), "clé-ünïcode-✓");
  EXPECT_FALSE(read(store, AgentKind::claude, TokenItem::sessionKey));
  // The value is the bare text, and a replace leaves one item, not two.
  EXPECT_EQ(runTask(keyring.read(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener))), "second");
  EXPECT_EQ(itemsFor(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener)), 1u);
  EXPECT_EQ(itemsFor(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::sessionKey)), 1u);

  // Disconnect deletes one item; deleting what is gone still leaves none.
  EXPECT_TRUE(runTask(VeltraneMCP::deleteToken(store, AgentKind::codex, TokenItem::listener)));
  EXPECT_TRUE(runTask(VeltraneMCP::deleteToken(store, AgentKind::codex, TokenItem::listener)));
  EXPECT_FALSE(read(store, AgentKind::codex, TokenItem::listener));
  EXPECT_EQ(itemsFor(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener)), 0u);
  EXPECT_EQ(read(store, AgentKind::codex, TokenItem::sessionKey), "sk-codex");
}

TEST_F(TokenStoreTest, BytesThatAreNotUtf8ReadAsNothing) {
  auto query = VeltraneMCP::tokenQuery(AgentKind::claude, TokenItem::sessionKey);
  ASSERT_TRUE(runTask(keyring.replace(query, std::string("\xff\xfe\x00x", 4))));
  EXPECT_FALSE(read(store, AgentKind::claude, TokenItem::sessionKey));
}

// The keyring is asked over the bus without holding the main loop: work
// posted after the calls start runs before any of them is answered.
TEST_F(TokenStoreTest, TheMainLoopTurnsWhileTheKeyringAnswers) {
  std::vector<std::string> order;
  auto note = [&order](std::string what) { order.push_back(std::move(what)); };
  auto calls = [](platform::Keyring* store, std::function<void(std::string)> note) -> Task<void> {
    bool saved = co_await VeltraneMCP::saveToken(store, "t", AgentKind::claude, TokenItem::listener);
    note(saved ? "saved" : "not saved");
    auto token = co_await VeltraneMCP::readToken(store, AgentKind::claude, TokenItem::listener);
    note(token.value_or("none"));
  };
  auto running = calls(store, note);
  spawn(std::move(running));
  postToMain([&] { note("loop turned"); });
  ASSERT_TRUE(testing::runUntil([&] { return order.size() == 3; }));
  EXPECT_EQ(order, (std::vector<std::string>{"loop turned", "saved", "t"}));
}

// A cancelled call stops waiting; the keyring's late answer changes nothing.
TEST_F(TokenStoreTest, ACancelledReadEndsWithCancelled) {
  ASSERT_TRUE(save(store, "kept", AgentKind::codex, TokenItem::sessionKey));
  TaskHandle handle;
  bool threw = false;
  auto reading = [](platform::Keyring* store, bool* threw) -> Task<void> {
    try {
      co_await VeltraneMCP::readToken(store, AgentKind::codex, TokenItem::sessionKey);
    } catch (const Cancelled&) {
      *threw = true;
    }
  };
  auto task = reading(store, &threw);
  handle = spawn(std::move(task));
  postToMain([&] { handle.cancel(); });
  ASSERT_TRUE(testing::runUntil([&] { return threw; }));
  testing::runFor(std::chrono::milliseconds(200));
  EXPECT_EQ(read(store, AgentKind::codex, TokenItem::sessionKey), "kept");
}

// A keyring whose writes fail: the old token must still be there.
class FailingWrites final : public platform::Keyring {
 public:
  explicit FailingWrites(platform::Keyring& real) : real_(real) {}
  Task<std::optional<std::string>> read(Query q) override { return real_.read(std::move(q)); }
  Task<bool> replace(Query, std::string) override { co_return false; }
  Task<bool> remove(Query q) override { return real_.remove(std::move(q)); }

 private:
  platform::Keyring& real_;
};

TEST_F(TokenStoreTest, AFailedSaveKeepsTheOldToken) {
  ASSERT_TRUE(save(store, "old", AgentKind::claude, TokenItem::listener));
  FailingWrites failing(keyring);
  store = &failing;
  EXPECT_FALSE(save(store, "new", AgentKind::claude, TokenItem::listener));
  EXPECT_EQ(read(store, AgentKind::claude, TokenItem::listener), "old");
}

TEST(TokenStoreWithoutKeyringTest, NothingIsReadSavedOrDeleted) {
  platform::Keyring* store = nullptr;
  EXPECT_FALSE(save(store, "t", AgentKind::codex, TokenItem::listener));
  EXPECT_FALSE(read(store, AgentKind::codex, TokenItem::listener));
  EXPECT_FALSE(runTask(VeltraneMCP::deleteToken(store, AgentKind::codex, TokenItem::listener)));
}

}  // namespace
}  // namespace veltrane
