// How long the first wake after start holds the main loop: a fresh engine
// restores agent-engine.json and starts a Claude turn (the chat's tool file,
// the FIFO and the process). A 1 ms timer on the main loop notes the longest
// gap between its firings while that happens; each run uses a new folder and
// a new engine, so every wake is a first one.
//
//   first_wake_bench [runs] [folder]   (default 20 runs, in the current folder)
//
// The folder should be on the disk the application uses (a tmpfs hides the
// cost of a sync). Build it optimised (CMAKE_BUILD_TYPE=Release).

#include <glib.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/agent_engine.h"
#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "runtime/task.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using veltrane::AgentEngine;
using veltrane::AgentKind;
using veltrane::TurnRequest;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Ticker {
  Clock::time_point last = Clock::now();
  Clock::duration longest{};
  static gboolean tick(gpointer data) {
    auto* self = static_cast<Ticker*>(data);
    auto now = Clock::now();
    self->longest = std::max(self->longest, now - self->last);
    self->last = now;
    return G_SOURCE_CONTINUE;
  }
};

veltrane::Task<void> run(std::shared_ptr<AgentEngine> engine, TurnRequest request, bool* done) {
  try {
    auto running = engine->runClaude(std::move(request));
    co_await running;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "the turn did not start: %s\n", error.what());
  }
  *done = true;
}

// An agent that takes its input and says nothing.
void writeAgent(const fs::path& path) {
  std::ofstream(path) << "#!/bin/sh\nexec cat >/dev/null\n";
  ::chmod(path.c_str(), 0755);
}

// A state file with a few ended turns, as a working day leaves it.
std::string stateText() {
  nlohmann::json turns = nlohmann::json::object();
  for (int i = 0; i < 20; ++i) {
    std::string key = "claude|ticket:old-" + std::to_string(i);
    turns[key] = {{"kind", "claude"},    {"threadKey", "ticket:old-" + std::to_string(i)},
                  {"workerId", "w-1"},   {"sessionId", "0b7a4c8e-1111-4222-8333-94444555" + std::to_string(1000 + i)},
                  {"startedAt", 8.0e8},  {"phase", "finished"}};
  }
  return nlohmann::json({{"claudes", nlohmann::json::object()}, {"turns", turns}}).dump();
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::current_path();
  std::string pattern = (base / "first-wake-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = pattern;
  veltrane::adoptMainThread();
  fs::path agent = root / "claude";
  writeAgent(agent);

  std::vector<double> holds;
  for (int i = 0; i < runs; ++i) {
    fs::path home = root / ("run-" + std::to_string(i));
    fs::create_directories(home / "data" / "Veltrane");
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
    std::ofstream(home / "data" / "Veltrane" / "agent-engine.json") << stateText();

    AgentEngine::Dependencies deps;
    deps.siteURL = veltrane::AppIdentity::fromBuild().siteURL();
    deps.isStillWorking = [](std::string, std::string) -> veltrane::Task<bool> { co_return false; };
    auto engine = AgentEngine::make(std::move(deps));
    TurnRequest request;
    request.wake.kind = AgentKind::claude;
    request.wake.threadKey = "ticket:T1";
    request.wake.place = "ticket:T1";
    request.wake.item.id = "inbox-1";
    request.wake.item.content = "Please look at the build";
    request.chatKey = "claude|ticket:T1";
    request.folder = home.string();
    request.prompt = "Hello from the inbox";
    request.identity = {"worker-1", "key-bench-1"};
    request.agentPath = agent.string();

    Ticker ticker;
    guint source = g_timeout_add(1, &Ticker::tick, &ticker);
    // Let the ticker settle before the wake.
    for (auto until = Clock::now() + std::chrono::milliseconds(20); Clock::now() < until;)
      g_main_context_iteration(nullptr, TRUE);
    ticker.longest = {};
    bool done = false;
    veltrane::postToMain([&] {
      engine->restore();
      veltrane::spawn(run(engine, request, &done));
    });
    while (!done) g_main_context_iteration(nullptr, TRUE);
    for (auto until = Clock::now() + std::chrono::milliseconds(20); Clock::now() < until;)
      g_main_context_iteration(nullptr, TRUE);
    g_source_remove(source);
    holds.push_back(ms(ticker.longest));

    engine->endTurn(request.chatKey, false);
    engine->stopAtQuit();
    engine.reset();
  }
  std::sort(holds.begin(), holds.end());
  std::printf("first wake, longest main-loop gap over %d runs: median %.1f ms, worst %.1f ms\n", runs,
              holds[holds.size() / 2], holds.back());
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
