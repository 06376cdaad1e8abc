#include <gtest/gtest.h>

#include <gio/gio.h>
#include <libsecret/secret.h>

#include "agents/tools/veltrane_mcp.h"
#include "platform/linux/secret_keyring.h"

namespace veltrane {
namespace {

using VeltraneMCP::TokenItem;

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
    VeltraneMCP::useKeyring(&keyring);
    for (AgentKind kind : kAllAgentKinds)
      for (TokenItem item : {TokenItem::listener, TokenItem::sessionKey})
        keyring.remove(VeltraneMCP::tokenQuery(kind, item));
  }
  void TearDown() override { VeltraneMCP::useKeyring(nullptr); }

  platform::linux_gtk::SecretKeyring keyring;
};

TEST_F(TokenStoreTest, QueriesNameTheFixedServicesAndTheKind) {
  EXPECT_EQ(VeltraneMCP::tokenQuery(AgentKind::claude, TokenItem::listener),
            (platform::Keyring::Query{"ai.veltrane.app.agent-listener", "claude"}));
  EXPECT_EQ(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::sessionKey),
            (platform::Keyring::Query{"ai.veltrane.app.agent-sessions", "codex"}));
}

TEST_F(TokenStoreTest, SaveReplaceReadAndDelete) {
  EXPECT_FALSE(VeltraneMCP::readToken(AgentKind::codex, TokenItem::listener));

  ASSERT_TRUE(VeltraneMCP::saveToken("first", AgentKind::codex, TokenItem::listener));
  ASSERT_TRUE(VeltraneMCP::saveToken("sk-codex", AgentKind::codex, TokenItem::sessionKey));
  ASSERT_TRUE(VeltraneMCP::saveToken("clé-ünïcode-✓", AgentKind::claude, TokenItem::listener));
  ASSERT_TRUE(VeltraneMCP::saveToken("second", AgentKind::codex, TokenItem::listener));

  EXPECT_EQ(VeltraneMCP::readToken(AgentKind::codex, TokenItem::listener), "second");
  EXPECT_EQ(VeltraneMCP::readToken(AgentKind::codex, TokenItem::sessionKey), "sk-codex");
  EXPECT_EQ(VeltraneMCP::readToken(AgentKind::claude, TokenItem::listener), "clé-ünïcode-✓");
  EXPECT_FALSE(VeltraneMCP::readToken(AgentKind::claude, TokenItem::sessionKey));
  // The value is the bare text, and a replace leaves one item, not two.
  EXPECT_EQ(keyring.read(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener)), "second");
  EXPECT_EQ(itemsFor(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener)), 1u);
  EXPECT_EQ(itemsFor(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::sessionKey)), 1u);

  // Disconnect deletes by the query.
  keyring.remove(VeltraneMCP::tokenQuery(AgentKind::codex, TokenItem::listener));
  EXPECT_FALSE(VeltraneMCP::readToken(AgentKind::codex, TokenItem::listener));
  EXPECT_EQ(VeltraneMCP::readToken(AgentKind::codex, TokenItem::sessionKey), "sk-codex");
}

TEST_F(TokenStoreTest, BytesThatAreNotUtf8ReadAsNothing) {
  auto query = VeltraneMCP::tokenQuery(AgentKind::claude, TokenItem::sessionKey);
  ASSERT_TRUE(keyring.replace(query, std::string("\xff\xfe\x00x", 4)));
  EXPECT_FALSE(VeltraneMCP::readToken(AgentKind::claude, TokenItem::sessionKey));
}

// A keyring whose writes fail: the old token must still be there.
class FailingWrites final : public platform::Keyring {
 public:
  explicit FailingWrites(platform::Keyring& real) : real_(real) {}
  std::optional<std::string> read(const Query& q) override { return real_.read(q); }
  bool replace(const Query&, std::string_view) override { return false; }
  bool remove(const Query& q) override { return real_.remove(q); }

 private:
  platform::Keyring& real_;
};

TEST_F(TokenStoreTest, AFailedSaveKeepsTheOldToken) {
  ASSERT_TRUE(VeltraneMCP::saveToken("old", AgentKind::claude, TokenItem::listener));
  FailingWrites failing(keyring);
  VeltraneMCP::useKeyring(&failing);
  EXPECT_FALSE(VeltraneMCP::saveToken("new", AgentKind::claude, TokenItem::listener));
  EXPECT_EQ(VeltraneMCP::readToken(AgentKind::claude, TokenItem::listener), "old");
}

TEST(TokenStoreWithoutKeyringTest, NothingIsReadOrSaved) {
  VeltraneMCP::useKeyring(nullptr);
  EXPECT_FALSE(VeltraneMCP::saveToken("t", AgentKind::codex, TokenItem::listener));
  EXPECT_FALSE(VeltraneMCP::readToken(AgentKind::codex, TokenItem::listener));
}

}  // namespace
}  // namespace veltrane
