// How long the first wake after start holds the main loop: a fresh engine
// restores agent-engine.json and starts a Claude turn (the chat's tool file,
// the FIFO and the process), and the "new session" notice goes out as the
// application posts it, with the message sound, the run's first (GStreamer
// starts then, and loads the playbin's plugins). A 1 ms timer on the main
// loop notes the longest gap between its firings while that happens, until
// the sound has loaded and played.
//
// GStreamer starts once a process, so each run is a process of its own
// (this program again, with --one), with a new folder and a new engine. The
// runs go twice: with a new GStreamer registry each (as after an update of
// the system's plugins, or under another home folder) and with one kept
// between runs (made by a run that is not counted).
//
//   first_wake_bench [runs] [folder]   (default 20 runs, in the current folder)
//
// The folder should be on the disk the application uses (a tmpfs hides the
// cost of a sync). Build it optimised (CMAKE_BUILD_TYPE=Release); run it in
// a session with a bus (dbus-run-session), where the notice goes to the
// bus as the application's do.

#include <fcntl.h>
#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/agent_engine.h"
#include "base/app_helpers.h"
#include "notify/notifications.h"
#include "platform/linux/gio_notification_center.h"
#include "platform/linux/gst_sound_player.h"
#include "runtime/main_loop.h"
#include "runtime/task.h"

extern char** environ;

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

void turnFor(std::chrono::milliseconds span) {
  for (auto until = Clock::now() + span; Clock::now() < until;) g_main_context_iteration(nullptr, FALSE);
}

// One first wake in this process, under `home`, with GStreamer's registry
// in `cache`: prints the longest main-loop gap in milliseconds.
int oneRun(const fs::path& home, const fs::path& agent, const fs::path& cache) {
  fs::create_directories(home / "data" / "Veltrane");
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", cache.c_str(), 1);
  std::ofstream(home / "data" / "Veltrane" / "agent-engine.json") << stateText();
  veltrane::adoptMainThread();

  // The notice goes through a registered application, as the program's do.
  GApplication* app = g_application_new("ai.veltrane.bench.FirstWake", G_APPLICATION_NON_UNIQUE);
  g_application_register(app, nullptr, nullptr);
  veltrane::platform::linux_gtk::GioNotificationCenter center(app);
  veltrane::platform::linux_gtk::GstSoundPlayer sounds;
  veltrane::Notifications::Setup setup;
  setup.center = &center;
  setup.sounds = &sounds;
  setup.existingMainWindow = []() -> veltrane::MainPage* { return nullptr; };
  setup.messageSoundResource =
      veltrane::Notifications::soundResource(veltrane::Notifications::messageSoundName);
  auto notifications = std::make_shared<veltrane::Notifications>(setup);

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
  turnFor(std::chrono::milliseconds(20));
  ticker.longest = {};
  bool done = false;
  veltrane::postToMain([&] {
    engine->restore();
    veltrane::spawn(run(engine, request, &done));
    notifications->post({.identifier = "session-T1", .title = "Claude", .body = "started a new session"});
  });
  auto limit = Clock::now() + std::chrono::seconds(60);
  while ((!done || !gst_is_initialized()) && Clock::now() < limit) g_main_context_iteration(nullptr, TRUE);
  // The playbin loads and plays once GStreamer has started.
  turnFor(std::chrono::milliseconds(300));
  g_source_remove(source);
  if (!done || !gst_is_initialized()) {
    std::fprintf(stderr, "the wake or the sound did not finish within a minute\n");
    return 1;
  }
  std::printf("%.3f\n", ms(ticker.longest));
  std::fflush(stdout);

  engine->endTurn(request.chatKey, false);
  engine->stopAtQuit();
  engine.reset();
  // The sound's lane and GStreamer's threads may still run: this process
  // ends here.
  _exit(0);
}

// Runs `program --one home agent cache` and reads the gap it prints; none
// when it fails or takes over two minutes.
std::optional<double> runOne(const std::string& program, const fs::path& home, const fs::path& agent,
                             const fs::path& cache) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attributes, 0);
  std::vector<std::string> args{program, "--one", home.string(), agent.string(), cache.string()};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int spawned = posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  close(out[1]);
  if (spawned != 0) {
    close(out[0]);
    return std::nullopt;
  }
  std::string text;
  auto deadline = Clock::now() + std::chrono::minutes(2);
  char buffer[256];
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    ssize_t n = read(out[0], buffer, sizeof buffer);
    if (n <= 0)
      ended = true;
    else
      text.append(buffer, size_t(n));
  }
  close(out[0]);
  // Whatever of the run's group is left (the agent) goes with it.
  kill(-pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!ended || text.empty()) return std::nullopt;
  return std::strtod(text.c_str(), nullptr);
}

void report(const char* what, std::vector<double> holds) {
  if (holds.empty()) {
    std::printf("%s: no run finished\n", what);
    return;
  }
  std::sort(holds.begin(), holds.end());
  std::printf("%s, longest main-loop turn over %zu runs: median %.1f ms, worst %.1f ms\n", what, holds.size(),
              holds[holds.size() / 2], holds.back());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::string(argv[1]) == "--one") return oneRun(argv[2], argv[3], argv[4]);
  int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::current_path();
  std::string pattern = (base / "first-wake-XXXXXX").string();
  if (!mkdtemp(pattern.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  fs::path root = pattern;
  fs::path agent = root / "claude";
  writeAgent(agent);
  std::string self = fs::canonical("/proc/self/exe").string();

  std::vector<double> fresh, kept;
  fs::path keptCache = root / "kept-cache";
  // The kept registry is made by a run of its own, not counted.
  runOne(self, root / "warm-up", agent, keptCache);
  for (int i = 0; i < runs; ++i) {
    fs::path home = root / ("run-" + std::to_string(i));
    if (auto hold = runOne(self, home / "fresh", agent, home / "cache")) fresh.push_back(*hold);
    if (auto hold = runOne(self, home / "kept", agent, keptCache)) kept.push_back(*hold);
  }
  report("first wake with its notice and sound, new GStreamer registry", fresh);
  report("first wake with its notice and sound, kept GStreamer registry", kept);
  std::error_code ec;
  fs::remove_all(root, ec);
  return 0;
}
