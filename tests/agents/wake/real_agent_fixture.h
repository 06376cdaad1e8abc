#pragma once

// The wake side over the real engine and a real agent command-line tool
// (tests/.agent-clis), against the tests' stand-ins on 127.0.0.1.

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "agents/engine/agent_engine.h"
#include "app/engine_wake.h"
#include "runtime/files.h"
#include "support/proc_file.h"
#include "wake_fixture.h"

namespace veltrane::testing {

// What holds the worker's key besides the test itself: any process of the
// test's home (the agent and all it starts) by its environment or arguments,
// and any file under the home but those in `allowedFolder`. Scanned over
// and over while turns run, so that short-lived helpers are seen too.
class KeyWatch {
 public:
  KeyWatch(std::filesystem::path home, std::string key, std::filesystem::path allowedFolder = {})
      : home_(std::move(home)), key_(std::move(key)), allowed_(std::move(allowedFolder)) {
    thread_ = std::thread([this] {
      for (int round = 0; !done_; ++round) {
        scanProcesses();
        if (round % 20 == 0) scanFiles();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    });
  }
  ~KeyWatch() { stop(); }
  void stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // After `stop`: one more look at the files, then what was found.
  std::vector<std::string> findings() {
    scanFiles();
    return {found_.begin(), found_.end()};
  }
  // Stops the watch and checks what it saw: the key nowhere it may not be,
  // and among the processes looked at one whose command line holds `ran`
  // (what the model had the agent run), so the watch did see them.
  void expectTheKeyOnlyWhereAllowed(const std::string& ran, const std::string& context = {}) {
    stop();
    auto found = findings();
    EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
    EXPECT_TRUE(std::any_of(commandLines_.begin(), commandLines_.end(),
                            [&](const std::string& line) { return line.find(ran) != std::string::npos; }))
        << ::testing::PrintToString(commandLines_) << "\n" << context;
  }

 private:
  void scanProcesses() {
    std::error_code ec;
    std::string marker = "HOME=" + home_.string();
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
      std::string pid = entry.path().filename().string();
      if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit) || pid == std::to_string(getpid())) continue;
      std::string environ = readProcFile("/proc/" + pid + "/environ");
      if (environ.find(marker) == std::string::npos) continue;
      std::string commandLine = readProcFile("/proc/" + pid + "/cmdline");
      std::replace(commandLine.begin(), commandLine.end(), '\0', ' ');
      commandLines_.insert(commandLine);
      if (environ.find(key_) != std::string::npos) found_.insert("the environment of " + commandLine);
      if (commandLine.find(key_) != std::string::npos) found_.insert("the arguments of " + commandLine);
    }
  }
  void scanFiles() {
    std::error_code ec;
    using Files = std::filesystem::recursive_directory_iterator;
    for (Files it(home_, std::filesystem::directory_options::skip_permission_denied, ec); !ec && it != Files();
         it.increment(ec)) {
      if (!allowed_.empty() && it->path().parent_path() == allowed_) continue;
      if (!it->is_regular_file(ec) || it->file_size(ec) > (64u << 20)) continue;
      if (readFile(it->path(), 64u << 20).value_or("").find(key_) != std::string::npos)
        found_.insert("the file " + it->path().string());
    }
  }

  std::filesystem::path home_;
  std::string key_;
  std::filesystem::path allowed_;
  std::atomic<bool> done_{false};
  std::set<std::string> found_;
  std::set<std::string> commandLines_;
  std::thread thread_;
};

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
