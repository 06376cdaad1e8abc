#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "agents/wake/agents_model.h"
#include "platform/keyring.h"
#include "support/direct_site_requests.h"
#include "support/main_loop_helpers.h"
#include "support/site_stand_in.h"
#include "support/temp_home.h"

namespace veltrane::testing {

using nlohmann::json;

// The keyring of one test, in memory.
class MemoryKeyring final : public platform::Keyring {
 public:
  // Entries are keyed by service, "/" and account; a missing entry reads as nullopt.
  Task<std::optional<std::string>> read(Query q) override {
    auto it = items.find(q.service + "/" + q.account);
    if (it == items.end()) co_return std::nullopt;
    co_return it->second;
  }
  // Replace and remove always report success.
  Task<bool> replace(Query q, std::string secret) override {
    put(q, secret);
    co_return true;
  }
  Task<bool> remove(Query q) override {
    drop(q);
    co_return true;
  }
  void put(const Query& q, const std::string& secret) { items[q.service + "/" + q.account] = secret; }
  void drop(const Query& q) { items.erase(q.service + "/" + q.account); }
  std::map<std::string, std::string> items;
};

// Keeps onClick so a test can call it as if the notice had been clicked.
struct PostedNotice {
  std::string identifier, title, body;
  std::function<void()> onClick;
};

class RecordingNotices final : public AgentNotices {
 public:
  void post(const std::string& identifier, const std::string& title, const std::string& body,
            std::function<void()> onClick) override {
    posted.push_back({identifier, title, body, std::move(onClick)});
  }
  std::vector<PostedNotice> posted;
};

// An engine of scripted turns, for the wake side's own rules.
class ScriptedEngine final : public WakeEngine {
 public:
  void setOnTurnEnded(TurnEnded handler) override { onTurnEnded = std::move(handler); }
  void restore() override { ++restores; }
  // Each request is recorded before any failure is raised, so failed runs still count. Each run
  // pops one queued failure, and a null entry lets that run succeed. A successful run marks the
  // chat key as running.
  Task<std::string> run(TurnRequest request) override {
    requests.push_back(request);
    if (!failures.empty()) {
      auto failure = failures.front();
      failures.pop_front();
      if (failure) std::rethrow_exception(failure);
    }
    // Without a continuing id, the name counts all requests so far; a second, fresh run gets
    // "session-2".
    std::string id = request.continuing.value_or("session-" + std::to_string(requests.size()));
    turns[request.chatKey] = TurnPhase::running;
    co_return id;
  }
  bool isRunning(const std::string& key) const override {
    auto it = turns.find(key);
    return it != turns.end() && it->second == TurnPhase::running;
  }
  std::optional<TurnPhase> turnPhase(const std::string& key) const override {
    auto it = turns.find(key);
    if (it == turns.end()) return std::nullopt;
    return it->second;
  }
  // A chat's turn settles as it stands: taken in its phase, none without one.
  Task<SettledStart> settle(std::string key, std::string startId) override {
    settled.emplace_back(key, startId);
    // A scripted answer for the key takes precedence over the phase-based default below.
    if (auto scripted = settles.find(key); scripted != settles.end()) co_return scripted->second;
    SettledStart out;
    if (auto it = turns.find(key); it != turns.end()) {
      out.fate = StartFate::taken;
      out.phase = it->second;
    }
    co_return out;
  }
  // Records every steer; it succeeds only when steerAnswer is set and the chat's turn is running.
  Task<bool> steer(std::string key, std::string text, std::vector<std::string> messageIds) override {
    steered.emplace_back(key, text);
    steeredIds.push_back(std::move(messageIds));
    co_return steerAnswer && isRunning(key);
  }
  void stopIdle() override { ++idleStops; }

  // Splits a chat key of the form "kind|thread" at its first "|", so "claude|conversation:c1:m1"
  // reports claude and "conversation:c1:m1". The kind part must parse, as its result is
  // dereferenced.
  void endTurn(const std::string& key, bool failed) {
    turns[key] = failed ? TurnPhase::failed : TurnPhase::finished;
    auto at = key.find('|');
    if (onTurnEnded) onTurnEnded(*agentKindFromString(key.substr(0, at)), key.substr(at + 1), failed);
  }

  TurnEnded onTurnEnded;
  std::vector<TurnRequest> requests;
  std::deque<std::exception_ptr> failures;  // one per run; null lets it succeed
  std::map<std::string, TurnPhase> turns;
  std::vector<std::pair<std::string, std::string>> steered;
  std::vector<std::vector<std::string>> steeredIds;
  std::vector<std::pair<std::string, std::string>> settled;
  std::map<std::string, SettledStart> settles;  // by chat key
  bool steerAnswer = true;
  int restores = 0;
  int idleStops = 0;
};

// One worker per kind, its listener token and session key, agents.json
// seeded with the connection, and the scripted site on the stand-in.
class WakeTest : public ::testing::Test {
 protected:
  static constexpr const char* kListener = "listener-claude";
  static constexpr const char* kWorkerKey = "worker-key-claude";

  // Both the listener token and the session key resolve to worker w-1, and a third token names a
  // different worker. The keyring holds claude's two tokens, and the site knows channel c1
  // (#general) and DM d1.
  WakeTest() : site(standIn()) {
    worker = {"w-1", "Claude on desk", "actor-w1", "desk-claude"};
    site.acceptToken(kListener, worker);
    site.acceptToken(kWorkerKey, worker);
    site.acceptToken("listener-other", {"w-2", "Other", "actor-w2", "other-bot"});
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::listener), kListener);
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::sessionKey), kWorkerKey);
    site.addConversation("c1", "channel", "#general");
    site.addConversation("d1", "dm", "Ann");
  }
  // Cancels first, waits up to 5s for the model's owned tasks to reach zero, then turns 50ms more.
  // The state queue is drained even when no model was made.
  ~WakeTest() override {
    if (model) {
      model->cancelTasks();
      runUntil([&] { return model->ownedTasks() == 0; }, 5s);
      runFor(50ms);
    }
    // The state queue's writes end before the test (and maybe the process).
    AgentsState::queue().drain();
  }

  // Ties the connection to the fixture's worker, with its folder at "project" under the temporary
  // home; ready can be turned off for unready cases.
  AgentConnection connection(bool ready = true) const {
    AgentConnection c;
    c.workerId = worker.id;
    c.workerName = worker.name;
    c.personActorId = "actor-ann";
    c.personHandle = "ann";
    c.sessionKeyWorkerId = worker.id;
    c.workerActorId = worker.actorId;
    c.folder = (home.path() / "project").string();
    c.onlyMe = true;
    c.ready = ready;
    return c;
  }

  // Creates the folder of agents.json before saving, as a fresh temporary home has none.
  void seed(const AgentsState& state) {
    std::filesystem::create_directories(AgentsState::fileURL().parent_path());
    state.save();
  }

  // Shortens the listening, retry and back-off waits, and sets the wake diskRetry to 0.1, so tests
  // finish quickly.
  AgentsModel::Timings shortTimings() const {
    AgentsModel::Timings t;
    t.listening.listenWait = 200ms;
    t.listening.backOffBase = 40ms;
    t.listening.backOffCap = 400ms;
    t.listening.streamBackOffUnit = 20ms;
    t.listening.streamBackOffCap = 300ms;
    t.listening.streamGoneWait = 2s;
    t.personRetry = 50ms;
    t.wake.diskRetry = 0.1;
    return t;
  }

  // Wires the fixture's fakes in as dependencies. findAgent always finds a fixed path and version,
  // and adjust runs last, so it overrides any of them.
  std::shared_ptr<AgentsModel> makeModel(std::function<void(AgentsModel::Dependencies&)> adjust = nullptr) {
    AgentsModel::Dependencies deps;
    deps.engine = engine;
    deps.notices = notices;
    deps.pageReady = [] { return true; };
    deps.site = std::make_shared<DirectSiteRequests>(http);
    deps.http = &http;
    deps.siteURL = testing::standInSiteURL();
    deps.keyring = tokenStore;
    deps.tellPages = [this](const json& message) { pageMessages.push_back(message); };
    deps.showConnectWindow = [this] { ++connectWindowShown; };
    deps.findAgent = [](AgentKind kind) -> std::optional<FoundAgent> {
      return FoundAgent{"/opt/agents/" + std::string(toString(kind)), "0.169.0"};
    };
    // Reads the flag on each call, so a test can change lowMemory after the model is made.
    deps.lowMemory = [this] { return lowMemory; };
    deps.timings = shortTimings();
    deps.starterTiming.sessionPauseSeconds = 0.01;
    deps.starterTiming.sessionListings = 2;
    if (adjust) adjust(deps);
    model = AgentsModel::make(std::move(deps));
    return model;
  }

  // Makes the model and starts the agents side as at launch: the agents
  // are found and every connected kind listens.
  void listenNow() {
    // Reuses a model the test has already made, keeping its adjustments.
    if (!model) makeModel();
    controller = std::make_unique<AgentsController>(*model);
    runTask(controller->start());
    // Waits until finding has finished and every connected kind is listening or marked
    // needsReconnect.
    ASSERT_TRUE(runUntil([&] {
      if (!model->store().finishedLooking) return false;
      for (const auto& [kind, c] : model->store().state.connections)
        if (!model->listener().isListening(kind) &&
            model->store().rows[kind].status != AgentsModel::ListenStatus::needsReconnect)
          return false;
      return true;
    }));
  }

  // A human message in a conversation, as the server's inbox lists it.
  json messageItem(const std::string& id, const std::string& conversation, const std::string& messageId,
                   const std::string& author = "ann", const std::string& authorKind = "human",
                   std::optional<std::string> replyTo = std::nullopt, const std::string& content = "Please look") {
    // Adds the message to the conversation on the site, with replyToMessageId only when given, and
    // returns the inbox entry that points at it.
    json message = {{"messageId", messageId}, {"authorHandle", author}, {"authorKind", authorKind}};
    if (replyTo) message["replyToMessageId"] = *replyTo;
    site.addMessage(conversation, message);
    return {{"id", id}, {"conversationId", conversation}, {"messageId", messageId}, {"content", content}};
  }

  // Draining first lets queued writes reach disk before the file is loaded.
  AgentsState savedState() const {
    AgentsState::queue().drain();
    return AgentsState::load();
  }

  // Counts the veltrane_inbox tool calls the site has received.
  size_t inboxCalls() const { return site.toolCalls("veltrane_inbox").size(); }

  // Outlives the model, whose requests go through it.
  HttpClient http;
  TempHome home;
  MemoryKeyring keyring;
  // The keyring the model keeps the workers' tokens in.
  platform::Keyring* tokenStore = &keyring;
  ScriptedSite site;
  ScriptedSite::Worker worker;
  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<RecordingNotices> notices = std::make_shared<RecordingNotices>();
  std::vector<json> pageMessages;
  int connectWindowShown = 0;
  bool lowMemory = false;
  std::shared_ptr<AgentsModel> model;
  std::unique_ptr<AgentsController> controller;
};

}  // namespace veltrane::testing
