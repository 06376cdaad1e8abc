/*
 * Test fixture that runs the agents model against a local test server. The server's
 * "/api/connected-agents" handlers mint tokens that the site then accepts at its tool endpoint.
 * Tokens live in a SecretKeyring and the login item in an autostart file under the test home; the
 * keyring items are cleared at the start and the end. Tests call ready() to build the model and
 * wait until it has found agents and read the login item. They then call connect() to run one flow
 * and inspect the traffic through apiRequests(), deletions() and stored().
 */
#pragma once

#include <atomic>
#include <fstream>
#include <mutex>

#include "agents/wake/wake_fixture.h"
#include "platform/linux/secret_keyring.h"
#include "platform/linux/xdg_autostart_login_item.h"

namespace veltrane::testing {

// The agents model against the stand-in's in-page API and "/mcp", with the
// tokens in the test session's Secret Service and the autostart entry in the
// test's home. The site mints tokens that the tool endpoint then accepts.
class ConnectTest : public WakeTest {
 public:
  static constexpr const char* kWorker = "w-7";

  ConnectTest() {
    tokenStore = &secrets;
    // Items left from an earlier test are deleted before the model can read them.
    forgetKeyring();
    site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}, {"displayName", "Ann Lee"}});
    // The handlers take `mutex` around the fields they share with the test body.
    standIn().on("POST", "/api/connected-agents", [this](const TestRequest& r) { return mint(r); });
    standIn().on("GET", "/api/connected-agents", [this](const TestRequest&) {
      std::lock_guard lock(mutex);
      return TestResponse::json(200,
                                json{{"workers", workers}, {"workerNames", workerNames}, {"tokens", otherTokens}}.dump());
    });
  }
  ~ConnectTest() override {
    if (model) {
      model->cancelTasks();
      // Waits up to 5 seconds for the cancelled tasks to finish before the keyring is cleared
      // beneath them.
      runUntil([&] { return model->ownedTasks() == 0; }, 5s);
    }
    forgetKeyring();
  }

  void forgetKeyring() {
    // Both token items of every agent kind are deleted, one task at a time.
    for (AgentKind kind : kAllAgentKinds)
      for (auto item : {VeltraneMCP::TokenItem::listener, VeltraneMCP::TokenItem::sessionKey})
        runTask(VeltraneMCP::deleteToken(&secrets, kind, item));
  }

  std::optional<std::string> stored(AgentKind kind, VeltraneMCP::TokenItem item) {
    return runTask(VeltraneMCP::readToken(&secrets, kind, item));
  }

  TestResponse mint(const TestRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    std::lock_guard lock(mutex);
    // Scopes of exactly ["read"] mint a listener token; any other body, including one with no
    // scopes, mints a session key.
    if (body.value("scopes", json()) == json{"read"}) {
      // When set, listenerReply is sent as the whole answer and nothing is minted.
      if (listenerReply) return TestResponse::json(200, listenerReply->dump());
      // `minted` numbers both kinds in one sequence: a listener then a key give "listener-1" then
      // "key-2".
      std::string token = "listener-" + std::to_string(++minted);
      // A listener request without a workerId is given worker "w-made".
      std::string id = body.value("workerId", std::string("w-made"));
      site.acceptToken(token, {id, "Desk " + id, "actor-" + id, "desk"});
      return TestResponse::json(200, json{{"worker", {{"id", id}, {"name", "Desk " + id}}},
                                          {"token", {{"token", token}, {"id", "tid-" + token}}}}.dump());
    }
    // keysMinted counts session keys only.
    ++keysMinted;
    std::string token = "key-" + std::to_string(++minted);
    std::string id = body.value("workerId", std::string());
    site.acceptToken(token, {id, "Desk " + id, "actor-" + id, "desk"});
    return TestResponse::json(200, json{{"token", {{"token", token}, {"id", "tid-" + token}}}}.dump());
  }

  // The in-page API requests of one kind, in order, as "METHOD path body".
  std::vector<std::string> apiRequests() const {
    std::vector<std::string> out;
    // Requests to any other path are left out, and a body that is not JSON adds nothing after the
    // path.
    for (const auto& r : standIn().requests()) {
      if (!r.path.starts_with("/api/connected-agents") && !r.path.starts_with("/api/access-tokens") &&
          r.path != "/api/conversations/actors")
        continue;
      json body = json::parse(r.body, nullptr, false);
      out.push_back(r.method + " " + r.path + (body.is_discarded() ? "" : " " + body.dump()));
    }
    return out;
  }

  std::vector<std::string> deletions() const {
    std::vector<std::string> out;
    for (const auto& r : standIn().requests())
      if (r.method == "DELETE") out.push_back(r.path);
    return out;
  }

  // Makes the model and lets it find the agents.
  void ready(std::function<void(AgentsModel::Dependencies&)> adjust = nullptr) {
    makeModel([&](AgentsModel::Dependencies& deps) {
      deps.loginItem = &loginItem;
      deps.showMainWindow = [this] { ++mainWindowShown; };
      if (adjust) adjust(deps);
    });
    // refreshFound runs to its end before the login item is watched.
    runTask(model->refreshFound());
    bool read = false;
    loginItem.whenRead([&] { read = true; });
    // runUntil drives the loop until whenRead's callback has run, and the test fails otherwise.
    ASSERT_TRUE(runUntil([&] { return read; }));
  }

  void connect(AgentKind kind, const std::string& choice, bool newWorker) {
    // The whole connection flow has 20 seconds.
    runTask(model->connectFlow().connect(kind, choice, newWorker), 20s);
  }

  std::filesystem::path autostartEntry() const { return home.configHome() / "autostart" / "ai.veltrane.app.desktop"; }

  platform::linux_gtk::SecretKeyring secrets;
  // The path comes from autostartEntry(), which reads `home`; `home` is declared outside this
  // class, so it is built before this member.
  platform::linux_gtk::XdgAutostartLoginItem loginItem{autostartEntry(), "/usr/bin/veltrane"};
  std::mutex mutex;
  std::optional<json> listenerReply;
  json otherTokens = json::array();
  // The workspace's workers as the site lists them.
  json workers = json::array();
  json workerNames = json::array();
  int minted = 0;
  std::atomic<int> keysMinted = 0;
  // Counts calls of the showMainWindow dependency set in ready().
  int mainWindowShown = 0;
};

}  // namespace veltrane::testing
