// Connecting and reconnecting an agent kind, session keys and
// disconnecting, against the stand-in and the session's Secret Service.
#include "connect_fixture.h"

#include "agents/tools/local/agent_config.h"
#include "agents/tools/local/agent_folders.h"
#include "agents/tools/local/agent_models.h"
#include "agents/wake/agents_connect_target.h"
#include "runtime/files.h"

namespace veltrane::testing {
namespace {

using VeltraneMCP::TokenItem;

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Connecting a kind that has no worker yet, from a seeded form, checks the whole chain in one
// pass: the exact sequence of site requests, the agent key written into the tool's configuration,
// both tokens in the keyring, the saved connection, the running listener and the autostart entry.
TEST_F(ConnectTest, ConnectingANewWorkerStoresListensMintsAKeyAndTurnsOnOpeningAtLogin) {
  ready();
  // A form is seeded first so the test can show that a successful connect removes it.
  model->store().connectForms[AgentKind::codex] = ConnectForm::make(AgentKind::codex, json::object(), std::nullopt, std::nullopt);
  connect(AgentKind::codex, "Build bot", true);
  EXPECT_FALSE(model->store().connectForms.contains(AgentKind::codex)) << "a connected kind's form goes";

  EXPECT_EQ(model->store().rows[AgentKind::codex].message, std::nullopt);
  EXPECT_FALSE(model->store().rows[AgentKind::codex].connecting);
  EXPECT_EQ(apiRequests(),
            (std::vector<std::string>{
                "GET /api/conversations/actors",
                R"(POST /api/connected-agents {"connectionName":"Veltrane for Linux, Codex","expiresInDays":365,"name":"Build bot","provider":"Codex","scopes":["read"]})",
                R"(POST /api/connected-agents {"connectionName":"Codex on this computer","scopes":["read","write"],"workerId":"w-made"})",
                "GET /api/connected-agents",
                R"(POST /api/connected-agents {"connectionName":"Codex on this computer","scopes":["read","write"],"workerId":"w-made"})",
            }));
  // The agent key went into the tool's own configuration, the check used the listener token.
  EXPECT_TRUE(AgentConfig::hasServerSection(readText(AgentConfig::codexConfigPath())));
  // Every call to the veltrane_me tool is recorded; the first one has to carry the listener token,
  // not the agent key.
  auto checks = site.toolCalls("veltrane_me");
  ASSERT_FALSE(checks.empty());
  EXPECT_EQ(checks.front().token, "listener-1");

  EXPECT_EQ(stored(AgentKind::codex, TokenItem::listener), "listener-1");
  EXPECT_EQ(stored(AgentKind::codex, TokenItem::sessionKey), "key-3");
  AgentsState saved = savedState();
  ASSERT_TRUE(saved.connections.contains(AgentKind::codex));
  const auto& c = saved.connections.at(AgentKind::codex);
  EXPECT_EQ(c.workerId, "w-made");
  EXPECT_EQ(c.workerName, "Desk w-made");
  EXPECT_EQ(c.workerActorId, "actor-w-made");
  EXPECT_EQ(c.personActorId, "actor-ann");
  EXPECT_EQ(c.personHandle, "ann");
  EXPECT_EQ(c.listenerTokenId, "tid-listener-1");
  EXPECT_EQ(c.sessionKeyId, "tid-key-3");
  EXPECT_EQ(c.sessionKeyWorkerId, "w-made");
  EXPECT_EQ(c.folder, AgentConfig::defaultFolder(AgentKind::codex));
  EXPECT_TRUE(model->listener().isListening(AgentKind::codex));
  EXPECT_EQ(model->store().rows[AgentKind::codex].status, AgentsModel::ListenStatus::listening);

  // The autostart entry is written after connect returns, so the test waits for the file before
  // reading it.
  ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(autostartEntry()); }));
  EXPECT_TRUE(platform::linux_gtk::XdgAutostartLoginItem::entryOpensAtLogin(readText(autostartEntry())));
  // A connect sends exactly one modelChoiceChanged message to the page.
  EXPECT_EQ(std::count(pageMessages.begin(), pageMessages.end(), json{{"type", "modelChoiceChanged"}}), 1);
  // A successful connect revokes nothing.
  EXPECT_TRUE(deletions().empty());
}

// Each case breaks one step of the connect. The test then checks the row's text, whether a
// listener token stayed in the keyring, whether only the agent key of this attempt was revoked,
// and whether the main window was raised.
TEST_F(ConnectTest, AFailedStepShowsItsTextAndStoresNoConnection) {
  struct Case {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    bool listenerStored;
    bool agentKeyDeleted;
    bool mainWindowShown;
  };
  // Both malformed listener replies fall back to this shared failure text rather than a text of
  // their own.
  const std::string generic = ConnectFlow::kGenericFailure;
  std::vector<Case> cases = {
      {"no worker id",
       [this] { listenerReply = json{{"worker", {{"name", "X"}}}, {"token", {{"token", "t"}, {"id", "i"}}}}; },
       generic, false, false, false},
      {"no token",
       [this] { listenerReply = json{{"worker", {{"id", "w-1"}}}, {"token", {{"id", "i"}}}}; },
       generic, false, false, false},
      {"the tool's set-up cannot be written",
       [] {
         // A file where the tool's folder should be.
         std::ofstream(AgentConfig::codexConfigPath().parent_path()) << "in the way";
       },
       "Codex would not save its Veltrane setup. Open Codex once, then try again.", true, true, false},
      {"the first check fails", [this] { site.failEndpoint(500, 1); },
       "Connected, but Veltrane did not answer the first check. Try again.", true, false, false},
      {"signed out", [this] { site.setPerson(std::nullopt); }, "Sign in to Veltrane first.", false,
       false, true},
  };
  ready();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared state is reset for every case so that an earlier case's reply, tokens, tool folder or
    // signed-out person cannot leak into the next one.
    listenerReply.reset();
    forgetKeyring();
    std::filesystem::remove_all(AgentConfig::codexConfigPath().parent_path());
    // Signs the person back in, because the "signed out" case clears it.
    site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}, {"displayName", "Ann Lee"}});
    // Baselines taken before the attempt, so the checks below count only what this attempt deleted
    // or showed.
    size_t before = deletions().size();
    int shown = mainWindowShown;
    c.arrange();
    connect(AgentKind::codex, "w-1", false);
    EXPECT_EQ(model->store().rows[AgentKind::codex].message, c.message);
    EXPECT_FALSE(model->store().rows[AgentKind::codex].connecting);
    EXPECT_EQ(stored(AgentKind::codex, TokenItem::listener).has_value(), c.listenerStored);
    EXPECT_FALSE(savedState().connections.contains(AgentKind::codex));
    EXPECT_FALSE(model->listener().isListening(AgentKind::codex));
    auto deleted = deletions();
    // Drops the deletions made by earlier cases, leaving only those of this attempt.
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<long>(before));
    // The fixture's minted counter names the last agent key, so the expected path is "tid-key-"
    // followed by that number. With minted at 2 this gives "/api/access-tokens/tid-key-2".
    if (c.agentKeyDeleted)
      EXPECT_EQ(deleted, std::vector<std::string>{"/api/access-tokens/tid-key-" + std::to_string(minted)})
          << "exactly the agent key made by this attempt";
    else
      EXPECT_TRUE(deleted.empty());
    // Only the signed-out case raises the main window, once.
    EXPECT_EQ(mainWindowShown - shown, c.mainWindowShown ? 1 : 0);
    // Removes the tool folder, or the file standing in its place, so the next case can create the
    // folder again.
    std::filesystem::remove_all(AgentConfig::codexConfigPath().parent_path());
  }
}

// A connected codex with its own settings, its listener token "old-listener"
// (id "tid-old") and a session key (id "tid-old-key").
AgentConnection connectedCodex(const std::string& folder) {
  // The model, effort, ready flag, seen list and lastSeenId are the settings that the reconnect
  // test expects to survive, or to be reset, depending on the worker.
  AgentConnection c;
  c.workerId = "w-7";
  c.workerName = "Desk w-7";
  c.personActorId = "actor-ann";
  c.personHandle = "ann";
  c.listenerTokenId = "tid-old";
  c.sessionKeyId = "tid-old-key";
  c.sessionKeyWorkerId = "w-7";
  c.workerActorId = "actor-w-7";
  c.folder = folder;
  c.model = "gpt-5.2";
  c.effort = "high";
  c.access = WakeAccess::readAndReply;
  c.onlyMe = false;
  c.ready = true;
  c.seen = {"i-1", "i-2"};
  c.lastSeenId = "i-2";
  return c;
}

// Reconnects an already connected codex three ways. Each time, the old listener token "tid-old"
// has to be revoked once, the keyring and the saved connection have to name the same new token,
// and the folder, model and effort have to be kept.
TEST_F(ConnectTest, ReconnectingRevokesTheOldListenerTokenAndKeepsTheSettingsOfTheSameWorker) {
  struct Case {
    const char* name;
    std::string worker;
    bool checkFails;
  };
  std::vector<Case> cases = {
      {"the same worker", "w-7", false},
      {"another worker", "w-8", false},
      {"the same worker, first check failing", "w-7", true},
  };
  // The listen loop that a connect starts leaves the inbox marks alone.
  site.failTool("veltrane_inbox", "Not now.");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The last case's model writes nothing more.
    if (model) {
      // The previous case's model is cancelled, and the test waits until it owns no tasks before
      // dropping it, so that none of its tasks writes state after this case reseeds.
      model->cancelTasks();
      runUntil([&] { return model->ownedTasks() == 0; }, 5s);
      model.reset();
    }
    // Drains pending state writes, so the seed below is not overwritten by a late save.
    AgentsState::queue().drain();
    std::string folder = (home.path() / "work").string();
    AgentsState state;
    state.connections[AgentKind::codex] = connectedCodex(folder);
    seed(state);
    forgetKeyring();
    runTask(VeltraneMCP::saveToken(&secrets, "old-listener", AgentKind::codex, TokenItem::listener));
    site.acceptToken("old-listener", {"w-7", "Desk w-7", "actor-w-7", "desk"});
    // The tool has its server already: no agent key this time.
    std::filesystem::create_directories(AgentConfig::codexConfigPath().parent_path());
    // Writing the Veltrane section in advance means the tool already has its server, so no agent
    // key is minted here.
    AgentConfig::writeCodexSection(AgentConfig::codexConfigPath(), testing::standInSiteURL(), "agent-key");
    ready();
    size_t before = deletions().size();
    // failEndpoint(500, 1) makes the first check after connecting fail once.
    if (c.checkFails) site.failEndpoint(500, 1);

    connect(AgentKind::codex, c.worker, false);

    auto deleted = deletions();
    deleted.erase(deleted.begin(), deleted.begin() + static_cast<long>(before));
    // Revocation can land after connect returns, so the test waits until "tid-old" has been
    // deleted exactly once since the baseline.
    ASSERT_TRUE(runUntil([&] {
      auto all = deletions();
      return std::count(all.begin() + static_cast<long>(before), all.end(), "/api/access-tokens/tid-old") == 1;
    })) << "the old listener token is revoked once the new one is stored";
    auto saved = savedState().connections.at(AgentKind::codex);
    auto listener = stored(AgentKind::codex, TokenItem::listener);
    ASSERT_TRUE(listener);
    EXPECT_NE(*listener, "old-listener");
    // The id the connection saves must match the new keyring token, for example "tid-listener-4"
    // for "listener-4".
    EXPECT_EQ(saved.listenerTokenId, "tid-" + *listener) << "the keyring holds the token the connection names";
    EXPECT_EQ(saved.folder, folder);
    EXPECT_EQ(saved.model, "gpt-5.2");
    EXPECT_EQ(saved.effort, "high");
    EXPECT_FALSE(saved.onlyMe);
    // When the check fails, only the kept settings and the message are checked.
    if (c.checkFails) {
      EXPECT_EQ(model->store().rows[AgentKind::codex].message,
                "Connected, but Veltrane did not answer the first check. Try again.");
      continue;
    }
    EXPECT_EQ(saved.workerId, c.worker);
    // The same worker keeps ready and its seen marks ("i-1", "i-2" and last "i-2"). A different
    // worker starts with ready false, an empty seen list and no lastSeenId.
    bool same = c.worker == "w-7";
    EXPECT_EQ(saved.ready, same);
    EXPECT_EQ(saved.seen, (same ? std::vector<std::string>{"i-1", "i-2"} : std::vector<std::string>{}));
    EXPECT_EQ(saved.lastSeenId, same ? std::optional<std::string>("i-2") : std::nullopt);
  }
}

// Three concurrent sessionKey requests for one kind, with a stored key the site refuses, have to
// share a single newly minted key.
TEST_F(ConnectTest, ConcurrentSessionKeyRequestsOfAKindMintOneKey) {
  AgentsState state;
  AgentConnection c = connectedCodex((home.path() / "work").string());
  c.sessionKeyWorkerId = "w-7";
  state.connections[AgentKind::codex] = c;
  seed(state);
  {
    // Holds the fixture's mutex while replacing otherTokens.
    std::lock_guard lock(mutex);
    // Another token of the worker widens the key's scopes.
    otherTokens = json::array({{{"workerId", "w-7"}, {"scopes", {"read", "tickets"}}},
                               {{"workerId", "w-other"}, {"scopes", {"admin"}}},
                               {{"workerId", "w-7"}, {"scopes", "not a list"}}});
  }
  // A stored key the server refuses.
  runTask(VeltraneMCP::saveToken(&secrets, "refused-key", AgentKind::codex, TokenItem::sessionKey));
  // The site refuses the stored key, which forces the flow to mint a new one.
  site.refuseToken("refused-key");
  ready();

  std::vector<std::optional<AgentSessionStarter::Identity>> got(3);
  std::vector<TaskHandle> handles;
  int done = 0;
  // The coroutine takes the model, its result slot and the counter as parameters rather than
  // lambda captures, because parameters are copied into the coroutine frame while captures would
  // die with the temporary lambda.
  for (auto& slot : got)
    handles.push_back(spawn([](AgentsModel* m, std::optional<AgentSessionStarter::Identity>* out, int* n) -> Task<void> {
      *out = co_await m->connectFlow().sessionKey(AgentKind::codex);
      ++*n;
    }(model.get(), &slot, &done)));
  // Waits until all three requests have ended.
  ASSERT_TRUE(runUntil([&] { return done == 3; }));

  // Only one mint happened, and all three callers got the same identity.
  EXPECT_EQ(keysMinted, 1);
  ASSERT_TRUE(got[0]);
  for (const auto& identity : got) EXPECT_EQ(identity, got[0]);
  EXPECT_EQ(got[0]->workerId, "w-7");
  EXPECT_EQ(stored(AgentKind::codex, TokenItem::sessionKey), got[0]->key);
  auto saved = savedState().connections.at(AgentKind::codex);
  EXPECT_EQ(saved.sessionKeyId, "tid-" + got[0]->key);
  auto posts = standIn().requestsTo("/api/connected-agents");
  ASSERT_FALSE(posts.empty());
  // The new key's scopes are the union of "read" and "tickets" from w-7's other token plus
  // "write". The admin scope of w-other and the non-list entry are ignored.
  EXPECT_EQ(json::parse(posts.back().body)["scopes"], json({"read", "tickets", "write"}));
  // The refused key "tid-old-key" is the only token revoked.
  EXPECT_EQ(deletions(), std::vector<std::string>{"/api/access-tokens/tid-old-key"});

  // Once it has ended, the next request checks the stored key and mints none.
  auto again = runTask(model->connectFlow().sessionKey(AgentKind::codex));
  EXPECT_EQ(again, got[0]);
  EXPECT_EQ(keysMinted, 1);
}

// A wake needs the session key at once: one seen working a short while ago
// is taken from memory, without a keyring read or a check on the site, until
// its recheck is due; from then on the keyring and the site are asked again.
struct KeyReuseCase {
  // Names the parameter case and the generated test.
  const char* name;
  // Overrides timings.connecting.keyRecheck, the time a key seen working is reused from memory.
  std::chrono::milliseconds recheck;
  int keyringReads;  // over four requests in a row
  // Count of veltrane_me calls over the same four requests.
  size_t siteChecks;
};

// Runs the connect fixture once for each KeyReuseCase value.
class KeyReuseTest : public ConnectTest, public ::testing::WithParamInterface<KeyReuseCase> {};

TEST_P(KeyReuseTest, ASessionKeySeenWorkingIsReusedUntilItsRecheck) {
  AgentsState state;
  AgentConnection c = connectedCodex((home.path() / "work").string());
  c.sessionKeyWorkerId = "w-7";
  state.connections[AgentKind::codex] = c;
  seed(state);
  runTask(VeltraneMCP::saveToken(&secrets, "stored-key", AgentKind::codex, TokenItem::sessionKey));
  site.acceptToken("stored-key", {"w-7", "Desk w-7", "actor-w-7", "desk"});
  int keyringReads = 0;
  // The dependencies are changed before the model is built: the recheck time comes from the
  // parameter, and keyring reads of the session key are counted by wrapping readToken.
  ready([&](AgentsModel::Dependencies& deps) {
    deps.timings.connecting.keyRecheck = GetParam().recheck;
    deps.readToken = [this, &keyringReads](AgentKind kind, TokenItem item) {
      if (item == TokenItem::sessionKey) ++keyringReads;
      return VeltraneMCP::readToken(&secrets, kind, item);
    };
  });
  // Baseline, so that checks made during setup are not counted.
  size_t checksBefore = site.toolCalls("veltrane_me").size();

  for (int i = 0; i < 4; ++i) {
    auto identity = runTask(model->connectFlow().sessionKey(AgentKind::codex));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->key, "stored-key");
    EXPECT_EQ(identity->workerId, "w-7");
  }
  // With a one-hour recheck, only the first of the four requests reads the keyring and checks the
  // site (1 and 1). With a 0 ms recheck, every request does (4 and 4).
  EXPECT_EQ(keyringReads, GetParam().keyringReads);
  EXPECT_EQ(site.toolCalls("veltrane_me").size() - checksBefore, GetParam().siteChecks);
  // The stored key is accepted, so no key is minted in either case.
  EXPECT_EQ(keysMinted, 0);

  // A disconnect forgets the key kept in memory.
  model->connectFlow().disconnect(AgentKind::codex);
  EXPECT_EQ(model->connectFlow().workerKey(AgentKind::codex), std::nullopt);
}

// The name generator uses each case's name, which gives test names such as
// Recheck/KeyReuseTest.ASessionKeySeenWorkingIsReusedUntilItsRecheck/DueEveryTime.
INSTANTIATE_TEST_SUITE_P(Recheck, KeyReuseTest,
                         ::testing::Values(KeyReuseCase{"WithinTheRecheck", std::chrono::hours(1), 1, 1},
                                           KeyReuseCase{"DueEveryTime", std::chrono::milliseconds(0), 4, 4}),
                         [](const auto& info) { return std::string(info.param.name); });

// Disconnecting codex has to stop its listener, reset its row, revoke both its tokens and clear
// them from the keyring, and drop its chats, next-chat choices and held and waiting items.
// Claude's connection, claude's token and every session must stay.
TEST_F(ConnectTest, DisconnectingForgetsTheKindButKeepsItsSessions) {
  AgentsState state;
  state.connections[AgentKind::codex] = connectedCodex((home.path() / "work").string());
  state.connections[AgentKind::claude] = connection();
  auto chat = [](AgentKind kind, const std::string& thread) {
    AgentChat c;
    c.kind = kind;
    c.threadKey = thread;
    return c;
  };
  // Each kind gets one chat, one nextChats entry keyed "<kind>|c1", one held item, one waiting
  // item and one session, all on thread "ticket:t1".
  for (AgentKind kind : kAllAgentKinds) {
    state.chats[chatKey(kind, "ticket:t1")] = chat(kind, "ticket:t1");
    state.nextChats[std::string(toString(kind)) + "|c1"] = AgentChatChoice{"m", std::nullopt};
    WakeItem item;
    item.kind = kind;
    item.item.id = std::string(toString(kind)) + "-item";
    item.threadKey = "ticket:t1";
    state.held.push_back(item);
    state.waiting.push_back(item);
    WakeSession session;
    session.id = std::string(toString(kind)) + "-session";
    session.kind = kind;
    session.threadKey = "ticket:t1";
    state.sessions.push_back(session);
  }
  seed(state);
  runTask(VeltraneMCP::saveToken(&secrets, "old-listener", AgentKind::codex, TokenItem::listener));
  runTask(VeltraneMCP::saveToken(&secrets, "old-key", AgentKind::codex, TokenItem::sessionKey));
  runTask(VeltraneMCP::saveToken(&secrets, "claude-listener", AgentKind::claude, TokenItem::listener));
  site.acceptToken("old-listener", {"w-7", "Desk w-7", "actor-w-7", "desk"});
  ready();
  // Starts listening first, so the disconnect has a listener to stop.
  runTask(model->listener().listen(AgentKind::codex));
  ASSERT_TRUE(model->listener().isListening(AgentKind::codex));

  model->connectFlow().disconnect(AgentKind::codex);

  EXPECT_FALSE(model->listener().isListening(AgentKind::codex));
  // The codex row goes back to a default-constructed Row.
  EXPECT_EQ(model->store().rows[AgentKind::codex], AgentsModel::Row{});
  // Revocation, clearing the keyring and reloading the form happen after disconnect returns, so
  // the test waits for all of them together.
  ASSERT_TRUE(runUntil([&] {
    return deletions().size() == 2 && model->store().connectForms.contains(AgentKind::codex) &&
           !model->store().loadingConnectForms && !stored(AgentKind::codex, TokenItem::listener) &&
           !stored(AgentKind::codex, TokenItem::sessionKey);
  }));
  auto deleted = deletions();
  // The two revocations can finish in either order, so they are sorted before comparing.
  std::sort(deleted.begin(), deleted.end());
  EXPECT_EQ(deleted, (std::vector<std::string>{"/api/access-tokens/tid-old", "/api/access-tokens/tid-old-key"}));
  // Only the disconnected kind gets a connect form again.
  EXPECT_FALSE(model->store().connectForms.contains(AgentKind::claude)) << "a connected kind gets no form";
  EXPECT_EQ(stored(AgentKind::claude, TokenItem::listener), "claude-listener");

  AgentsState saved = savedState();
  EXPECT_FALSE(saved.connections.contains(AgentKind::codex));
  EXPECT_TRUE(saved.connections.contains(AgentKind::claude));
  // Chat and nextChats keys start with the kind's name, so no "codex|" key may remain.
  for (const auto& [key, c] : saved.chats) EXPECT_FALSE(key.starts_with("codex|")) << key;
  for (const auto& [key, c] : saved.nextChats) EXPECT_FALSE(key.starts_with("codex|")) << key;
  EXPECT_EQ(saved.chats.size(), 1u);
  EXPECT_EQ(saved.nextChats.size(), 1u);
  // Only claude's held and waiting items are kept.
  for (const auto* list : {&saved.held, &saved.waiting}) {
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front().kind, AgentKind::claude);
  }
  // Sessions are not removed on disconnect, so the seeded count of two stays.
  EXPECT_EQ(saved.sessions.size(), 2u);
  EXPECT_EQ(std::count(pageMessages.begin(), pageMessages.end(), json{{"type", "modelChoiceChanged"}}), 1);
}

// Each setter saves the state right away, so savedState is read straight after every call.
TEST_F(ConnectTest, SettersSaveTheStateEachTime) {
  AgentsState state;
  state.connections[AgentKind::codex] = connectedCodex((home.path() / "work").string());
  state.connections[AgentKind::claude] = connection();
  seed(state);
  ready();
  // Puts a message on the row so the test can check that setFolder clears it.
  model->store().rows[AgentKind::codex].message = "Something earlier";

  model->setFolder("/srv/elsewhere", AgentKind::codex);
  EXPECT_EQ(savedState().connections.at(AgentKind::codex).folder, "/srv/elsewhere");
  EXPECT_EQ(model->store().rows[AgentKind::codex].message, std::nullopt);

  model->setEffort("high", AgentKind::claude);
  EXPECT_EQ(savedState().connections.at(AgentKind::claude).effort, "high");
  auto models = AgentConfig::models(AgentKind::claude);
  ASSERT_FALSE(models.empty());
  model->setModel(models.front().id, AgentKind::claude);
  // After a model change, the effort is kept only if the new model offers "high"; otherwise it is
  // cleared.
  auto offered = AgentConfig::efforts(AgentKind::claude, models.front().id);
  bool keeps = std::find(offered.begin(), offered.end(), "high") != offered.end();
  EXPECT_EQ(savedState().connections.at(AgentKind::claude).effort,
            keeps ? std::optional<std::string>("high") : std::nullopt);
  EXPECT_EQ(savedState().connections.at(AgentKind::claude).model, models.front().id);
  // true is set twice to show that repeating the same value still saves. On every call, each
  // connection's ready flag and lastSeenId are cleared.
  for (bool paused : {true, true, false}) {
    model->setPaused(paused);
    AgentsState saved = savedState();
    EXPECT_EQ(saved.paused, paused);
    for (const auto& [kind, c] : saved.connections) {
      EXPECT_FALSE(c.ready);
      EXPECT_EQ(c.lastSeenId, std::nullopt);
    }
  }
  // These setters together send two modelChoiceChanged messages to the page.
  EXPECT_EQ(std::count(pageMessages.begin(), pageMessages.end(), json{{"type", "modelChoiceChanged"}}), 2);
}

// A connect whose worker was created but whose first check failed should offer that worker again,
// so a retry does not create a second one.
TEST_F(ConnectTest, AWorkerMadeByAFailedAttemptIsOfferedAgainUnderTheChosenName) {
  ready();
  runTask(model->connectFlow().loadConnectForms(false));
  ASSERT_TRUE(model->store().connectForms.contains(AgentKind::codex));
  // With no workers listed, the form starts without the person's own worker.
  EXPECT_FALSE(model->store().connectForms[AgentKind::codex].usesYourWorker);
  // The site replies with a new worker w-new, then the first check fails once.
  listenerReply = json{{"worker", {{"id", "w-new"}}}, {"token", {{"token", "listener-x"}, {"id", "tid-x"}}}};
  site.failEndpoint(500, 1);
  connect(AgentKind::codex, "Night shift", true);
  ASSERT_TRUE(model->store().rows[AgentKind::codex].message);

  // Trying again connects the worker just made instead of making another.
  const ConnectForm& form = model->store().connectForms.at(AgentKind::codex);
  EXPECT_EQ(form.yourWorkers, (std::vector<ConnectForm::Worker>{{"w-new", "Night shift"}}));
  EXPECT_EQ(form.choice(), (ConnectForm::Choice{false, "w-new"}));
  // takenNames holds names in lower case, so "Night shift" shows up as "night shift".
  EXPECT_TRUE(form.takenNames.contains("night shift"));
  // The form is marked edited, which is what lets a later reload keep the choice.
  EXPECT_TRUE(form.edited);

  // The site lists it from now on; a reload keeps it chosen.
  workers = json::array({json{{"id", "w-old"}, {"name", "Old"}, {"mine", true}, {"provider", "Codex"}},
                         json{{"id", "w-new"}, {"name", "Night shift"}, {"mine", true}, {"provider", "Codex"}}});
  runTask(model->connectFlow().loadConnectForms(false));
  // Once the site lists w-new as one of the person's workers, the reload still keeps it chosen.
  EXPECT_EQ(model->store().connectForms.at(AgentKind::codex).choice(), (ConnectForm::Choice{false, "w-new"}));
}

// A reload rebuilds forms the person has not touched from the site's current list, but keeps an
// edited one as it is.
TEST_F(ConnectTest, AReloadKeepsEditedFormsAndRebuildsUntouchedOnes) {
  auto worker = [](const char* id, const char* provider) {
    return json{{"id", id}, {"name", std::string("Desk ") + id}, {"mine", true}, {"provider", provider}};
  };
  workers = json::array({worker("c-1", "Claude Code"), worker("x-1", "Codex"), worker("x-2", "Codex")});
  ready();
  // offerableKinds follows the providers of the listed workers: claude for "Claude Code" and codex
  // for "Codex".
  ASSERT_EQ(model->store().offerableKinds(), (std::vector<AgentKind>{AgentKind::claude, AgentKind::codex}));
  runTask(model->connectFlow().loadConnectForms(false));
  ASSERT_EQ(model->store().connectForms.size(), 2u);
  EXPECT_EQ(model->store().connectForms[AgentKind::claude].workerId, "c-1");
  EXPECT_EQ(model->store().connectForms[AgentKind::codex].workerId, "x-1");

  // The user picks the second codex worker; claude stays untouched.
  ConnectForm edited = model->store().connectForms[AgentKind::codex];
  edited.workerId = "x-2";
  edited.edited = true;
  model->store().connectForms[AgentKind::codex] = edited;

  // New workers c-0 and x-0 are put at the front, so a rebuilt form would pick them.
  workers = json::array({worker("c-0", "Claude Code"), worker("c-1", "Claude Code"), worker("x-0", "Codex"),
                         worker("x-1", "Codex"), worker("x-2", "Codex")});
  runTask(model->connectFlow().loadConnectForms(false));
  // The edited codex form still points at x-2, now with all three codex workers offered.
  EXPECT_EQ(model->store().connectForms[AgentKind::codex].workerId, "x-2") << "the user's choice survives";
  EXPECT_EQ(model->store().connectForms[AgentKind::codex].yourWorkers.size(), 3u);
  EXPECT_EQ(model->store().connectForms[AgentKind::claude].workerId, "c-0") << "rebuilt: the site's first worker";
  EXPECT_FALSE(model->store().connectForms[AgentKind::claude].edited);
}

// When listing fails, the generic text goes only to rows that show no form, and existing forms and
// the loading flag are left as they were.
TEST_F(ConnectTest, AFailedLoadShowsItsTextOnlyWhereNoFormIsShown) {
  ready();
  // The row's earlier text is replaced by the failure text.
  model->store().rows[AgentKind::claude].message = "Earlier";
  ConnectForm shown = ConnectForm::make(AgentKind::codex, json::object(), std::nullopt, std::nullopt);
  model->store().connectForms[AgentKind::codex] = shown;
  // A 500 on the list makes the load fail.
  standIn().on("GET", "/api/connected-agents", [](const TestRequest&) { return TestResponse::json(500, "{}"); });
  runTask(model->connectFlow().loadConnectForms(true));
  EXPECT_EQ(model->store().rows[AgentKind::claude].message, ConnectFlow::kGenericFailure);
  EXPECT_EQ(model->store().rows[AgentKind::codex].message, std::nullopt);
  // The codex form that was already shown is kept exactly, and no form is added for claude.
  EXPECT_EQ(model->store().connectForms, (std::map<AgentKind, ConnectForm>{{AgentKind::codex, shown}}));
  EXPECT_FALSE(model->store().loadingConnectForms);

  // Signed out: the main window is shown for the "Try again" button only.
  site.setPerson(std::nullopt);
  standIn().on("GET", "/api/connected-agents", [](const TestRequest&) { return TestResponse::json(401, "{}"); });
  // The main window is raised only when loadConnectForms is called with true.
  for (bool clear : {false, true}) {
    int shown = mainWindowShown;
    runTask(model->connectFlow().loadConnectForms(clear));
    EXPECT_EQ(mainWindowShown - shown, clear ? 1 : 0);
  }
}

// AgentsConnectTarget gets the model through a callback and forwards the page's wishes, connection
// lookups and window requests to it.
TEST_F(ConnectTest, ThePagesConnectRequestReachesTheModel) {
  AgentsState state;
  state.connections[AgentKind::codex] = connectedCodex((home.path() / "work").string());
  seed(state);
  ready();
  AgentsConnectTarget target([this] { return model; });

  // A wish for a worker not listed yet waits for the load that lists it.
  target.setWantedWorker(AgentKind::claude, "w-9");
  EXPECT_EQ(model->store().wantedWorkers[AgentKind::claude], "w-9");
  target.applyWantedWorker(AgentKind::claude);
  EXPECT_TRUE(model->store().wantedWorkers.contains(AgentKind::claude));
  workers = json::array({json{{"id", "w-8"}, {"mine", true}, {"provider", "Claude Code"}},
                         json{{"id", "w-9"}, {"mine", true}, {"provider", "Claude Code"}}});
  // The load that lists w-9 uses up the wish, chooses that worker and marks the form edited.
  runTask(model->connectFlow().loadConnectForms(false));
  EXPECT_FALSE(model->store().wantedWorkers.contains(AgentKind::claude));
  EXPECT_EQ(model->store().connectForms[AgentKind::claude].choice(), (ConnectForm::Choice{false, "w-9"}));
  EXPECT_TRUE(model->store().connectForms[AgentKind::claude].edited);
  // When the worker is already listed, applying the wish sets it on the form at once.
  target.setWantedWorker(AgentKind::claude, "w-8");
  target.applyWantedWorker(AgentKind::claude);
  EXPECT_EQ(model->store().connectForms[AgentKind::claude].workerId, "w-8");
  // Passing nullopt takes the wish back.
  target.setWantedWorker(AgentKind::claude, std::nullopt);
  EXPECT_FALSE(model->store().wantedWorkers.contains(AgentKind::claude));

  // Only codex is connected, so only codex has a connection to report.
  auto connection = target.connection(AgentKind::codex);
  ASSERT_TRUE(connection);
  EXPECT_EQ(connection->workerId, "w-7");
  EXPECT_EQ(connection->workerName, "Desk w-7");
  EXPECT_FALSE(target.connection(AgentKind::claude));

  // The window is shown after showConnectWindow returns, not during the call, so the count is
  // still 0 straight after it.
  target.showConnectWindow();
  EXPECT_EQ(connectWindowShown, 0) << "shown later, never within the page's command";
  ASSERT_TRUE(runUntil([&] { return connectWindowShown == 1; }));
}

}  // namespace
}  // namespace veltrane::testing
