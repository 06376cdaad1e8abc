/*
 * Tests AgentsController over WakeTest's fakes for the engine, the site and the notices. Start
 * wires the engine and restores it once. The first known person gets one connect offer, worded by
 * which agents were found, and no offer is made once one was made or when all are connected. The
 * controller asks the site again until a person is known. Stop ends listening and saves state
 * without waiting without end on a stuck queue. The last suite destroys the model while start is
 * held on a search or on a site answer, then lets these finish.
 */
#include <future>

#include "support/gate.h"
#include "wake_fixture.h"

namespace veltrane::testing {
namespace {

class AgentsControllerTest : public WakeTest {
 protected:
  // The finder goes into the dependencies before the model is built; listenNow follows.
  void start(std::function<std::optional<FoundAgent>(AgentKind)> find) {
    makeModel([find](AgentsModel::Dependencies& d) { d.findAgent = find; });
    listenNow();
  }

 public:
  // Finds every kind, at a path built from its name.
  static std::optional<FoundAgent> both(AgentKind kind) { return FoundAgent{"/bin/" + std::string(toString(kind)), "1"}; }
  static std::optional<FoundAgent> codexOnly(AgentKind kind) {
    if (kind == AgentKind::claude) return std::nullopt;
    return both(kind);
  }
  static std::optional<FoundAgent> claudeOnly(AgentKind kind) {
    if (kind == AgentKind::codex) return std::nullopt;
    return both(kind);
  }
};

TEST_F(AgentsControllerTest, StartsOnceAndWiresTheEngine) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  start(both);
  // start restored the engine once.
  EXPECT_EQ(engine->restores, 1);
  // A set onTurnEnded callback shows the engine was wired to the controller.
  EXPECT_TRUE(engine->onTurnEnded);
  runTask(controller->start());
  EXPECT_EQ(engine->restores, 1) << "a second start does nothing";
  // Only the seeded claude connection is listened to.
  EXPECT_EQ(model->listener().listeningKinds().size(), 1u);
}

// One parameter row. The finder decides which kinds are found, and with them the expected notice
// title and body.
struct OfferCase {
  const char* name;
  std::optional<FoundAgent> (*find)(AgentKind);
  std::string title;
  std::string body;
};

class ConnectOfferTest : public AgentsControllerTest, public ::testing::WithParamInterface<OfferCase> {};

TEST_P(ConnectOfferTest, TheFirstKnownPersonGetsOneOffer) {
  site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}, {"displayName", "Ann Lee"}});
  start(GetParam().find);
  ASSERT_TRUE(runUntil([&] { return model->store().state.offeredConnect; }));
  ASSERT_EQ(notices->posted.size(), 1u);
  EXPECT_EQ(notices->posted[0].identifier, "agents-connect-offer");
  EXPECT_EQ(notices->posted[0].title, GetParam().title);
  EXPECT_EQ(notices->posted[0].body, GetParam().body);
  // Clicking the notice opens the connect window. The offer is saved, so it is not made again.
  notices->posted[0].onClick();
  ASSERT_TRUE(runUntil([&] { return connectWindowShown == 1; }));
  EXPECT_TRUE(savedState().offeredConnect);
}

// Each instance is named after its row's name field.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ConnectOfferTest,
    ::testing::Values(
        OfferCase{"Both", &AgentsControllerTest::both, "Connect Claude and Codex to Veltrane",
                  "Both are on this computer. Connect them, and a message in Veltrane can start a session here."},
        OfferCase{"Codex", &AgentsControllerTest::codexOnly, "Connect Codex to Veltrane",
                  "Codex is on this computer. Connect it, and a message in Veltrane can start a session here."},
        OfferCase{"Claude", &AgentsControllerTest::claudeOnly, "Connect Claude to Veltrane",
                  "Claude Code is on this computer. Connect it, and a message in Veltrane can start a session here."}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AgentsControllerTest, NoOfferOnceMadeOrWhenAllAreConnected) {
  site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann-new"}});
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seeded.connections[AgentKind::codex] = connection();
  // codex's connection belongs to another actor, so the person now known does not update it.
  seeded.connections[AgentKind::codex].personActorId = "actor-bob";
  seed(seeded);
  start(both);
  // The claude connection takes the new handle once the person is known. The poll waits for that
  // before checking that no offer came.
  ASSERT_TRUE(runUntil([&] { return model->store().state.connections[AgentKind::claude].personHandle == "ann-new"; }));
  // Time for a notice that should not come.
  runFor(100ms);
  EXPECT_TRUE(notices->posted.empty());
  EXPECT_FALSE(model->store().state.offeredConnect) << "a tool installed later can still be offered";
  EXPECT_EQ(model->store().state.connections[AgentKind::codex].personHandle, "ann") << "another person's connection";
}

TEST_F(AgentsControllerTest, UntilThePersonIsKnownItAsksAgain) {
  start(both);
  // Two or more requests to the actors endpoint show that the lookup repeats while the site knows
  // no person.
  ASSERT_TRUE(runUntil([&] { return standIn().requestsTo("/api/conversations/actors").size() >= 2; }))
      << "asked again while nobody is known";
  EXPECT_TRUE(notices->posted.empty());
  site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}});
  // Once a person exists, the next ask finds them and exactly one offer follows.
  ASSERT_TRUE(runUntil([&] { return notices->posted.size() == 1; }));
}

TEST_F(AgentsControllerTest, StopEndsListeningAndLeavesAgentsJsonCurrent) {
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection();
  seed(seeded);
  start(both);
  // One inbox stream is open once listening is under way.
  ASSERT_TRUE(runUntil([&] { return site.openStreams() == 1; }));
  model->store().state.paused = true;  // a change not yet saved
  controller->stop();
  EXPECT_TRUE(model->listener().listeningKinds().empty()) << "no listen loop or inbox stream is kept";
  EXPECT_EQ(engine->idleStops, 1);
  // stop saved the pending pause, so the file on disk equals the in-memory state.
  EXPECT_EQ(AgentsState::load(), model->store().state);
  ASSERT_TRUE(runUntil([&] { return site.openStreams() == 0; }));
}

// A state queue that does not get round to the last save (a disk that
// hangs) does not hold up quitting: stop returns, and the save still
// happens once the queue moves on.
TEST_F(AgentsControllerTest, StopDoesNotWaitForEverForTheLastSave) {
  // stop waits at most 20 ms for the last save.
  makeModel([](AgentsModel::Dependencies& d) { d.timings.lastSaveWait = 20ms; });
  controller = std::make_unique<AgentsController>(*model);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // A job that blocks the state queue until released, so the save queued by stop sits behind it.
  AgentsState::queue().async([released] { released.wait(); });
  model->store().state.paused = true;
  // Must return while the queue is still blocked; otherwise the test hangs here.
  controller->stop();
  release.set_value();
  // Once released, the queued save runs and the file shows paused.
  AgentsState::queue().drain();
  EXPECT_TRUE(AgentsState::load().paused);
}

// The site's answer about the person, held until the test lets it come.
// Like an answer already on its way, it comes whether or not the waiting
// task was cancelled meanwhile.
class HeldPersonAnswer final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<json>, std::optional<std::string>) override {
    // awaitCallback hands the resolver to the lambda. The request resumes only when a test calls
    // resolve.
    auto waiting = awaitCallback<SiteReply>([this](Resolver<SiteReply> r) { pending.push_back(std::move(r)); });
    co_return co_await waiting;
  }
  // Resolvers for the requests made, in order. This class never resolves them.
  std::vector<Resolver<SiteReply>> pending;
};

// The model goes (the application quits, the agents side is swapped) while
// its start waits on what is not cancelled with it: the start then ends
// without touching the model. The address sanitizer catches a step that
// uses it after it has gone.
enum class StartWaitsOn { search, person };

class ModelGoneDuringStartTest : public WakeTest, public ::testing::WithParamInterface<StartWaitsOn> {};

TEST_P(ModelGoneDuringStartTest, TheStartEndsWithoutTheModel) {
  Gate searchGate;
  std::shared_future<void> searchHeld = searchGate.opened();
  auto answers = std::make_shared<HeldPersonAnswer>();
  bool search = GetParam() == StartWaitsOn::search;
  makeModel([&](AgentsModel::Dependencies& d) {
    if (search)
      d.findAgent = [searchHeld](AgentKind kind) -> std::optional<FoundAgent> {
        searchHeld.wait();  // on the utility pool
        return FoundAgent{"/bin/" + std::string(toString(kind)), "1"};
      };
    else
      d.site = answers;
  });
  controller = std::make_unique<AgentsController>(*model);
  // Spawned, not awaited, so the test can act while start is held.
  spawn(controller->start());
  // For a search, the finder blocks on the gate and a short run lets start reach it. For the
  // person, the poll waits until a request is parked.
  if (search)
    runFor(200ms);
  else
    ASSERT_TRUE(runUntil([&] { return !answers->pending.empty(); }));
  // A weak reference, so the test can check that nothing else keeps the model alive.
  std::weak_ptr<AgentsModel> gone = model;
  controller.reset();
  model.reset();
  // The controller goes first and then the last strong reference. Expired shows the model is truly
  // gone before the held work resumes.
  ASSERT_TRUE(gone.expired());
  // What was waited for comes now.
  searchGate.open();
  // Each parked request gets a successful answer naming a person, which would lead to an offer if
  // the start still acted on it.
  for (auto& answer : answers->pending) answer.resolve(SiteReply{200, R"({"actor":{"id":"actor-ann","handle":"ann"}})"});
  runFor(300ms);
  // No offer was posted: the start ended after the model went.
  EXPECT_TRUE(notices->posted.empty());
}

INSTANTIATE_TEST_SUITE_P(Waits, ModelGoneDuringStartTest,
                         ::testing::Values(StartWaitsOn::search, StartWaitsOn::person),
                         [](const auto& info) { return info.param == StartWaitsOn::search ? "Search" : "Person"; });

}  // namespace
}  // namespace veltrane::testing
