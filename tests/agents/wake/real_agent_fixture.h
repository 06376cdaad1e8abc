#pragma once

// The wake side over the real engine and a real agent command-line tool
// (tests/.agent-clis), against the tests' stand-ins on 127.0.0.1.

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/engine/agent_engine.h"
#include "app/engine_wake.h"
#include "wake_fixture.h"

namespace veltrane::testing {

class RealAgentTest : public WakeTest {
 protected:
  // Seeds a ready connection of `kind`, then listens with the real engine
  // running the agent at `path` (the only agent found).
  void listenWithRealEngine(AgentKind kind, std::string path, std::string version,
                            std::optional<WakeAccess> access = std::nullopt) {
    AgentsState seeded;
    seeded.connections[kind] = connection();
    if (access) seeded.connections[kind].access = *access;
    std::filesystem::create_directories(connection().folder);
    seed(seeded);
    AgentEngine::Dependencies engineDeps;
    engineDeps.siteURL = testing::standInSiteURL();
    engineDeps.timings.tending = 200ms;
    engineDeps.timings.killDelay = 1000ms;
    realEngine = AgentEngine::make(std::move(engineDeps));
    makeModel([&](AgentsModel::Dependencies& d) {
      d.engine = std::make_shared<EngineWake>(realEngine);
      d.findAgent = [kind, path, version](AgentKind asked) -> std::optional<FoundAgent> {
        if (asked != kind) return std::nullopt;
        return FoundAgent{path, version};
      };
    });
    listenNow();
    ASSERT_TRUE(runUntil([&] { return model->store().state.connections[kind].ready; }));
  }

  // Whether inbox item `id` came in and then left the waiting list: taken
  // into the running turn (a steer that fails leaves it waiting for the
  // busy thread).
  bool cameInAndLeftTheWaitingList(const std::string& id) {
    bool arrived = false;
    return runUntil([&] {
      bool waiting = model->wake().startingWakes.contains(id) ||
                     std::any_of(model->store().state.waiting.begin(), model->store().state.waiting.end(),
                                 [&](const WakeItem& w) { return w.item.id == id; });
      arrived = arrived || waiting;
      return arrived && !waiting;
    }, 30s);
  }

  std::shared_ptr<AgentEngine> realEngine;
};

}  // namespace veltrane::testing
