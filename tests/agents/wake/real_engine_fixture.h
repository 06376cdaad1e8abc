#pragma once

// The wake side over the real engine and the fake `codex` and `claude`
// (tests/support/fake_agent): real processes and files in the test's home.

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "agents/engine/agent_engine.h"
#include "app/engine_wake.h"
#include "wake_fixture.h"

namespace veltrane::testing {

// The live reports the reporters send, by run id.
class RecordingReports final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<json> body, std::optional<std::string>) override {
    if (body) bodies.push_back(*body);
    co_return SiteReply{200, "{}"};
  }
  std::set<std::string> runs() const {
    std::set<std::string> out;
    for (const auto& b : bodies) out.insert(b.value("runId", ""));
    return out;
  }
  size_t endedReports() const {
    std::set<std::string> ended;
    for (const auto& b : bodies)
      if (b.value("ended", false)) ended.insert(b.value("runId", ""));
    return ended.size();
  }
  std::vector<json> bodies;
};

class RealEngineWakeTest : public WakeTest {
 protected:
  RealEngineWakeTest() {
    std::filesystem::create_directories(home.path() / "bin");
    std::filesystem::create_directories(home.path() / "project");
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::listener), kListener);
    keyring.put(VeltraneMCP::tokenQuery(AgentKind::codex, VeltraneMCP::TokenItem::sessionKey), kWorkerKey);
  }

  ~RealEngineWakeTest() override {
    if (model) {
      model->cancelTasks();
      runUntil([&] { return model->ownedTasks() == 0; }, 5s);
    }
    if (realEngine) realEngine->stopAtQuit();
    endAllTasks(std::chrono::seconds(1));
    for (const auto& entry : std::filesystem::directory_iterator(home.path() / "bin")) {
      if (entry.path().extension() != ".pids") continue;
      std::ifstream pids(entry.path());
      for (pid_t pid; pids >> pid;)
        if (pid > 1) ::kill(pid, SIGKILL);
    }
  }

  std::string fakeAgent(AgentKind kind, const json& script) {
    std::filesystem::path path = home.path() / "bin" / std::string(toString(kind));
    std::filesystem::create_symlink(FAKE_AGENT, path);
    std::ofstream(path.string() + ".json") << script.dump();
    return path.string();
  }

  // The model over a real engine whose agents are at `agentPath`, with its
  // clocks shortened (and then `adjust`ed).
  void useRealEngine(const std::string& agentPath, std::function<void(AgentEngine::Timings&)> adjust = nullptr) {
    AgentEngine::Dependencies deps;
    deps.siteURL = testing::standInSiteURL();
    deps.timings.tending = 50ms;
    deps.timings.request = 3s;
    deps.timings.resumeStartWait = 3s;
    deps.timings.resumeStartPoll = 20ms;
    deps.timings.killDelay = 300ms;
    if (adjust) adjust(deps.timings);
    deps.makeReporter = [this](AgentLiveReporter::Place place, std::string runId, bool resumed,
                               std::optional<std::string> key) {
      AgentLiveReporter::Dependencies r;
      r.site = reports;
      if (key) r.secrets.push_back(*key);
      r.timings.coalescing = 10ms;
      r.timings.finalPauses = {10ms};
      return AgentLiveReporter::make(std::move(place), std::move(runId), resumed, std::move(r));
    };
    deps.isStillWorking = [](std::string, std::string) -> Task<bool> { co_return false; };
    deps.stopClaudeJob = [](std::string, std::string) -> Task<void> { co_return; };
    realEngine = AgentEngine::make(std::move(deps));
    makeModel([&](AgentsModel::Dependencies& d) {
      d.engine = std::make_shared<EngineWake>(realEngine);
      d.findAgent = [agentPath, slow = findingTakes](AgentKind kind) -> std::optional<FoundAgent> {
        std::this_thread::sleep_for(slow);  // off the main loop: the search runs in the background
        return FoundAgent{agentPath, kind == AgentKind::codex ? "0.169.0" : "2.1.346"};
      };
    });
  }

  // How long the search for the agents takes (the engine's restore does not wait for it).
  std::chrono::milliseconds findingTakes{0};
  std::shared_ptr<RecordingReports> reports = std::make_shared<RecordingReports>();
  std::shared_ptr<AgentEngine> realEngine;
};

}  // namespace veltrane::testing
