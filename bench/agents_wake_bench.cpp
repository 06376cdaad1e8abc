// The agents side's own costs, measured on loopback against the tests'
// stand-in server (run in a child process, so its threads are not counted):
//
//   agents_wake_bench latency [wakes]   from the server announcing an inbox
//                                       item to the agent's turn being asked
//                                       for: median and worst (default 100)
//   agents_wake_bench idle [seconds]    CPU of this process while two
//                                       connected kinds listen (default 60)
//
// Build it optimised (CMAKE_BUILD_TYPE=Release).

#include <glib.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "agents/tools/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "agents/wake/agents_model.h"
#include "base/app_helpers.h"
#include "platform/keyring.h"
#include "runtime/http_client.h"
#include "runtime/main_loop.h"
#include "support/main_loop_helpers.h"
#include "support/site_stand_in.h"
#include "support/test_server.h"

using namespace veltrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;

namespace {

class MemoryKeyring final : public platform::Keyring {
 public:
  Task<std::optional<std::string>> read(Query q) override {
    auto it = items.find(q.service + q.account);
    if (it == items.end()) co_return std::nullopt;
    co_return it->second;
  }
  Task<bool> replace(Query q, std::string s) override {
    items[q.service + q.account] = s;
    co_return true;
  }
  Task<bool> remove(Query q) override {
    items.erase(q.service + q.account);
    co_return true;
  }
  std::map<std::string, std::string> items;
};

// An engine whose turns start at once: what is measured is the wake side.
class InstantEngine final : public WakeEngine {
 public:
  void setOnTurnEnded(TurnEnded) override {}
  void restore() override {}
  Task<std::string> run(WakeRequest request) override {
    asked.push_back(Clock::now());
    ended.insert(request.chatKey);
    co_return "session-" + std::to_string(asked.size());
  }
  bool isRunning(const std::string&) const override { return false; }
  std::optional<TurnPhase> turnPhase(const std::string&) const override { return TurnPhase::finished; }
  Task<bool> steer(std::string, std::string) override { co_return false; }
  void stopIdle() override {}
  std::vector<Clock::time_point> asked;
  std::set<std::string> ended;
};

// The child: the stand-in with one worker per kind; reads commands on a
// pipe ("a" adds an inbox item) and answers the time it announced it.
[[noreturn]] void serve(int commands, int replies) {
  testing::TestServer server;
  testing::ScriptedSite site(server);
  site.acceptToken("listener-claude", {"w-1", "Claude", "actor-1", "claude-bot"});
  site.acceptToken("listener-codex", {"w-2", "Codex", "actor-2", "codex-bot"});
  site.acceptToken("key-claude", {"w-1", "Claude", "actor-1", "claude-bot"});
  site.addConversation("c1", "channel", "#bench");
  int port = server.port();
  (void)!write(replies, &port, sizeof port);
  char command;
  int n = 0;
  while (read(commands, &command, 1) == 1) {
    char id[32], message[32];
    snprintf(id, sizeof id, "%08d", ++n);
    snprintf(message, sizeof message, "m%d", n);
    site.addMessage("c1", {{"messageId", message}, {"authorHandle", "ann"}, {"authorKind", "human"}});
    auto at = Clock::now();
    site.addInboxItem({{"id", id}, {"conversationId", "c1"}, {"messageId", message}});
    (void)!write(replies, &at, sizeof at);
  }
  _exit(0);
}

struct Child {
  pid_t pid;
  int commands;
  int replies;
  int port;
};

Child startServer() {
  int c[2], r[2];
  if (pipe(c) != 0 || pipe(r) != 0) abort();
  pid_t pid = fork();
  if (pid == 0) {
    close(c[1]);
    close(r[0]);
    serve(c[0], r[1]);
  }
  close(c[0]);
  close(r[1]);
  int port = 0;
  if (read(r[0], &port, sizeof port) != sizeof port) abort();
  return {pid, c[1], r[0], port};
}

double cpuSeconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec + usage.ru_stime.tv_usec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "latency";
  int amount = argc > 2 ? atoi(argv[2]) : (mode == "idle" ? 60 : 100);
  Child child = startServer();

  char folder[] = "/tmp/agents-wake-bench-XXXXXX";
  if (!mkdtemp(folder)) return 1;
  setenv("XDG_DATA_HOME", folder, 1);
  adoptMainThread();
  AppIdentity identity = AppIdentity::fromBuild();
  identity.siteAddress = "http://127.0.0.1:" + std::to_string(child.port);
  installAppIdentity(identity);
  static MemoryKeyring keyring;
  for (AgentKind kind : kAllAgentKinds)
    keyring.items[VeltraneMCP::tokenQuery(kind, VeltraneMCP::TokenItem::listener).service + std::string(toString(kind))] =
        "listener-" + std::string(toString(kind));
  keyring.items[VeltraneMCP::tokenQuery(AgentKind::claude, VeltraneMCP::TokenItem::sessionKey).service + "claude"] =
      "key-claude";

  AgentsState seeded;
  for (AgentKind kind : kAllAgentKinds) {
    AgentConnection c;
    c.workerId = kind == AgentKind::claude ? "w-1" : "w-2";
    c.personHandle = "ann";
    c.sessionKeyWorkerId = c.workerId;
    c.workerActorId = "actor";
    c.folder = folder;
    c.onlyMe = false;
    c.ready = true;
    c.lastSeenId = "00000000";
    seeded.connections[kind] = c;
  }
  if (mode == "latency") seeded.connections.erase(AgentKind::codex);
  seeded.save();

  auto engine = std::make_shared<InstantEngine>();
  static HttpClient http;
  AgentsModel::Dependencies deps;
  deps.engine = engine;
  deps.http = &http;
  deps.keyring = &keyring;
  deps.findAgent = [](AgentKind kind) -> std::optional<FoundAgent> {
    return FoundAgent{"/usr/bin/" + std::string(toString(kind)), "1"};
  };
  deps.lowMemory = [] { return false; };
  auto model = AgentsModel::make(deps);
  AgentsController controller(model);
  testing::runTask(controller.start());
  testing::runUntil([&] { return model->listeners.size() == model->state.connections.size(); });
  testing::runFor(1s);  // the first checks and the streams' "ready"

  int status = 0;
  if (mode == "idle") {
    double before = cpuSeconds();
    auto start = Clock::now();
    // The plain main loop: the tests' helper turns it on a short clock.
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_timeout_add_seconds(
        static_cast<guint>(amount), [](gpointer data) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(data));
          return G_SOURCE_REMOVE;
        },
        loop);
    g_main_loop_run(loop);
    g_main_loop_unref(loop);
    double used = cpuSeconds() - before;
    double wall = std::chrono::duration<double>(Clock::now() - start).count();
    printf("idle, two kinds listening: %.3f s CPU over %.1f s = %.4f%% of one core (goal < 0.1%%)\n", used, wall,
           100.0 * used / wall);
  } else {
    std::vector<double> ms;
    for (int i = 0; i < amount; ++i) {
      size_t before = engine->asked.size();
      char command = 'a';
      (void)!write(child.commands, &command, 1);
      Clock::time_point announced;
      if (read(child.replies, &announced, sizeof announced) != sizeof announced) break;
      if (!testing::runUntil([&] { return engine->asked.size() > before; }, 10s)) {
        status = 1;
        break;
      }
      ms.push_back(std::chrono::duration<double, std::milli>(engine->asked.back() - announced).count());
      testing::runUntil([&] { return model->startingChats.empty(); });
    }
    std::sort(ms.begin(), ms.end());
    if (!ms.empty())
      printf("wake latency over %zu wakes: median %.2f ms, worst %.2f ms (goal: median < 20 ms)\n", ms.size(),
             ms[ms.size() / 2], ms.back());
  }
  model->cancelTasks();
  testing::runFor(100ms);
  close(child.commands);
  kill(child.pid, SIGTERM);
  waitpid(child.pid, nullptr, 0);
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return status;
}
