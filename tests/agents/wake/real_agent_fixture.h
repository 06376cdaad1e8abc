#pragma once

// The wake side over the real engine and a real agent command-line tool
// (tests/.agent-clis), against the tests' stand-ins on 127.0.0.1.

#include <filesystem>
#include <optional>
#include <string>

#include "agents/engine/agent_engine.h"
#include "agents/wake/engine_wake.h"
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
    ASSERT_TRUE(runUntil([&] { return model->state.connections[kind].ready; }));
  }

  std::shared_ptr<AgentEngine> realEngine;
};

}  // namespace veltrane::testing
