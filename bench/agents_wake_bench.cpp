// The agents side's own costs over TLS, against the tests' stand-in server
// speaking HTTPS with a certificate made for the run (served by a child
// process, so its threads are never counted):
//
//   agents_wake_bench latency [wakes [secret|memory]]
//       From the server announcing an inbox item on the event stream to the
//       agent's first input line, through the real agents model and engine
//       run in this process (not the program a person runs): the listen
//       loop pages the inbox and reads the conversation over TLS, the
//       engine starts the fake `claude` (tests/support/fake_agent) and
//       writes the prompt, and the fake stamps the moment it reads it.
//       The tokens are in the session's Secret Service, as the application
//       keeps them ("secret", the default; it needs a session bus with a
//       keyring: scripts/with-session), or in memory. Median, p90 and worst
//       (default 50 wakes).
//
//   agents_wake_bench binary [wakes]
//       The same wake through the program a person runs: veltrane_over_tls
//       (the tests' program, trusting the run's certificate) with a Claude
//       worker connected, its listener token and session key in the
//       session's Secret Service, and the fake `claude` in ~/.local/bin,
//       where the program's own discovery finds it (it answers --help and
//       --version). From the push to the fake's first input line, median,
//       p90 and worst (default 50 wakes, 300 ms apart). Needs a display and
//       a Secret Service, like `idle`.
//
//   agents_wake_bench idle [seconds [pairs]]
//       The application (veltrane_over_tls, the tests' program trusting the
//       run's certificate) with two workers connected and listening, nothing
//       happening, side by side with bare_webkit_window on the same page of
//       the same server; the order turns every pair. For each run, after a
//       settling time, the CPU (utime+stime, with that of reaped children) of
//       every process of its tree over `seconds` (default 60; 3 pairs), and
//       their summed PSS, RSS and private pages (USS), from /proc. Prints
//       medians, the median of the per-pair ratios, and where the
//       application's tree spends. Needs a display and a Secret Service,
//       like the tests:
//         xvfb-run -a dbus-run-session -- scripts/with-session build/rel/bin/agents_wake_bench idle
//
// Build it optimised (CMAKE_BUILD_TYPE=Release).

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/engine/agent_engine.h"
#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "agents/wake/agents_model.h"
#include "app/engine_wake.h"
#include "base/app_helpers.h"
#include "platform/keyring.h"
#include "platform/linux/secret_keyring.h"
#include "process_group.h"
#include "runtime/http_client.h"
#include "runtime/main_loop.h"
#include "support/main_loop_helpers.h"
#include "support/site_stand_in.h"
#include "support/spawned_program.h"
#include "support/test_server.h"

using namespace veltrane;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path besideMe(const std::string& name) { return fs::read_symlink("/proc/self/exe").parent_path() / name; }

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

std::string listenerToken(AgentKind kind) { return "listener-" + std::string(toString(kind)); }

// The child: the TLS stand-in (the site's pages among it) with one worker
// per kind and a signed-in person, driven by one-byte commands on a pipe:
// "a" adds an inbox item and answers the moment it was announced, "s"
// answers how many event streams are open, "t" the TLS handshakes and
// event streams there have been.
[[noreturn]] void serve(int commands, int replies) {
  {
    testing::TestServer server(testing::TestServer::Scheme::https);
    testing::ScriptedSite site(server);
    // Signed in, as an idle application usually is: no retries for the person.
    site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}, {"displayName", "Ann Lee"}});
    site.acceptToken(listenerToken(AgentKind::claude), {"w-1", "Claude", "actor-1", "claude-bot"});
    site.acceptToken(listenerToken(AgentKind::codex), {"w-2", "Codex", "actor-2", "codex-bot"});
    site.acceptToken("key-claude", {"w-1", "Claude", "actor-1", "claude-bot"});
    site.addConversation("c1", "channel", "#bench");
    int port = server.port();
    std::string certificate = server.certificate()->certificateFile();
    size_t length = certificate.size();
    (void)!write(replies, &port, sizeof port);
    (void)!write(replies, &length, sizeof length);
    (void)!write(replies, certificate.data(), length);
    char command;
    int n = 0;
    while (read(commands, &command, 1) == 1) {
      if (command == 's') {
        size_t open = site.openStreams();
        (void)!write(replies, &open, sizeof open);
        continue;
      }
      if (command == 't') {
        size_t counts[2] = {server.handshakes(), site.streamConnections()};
        (void)!write(replies, counts, sizeof counts);
        continue;
      }
      char id[32], message[32];
      snprintf(id, sizeof id, "%08d", ++n);
      snprintf(message, sizeof message, "m%d", n);
      site.addMessage("c1", {{"messageId", message}, {"authorHandle", "ann"}, {"authorKind", "human"}});
      auto at = Clock::now();
      site.addInboxItem({{"id", id}, {"conversationId", "c1"}, {"messageId", message}});
      (void)!write(replies, &at, sizeof at);
    }
  }  // the certificate's folder goes with the server
  _exit(0);
}

struct Server {
  pid_t pid;
  int commands;
  int replies;
  int port;
  std::string certificate;
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  size_t openStreams() const {
    char command = 's';
    size_t open = 0;
    (void)!write(commands, &command, 1);
    (void)!read(replies, &open, sizeof open);
    return open;
  }
  // TLS handshakes and event streams so far.
  std::pair<size_t, size_t> connections() const {
    char command = 't';
    size_t counts[2] = {0, 0};
    (void)!write(commands, &command, 1);
    (void)!read(replies, counts, sizeof counts);
    return {counts[0], counts[1]};
  }
  void stop() {
    close(commands);
    waitpid(pid, nullptr, 0);
  }
};

Server startServer() {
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
  size_t length = 0;
  if (read(r[0], &port, sizeof port) != sizeof port || read(r[0], &length, sizeof length) != sizeof length) {
    std::fputs("agents_wake_bench: the stand-in did not start (is openssl there?)\n", stderr);
    exit(1);
  }
  std::string certificate(length, '\0');
  if (read(r[0], certificate.data(), length) != static_cast<ssize_t>(length)) abort();
  return {pid, c[1], r[0], port, certificate};
}

AgentConnection connection(AgentKind kind, const std::string& folder) {
  AgentConnection c;
  c.workerId = kind == AgentKind::claude ? "w-1" : "w-2";
  c.personHandle = "ann";
  c.personActorId = "actor-ann";
  c.sessionKeyWorkerId = c.workerId;
  c.workerActorId = kind == AgentKind::claude ? "actor-1" : "actor-2";
  c.folder = folder;
  c.onlyMe = false;
  c.ready = true;
  c.lastSeenId = "00000000";
  return c;
}

void useHome(const fs::path& home) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (home / ".cache").c_str(), 1);
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  size_t at = static_cast<size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(at, values.size() - 1)];
}

double median(const std::vector<double>& values) {
  if (values.empty()) return 0;
  std::vector<double> v = values;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Starts `command` in a session of its own (so its whole group can be
// stopped at once) with its home in `home`, pointed at the stand-in; its
// outputs go to `log`, or to /dev/null. posix_spawn, not fork: this process
// has threads by now (the keyring's, the stand-in's pipe readers).
pid_t startApplication(const std::vector<std::string>& command, const fs::path& home, const Server& server,
                       const fs::path& log = {}) {
  auto environment = testing::environmentWith({{"HOME", home.string()},
                                               {"XDG_DATA_HOME", (home / ".local/share").string()},
                                               {"XDG_CONFIG_HOME", (home / ".config").string()},
                                               {"XDG_CACHE_HOME", (home / ".cache").string()},
                                               {"VELTRANE_TEST_SITE_ADDRESS", server.url()},
                                               {"VELTRANE_TEST_TRUST_ANCHORS", server.certificate}});
  SpawnActions actions;
  actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  actions.open(STDOUT_FILENO, log.empty() ? "/dev/null" : log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  actions.dup2(STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (spawnClean(&pid, command.at(0), command, std::move(environment), actions, POSIX_SPAWN_SETSID) != 0) {
    std::fprintf(stderr, "agents_wake_bench: cannot start %s\n", command.at(0).c_str());
    exit(1);
  }
  return pid;
}

// Ends its group, then SIGKILL to `strays` (processes of its tree that left
// the group, like the web engine's helpers).
void stopApplication(pid_t pid, const std::vector<pid_t>& strays) {
  endProcessGroup(pid);
  for (pid_t stray : strays)
    if (stray != pid && stray > 1) kill(stray, SIGKILL);
}

// ---- latency -------------------------------------------------------------

std::vector<long long> stamps(const fs::path& file) {
  std::vector<long long> out;
  std::ifstream in(file);
  for (long long ns; in >> ns;) out.push_back(ns);
  return out;
}

// The fake `claude` at `agent` (a link to tests/support/fake_agent with its
// script beside it): every user line is a turn that begins and ends at once,
// and the moment each line is read is appended to `stampFile`. It answers
// discovery's --help and --version as the real one does.
void writeFakeClaude(const fs::path& agent, const fs::path& stampFile) {
  fs::create_symlink(FAKE_AGENT, agent);
  json init = {{"type", "system"},       {"subtype", "init"},
               {"cwd", "/"},             {"session_id", "${session}"},
               {"tools", json::array()}, {"model", "claude-sonnet-4-5"},
               {"uuid", "${seq}"}};
  json result = {{"type", "result"},          {"subtype", "success"}, {"is_error", false}, {"duration_ms", 10},
                 {"num_turns", 1},            {"result", "Done."},    {"session_id", "${session}"},
                 {"uuid", "${seq}"}};
  json script = {{"stamp", stampFile.string()},
                 {"answers", {{"--help", "Usage: claude [options]\n  --bg  run in the background\n"},
                              {"--version", "2.1.346\n"}}},
                 {"rules", json::array({{{"match", {{"type", "user"}}},
                                         {"steps", json::array({{{"line", init}}, {{"line", result}}})}}})}};
  std::ofstream(agent.string() + ".json") << script.dump();
}

int latency(int wakes, bool secretService) {
  Server server = startServer();
  char pattern[] = "/tmp/agents-wake-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path folder = pattern;
  useHome(folder);
  fs::create_directories(folder / "bin");
  fs::create_directories(folder / "project");
  adoptMainThread();
  AppIdentity identity = AppIdentity::fromBuild();
  identity.siteAddress = server.url();
  static HttpClient http;
  if (!http.trustOnly(server.certificate)) return 1;
  static MemoryKeyring memory;
  static platform::linux_gtk::SecretKeyring secrets;
  platform::Keyring& keyring = secretService ? static_cast<platform::Keyring&>(secrets) : memory;
  if (!testing::runTask(VeltraneMCP::saveToken(&keyring, listenerToken(AgentKind::claude), AgentKind::claude,
                                               VeltraneMCP::TokenItem::listener)) ||
      !testing::runTask(
          VeltraneMCP::saveToken(&keyring, "key-claude", AgentKind::claude, VeltraneMCP::TokenItem::sessionKey))) {
    std::fputs("agents_wake_bench: the keyring took no token (is a Secret Service on the session bus?)\n", stderr);
    return 1;
  }

  fs::path agent = folder / "bin" / "claude";
  fs::path stampFile = folder / "stamps";
  writeFakeClaude(agent, stampFile);

  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection(AgentKind::claude, (folder / "project").string());
  seeded.save();

  AgentEngine::Dependencies engineDeps;
  engineDeps.siteURL = identity.siteURL();
  // Each wake is a new chat and so a new process: idle ones go soon, so a
  // long run does not gather hundreds.
  engineDeps.timings.claudeIdle = 2s;
  engineDeps.isStillWorking = [](std::string, std::string) -> Task<bool> { co_return false; };
  engineDeps.stopClaudeJob = [](std::string, std::string) -> Task<void> { co_return; };
  auto engine = AgentEngine::make(std::move(engineDeps));
  AgentsModel::Dependencies deps;
  deps.engine = std::make_shared<EngineWake>(engine);
  deps.findAgent = [agent](AgentKind) -> std::optional<FoundAgent> { return FoundAgent{agent.string(), "2.1.346"}; };
  deps.lowMemory = [] { return false; };
  deps.http = &http;
  deps.siteURL = identity.siteURL();
  deps.keyring = &keyring;
  auto model = AgentsModel::make(deps);
  AgentsController controller(*model);
  testing::runTask(controller.start());
  testing::runUntil([&] { return model->listener().listeningKinds().size() == 1; });
  testing::runUntil([&] { return server.openStreams() == 1; });
  testing::runFor(1s);  // the first checks and the stream's "ready"

  auto settled = [&] {
    if (!model->wake().startingChats.empty()) return false;
    for (const auto& [key, chat] : model->store().state.chats)
      if (engine->isRunning(key)) return false;
    return true;
  };
  int status = 0;
  std::vector<double> ms;
  for (int i = 0; i < wakes; ++i) {
    size_t before = stamps(stampFile).size();
    char command = 'a';
    (void)!write(server.commands, &command, 1);
    Clock::time_point announced;
    if (read(server.replies, &announced, sizeof announced) != sizeof announced) break;
    if (!testing::runUntil([&] { return stamps(stampFile).size() > before; }, 10s)) {
      std::fprintf(stderr, "wake %d: the agent read no line within 10 s\n", i + 1);
      status = 1;
      break;
    }
    long long readAt = stamps(stampFile)[before];
    long long sent = std::chrono::duration_cast<std::chrono::nanoseconds>(announced.time_since_epoch()).count();
    ms.push_back(static_cast<double>(readAt - sent) / 1e6);
    testing::runUntil(settled);
    testing::runFor(20ms);
  }
  if (!ms.empty())
    std::printf("wake latency over TLS, inbox event to the agent's first input line, %zu wakes: "
                "median %.2f ms, p90 %.2f ms, worst %.2f ms (goal: median < 20 ms; tokens in %s)\n",
                ms.size(), median(ms), percentile(ms, 0.9), percentile(ms, 1.0), secretService ? "the Secret Service" : "memory");
  model->cancelTasks();
  engine->stopAtQuit();
  endAllTasks(std::chrono::seconds(2));
  // Whatever fake agent is left: each one this run started, by id.
  std::ifstream pids(agent.string() + ".pids");
  for (pid_t pid; pids >> pid;)
    if (pid > 1) kill(pid, SIGKILL);
  server.stop();
  std::error_code ignored;
  fs::remove_all(folder, ignored);
  return status;
}

// ---- idle ----------------------------------------------------------------

struct ProcessUse {
  pid_t pid = 0;
  std::string name;
  unsigned long long startTicks = 0;
  double cpu = 0;  // seconds: utime+stime, with those of reaped children
  double pssMb = 0;
  double rssMb = 0;
  double ussMb = 0;  // private pages only: what no other process shares
};

std::optional<ProcessUse> readProcess(pid_t pid, pid_t* parent) {
  std::ifstream statFile("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(statFile, stat)) return std::nullopt;
  auto open = stat.find('('), close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcessUse use;
  use.pid = pid;
  use.name = stat.substr(open + 1, close - open - 1);
  std::istringstream fields(stat.substr(close + 2));
  std::vector<std::string> f;
  for (std::string field; fields >> field;) f.push_back(field);
  // From the state on: state(0) ppid(1) ... utime(11) stime(12) cutime(13) cstime(14) ... starttime(19)
  if (f.size() < 20) return std::nullopt;
  *parent = std::stoi(f[1]);
  static const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  use.cpu = (std::stod(f[11]) + std::stod(f[12]) + std::stod(f[13]) + std::stod(f[14])) / tick;
  use.startTicks = std::stoull(f[19]);
  std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
  for (std::string line; std::getline(rollup, line);) {
    double kb = 0;
    if (sscanf(line.c_str(), "Rss: %lf kB", &kb) == 1) use.rssMb = kb / 1024;
    if (sscanf(line.c_str(), "Pss: %lf kB", &kb) == 1) use.pssMb = kb / 1024;
    if (sscanf(line.c_str(), "Private_Clean: %lf kB", &kb) == 1) use.ussMb += kb / 1024;
    if (sscanf(line.c_str(), "Private_Dirty: %lf kB", &kb) == 1) use.ussMb += kb / 1024;
  }
  return use;
}

// `root` and every process below it.
std::vector<ProcessUse> processTree(pid_t root) {
  std::map<pid_t, std::vector<ProcessUse>> byParent;
  std::optional<ProcessUse> rootUse;
  if (DIR* proc = opendir("/proc")) {
    while (dirent* entry = readdir(proc)) {
      pid_t pid = atoi(entry->d_name);
      if (pid <= 0) continue;
      pid_t parent = 0;
      auto use = readProcess(pid, &parent);
      if (!use) continue;
      if (pid == root) rootUse = use;
      byParent[parent].push_back(*use);
    }
    closedir(proc);
  }
  std::vector<ProcessUse> out;
  if (!rootUse) return out;
  out.push_back(*rootUse);
  for (size_t i = 0; i < out.size(); ++i)
    for (const auto& child : byParent[out[i].pid]) out.push_back(child);
  return out;
}

struct IdleRun {
  double cpuSeconds = 0;
  double wallSeconds = 0;
  double pssMb = 0;
  double rssMb = 0;
  double ussMb = 0;
  size_t openStreams = 0;
  size_t handshakes = 0;  // new TLS connections during the window
  size_t streams = 0;     // event streams begun during the window
  std::vector<ProcessUse> byProcess;  // CPU over the window, memory at its end
  double percent() const { return wallSeconds > 0 ? 100.0 * cpuSeconds / wallSeconds : 0; }
};

IdleRun runIdle(const std::vector<std::string>& command, const fs::path& home, const Server& server,
                std::chrono::seconds settle, std::chrono::seconds window) {
  pid_t pid = startApplication(command, home, server);
  std::this_thread::sleep_for(settle);
  IdleRun run;
  run.openStreams = server.openStreams();
  std::map<std::pair<pid_t, unsigned long long>, double> before;
  for (const auto& p : processTree(pid)) before[{p.pid, p.startTicks}] = p.cpu;
  auto [handshakes, streams] = server.connections();
  auto start = Clock::now();
  std::this_thread::sleep_for(window);
  auto after = processTree(pid);
  auto [handshakesAfter, streamsAfter] = server.connections();
  run.handshakes = handshakesAfter - handshakes;
  run.streams = streamsAfter - streams;
  run.wallSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto p : after) {
    auto it = before.find({p.pid, p.startTicks});
    p.cpu -= it == before.end() ? 0 : it->second;
    run.cpuSeconds += p.cpu;
    run.pssMb += p.pssMb;
    run.rssMb += p.rssMb;
    run.ussMb += p.ussMb;
    run.byProcess.push_back(p);
  }

  std::vector<pid_t> strays;
  for (const auto& p : after) strays.push_back(p.pid);
  stopApplication(pid, strays);
  return run;
}

// Two workers connected: agents.json in `home`, their listener tokens in the
// session's keyring (the program reads them there).
void seedHome(const fs::path& home, const fs::path& agentsFile) {
  fs::create_directories(home / ".local/share/Veltrane");
  fs::copy_file(agentsFile, home / ".local/share/Veltrane/agents.json");
}

int idle(int seconds, int pairs) {
  Server server = startServer();
  char pattern[] = "/tmp/agents-wake-idle-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path root = pattern;
  fs::create_directories(root / "project");
  // agents.json is written once, here, and copied into every run's home.
  useHome(root / "template");
  adoptMainThread();
  AgentsState seeded;
  for (AgentKind kind : kAllAgentKinds) seeded.connections[kind] = connection(kind, (root / "project").string());
  seeded.save();
  fs::path agentsFile = AgentsState::fileURL();
  platform::linux_gtk::SecretKeyring keyring;
  for (AgentKind kind : kAllAgentKinds) {
    if (!testing::runTask(keyring.replace(VeltraneMCP::tokenQuery(kind, VeltraneMCP::TokenItem::listener),
                                          listenerToken(kind)))) {
      std::fputs("agents_wake_bench: no Secret Service to hold the workers' tokens (run under scripts/with-session)\n",
                 stderr);
      return 1;
    }
  }

  std::vector<std::string> app = {besideMe("veltrane_over_tls").string()};
  std::vector<std::string> bare = {besideMe("bare_webkit_window").string(), server.url() + "/",
                                   server.certificate};
  const auto settle = 15s;
  const auto window = std::chrono::seconds(seconds);
  std::vector<double> appCpu, bareCpu, cpuRatios, appPss, barePss, pssDiffs, appRss, bareRss, ussDiffs;
  IdleRun lastApp, lastBare;
  int n = 0;
  for (int i = 0; i < pairs; ++i) {
    IdleRun a, b;
    for (int turn = 0; turn < 2; ++turn) {
      bool appNow = (turn == 0) == (i % 2 == 0);
      fs::path home = root / ("run-" + std::to_string(++n));
      seedHome(home, agentsFile);
      (appNow ? a : b) = runIdle(appNow ? app : bare, home, server, settle, window);
    }
    std::printf("pair %d: application %.3f s CPU (%.4f%%), PSS %.0f MB, RSS %.0f MB, USS %.0f MB, %zu streams open, "
                "%zu new TLS connections and %zu new streams in the window; "
                "bare window %.3f s CPU (%.4f%%), PSS %.0f MB, RSS %.0f MB, USS %.0f MB, %zu new TLS connections\n",
                i + 1, a.cpuSeconds, a.percent(), a.pssMb, a.rssMb, a.ussMb, a.openStreams, a.handshakes, a.streams,
                b.cpuSeconds, b.percent(), b.pssMb, b.rssMb, b.ussMb, b.handshakes);
    std::fflush(stdout);
    appCpu.push_back(a.percent());
    bareCpu.push_back(b.percent());
    if (b.cpuSeconds > 0) cpuRatios.push_back(a.cpuSeconds / b.cpuSeconds);
    appPss.push_back(a.pssMb);
    barePss.push_back(b.pssMb);
    pssDiffs.push_back(a.pssMb - b.pssMb);
    appRss.push_back(a.rssMb);
    bareRss.push_back(b.rssMb);
    ussDiffs.push_back(a.ussMb - b.ussMb);
    lastApp = a;
    lastBare = b;
  }
  std::printf("\nidle over TLS, whole process tree, %d pairs of %d s:\n", pairs, seconds);
  std::printf("  CPU: application %.4f%% of a core, bare WebKitGTK window %.4f%%, ratio %.2fx "
              "(median of %zu pairs' ratios; goal <= 1.3x and < 0.1%%)\n",
              median(appCpu), median(bareCpu), median(cpuRatios), cpuRatios.size());
  // PSS splits shared pages with whatever else runs at the time (other
  // WebKit processes on the machine), so the private pages are given too.
  std::printf("  memory (PSS summed): application %.1f MB, bare %.1f MB, difference %.1f MB "
              "(median of the pairs; goal <= 30 MB); RSS summed %.1f MB and %.1f MB; "
              "private pages (USS) summed, difference %.1f MB\n",
              median(appPss), median(barePss), median(pssDiffs), median(appRss), median(bareRss), median(ussDiffs));
  for (const auto* run : {&lastApp, &lastBare}) {
    std::printf("  %s tree in the last pair (CPU over the window, memory at its end):\n",
                run == &lastApp ? "the application's" : "the bare window's");
    for (const auto& p : run->byProcess)
      std::printf("    %-16s pid %-7d CPU %.3f s  PSS %6.1f MB  RSS %6.1f MB  USS %6.1f MB\n", p.name.c_str(), p.pid,
                  p.cpu, p.pssMb, p.rssMb, p.ussMb);
  }
  for (AgentKind kind : kAllAgentKinds)
    testing::runTask(keyring.remove(VeltraneMCP::tokenQuery(kind, VeltraneMCP::TokenItem::listener)));
  server.stop();
  std::error_code ignored;
  fs::remove_all(root, ignored);
  return 0;
}

// ---- binary --------------------------------------------------------------

int binary(int wakes) {
  Server server = startServer();
  char pattern[] = "/tmp/agents-wake-binary-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  fs::path root = pattern;
  fs::path home = root / "home";
  fs::create_directories(root / "project");
  fs::create_directories(home / ".local/bin");
  useHome(home);
  adoptMainThread();
  AgentsState seeded;
  seeded.connections[AgentKind::claude] = connection(AgentKind::claude, (root / "project").string());
  seeded.save();
  platform::linux_gtk::SecretKeyring keyring;
  if (!testing::runTask(VeltraneMCP::saveToken(&keyring, listenerToken(AgentKind::claude), AgentKind::claude,
                                               VeltraneMCP::TokenItem::listener)) ||
      !testing::runTask(
          VeltraneMCP::saveToken(&keyring, "key-claude", AgentKind::claude, VeltraneMCP::TokenItem::sessionKey))) {
    std::fputs("agents_wake_bench: no Secret Service to hold the worker's tokens (run under scripts/with-session)\n",
               stderr);
    return 1;
  }
  fs::path agent = home / ".local/bin/claude";
  fs::path stampFile = root / "stamps";
  writeFakeClaude(agent, stampFile);

  fs::path log = root / "application.log";
  pid_t pid = startApplication({besideMe("veltrane_over_tls").string()}, home, server, log);
  int status = 0;
  auto listening = Clock::now() + 60s;
  while (server.openStreams() < 1 && Clock::now() < listening) std::this_thread::sleep_for(50ms);
  std::vector<double> ms;
  if (server.openStreams() < 1) {
    std::fprintf(stderr, "agents_wake_bench: the application opened no event stream within 60 s (its log: %s)\n",
                 log.c_str());
    status = 1;
  } else {
    std::this_thread::sleep_for(3s);  // the first checks and the stream's "ready"
  }
  for (int i = 0; status == 0 && i < wakes; ++i) {
    size_t before = stamps(stampFile).size();
    char command = 'a';
    (void)!write(server.commands, &command, 1);
    Clock::time_point announced;
    if (read(server.replies, &announced, sizeof announced) != sizeof announced) break;
    auto deadline = Clock::now() + 10s;
    while (stamps(stampFile).size() <= before && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
    auto read = stamps(stampFile);
    if (read.size() <= before) {
      std::fprintf(stderr, "wake %d: the agent read no line within 10 s (the application's log: %s)\n", i + 1,
                   log.c_str());
      status = 1;
      break;
    }
    long long sent = std::chrono::duration_cast<std::chrono::nanoseconds>(announced.time_since_epoch()).count();
    ms.push_back(static_cast<double>(read[before] - sent) / 1e6);
    std::this_thread::sleep_for(300ms);  // the turn's end reported, the loop quiet again
  }
  if (!ms.empty())
    std::printf("wake latency through the program (veltrane_over_tls) over TLS, inbox event to the agent's first "
                "input line, %zu wakes: median %.2f ms, p90 %.2f ms, worst %.2f ms (goal: median < 20 ms)\n",
                ms.size(), median(ms), percentile(ms, 0.9), percentile(ms, 1.0));
  std::vector<pid_t> strays;
  for (const auto& p : processTree(pid)) strays.push_back(p.pid);
  stopApplication(pid, strays);
  std::ifstream pids(agent.string() + ".pids");
  for (pid_t agentPid; pids >> agentPid;)
    if (agentPid > 1) kill(agentPid, SIGKILL);
  for (auto item : {VeltraneMCP::TokenItem::listener, VeltraneMCP::TokenItem::sessionKey})
    testing::runTask(keyring.remove(VeltraneMCP::tokenQuery(AgentKind::claude, item)));
  server.stop();
  if (status == 0) {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "latency";
  if (mode == "idle") return idle(argc > 2 ? atoi(argv[2]) : 60, argc > 3 ? atoi(argv[3]) : 3);
  if (mode == "binary") return binary(argc > 2 ? atoi(argv[2]) : 50);
  if (mode == "latency")
    return latency(argc > 2 ? atoi(argv[2]) : 50, !(argc > 3 && std::string(argv[3]) == "memory"));
  std::fputs("usage: agents_wake_bench latency [wakes [secret|memory]] | binary [wakes] | idle [seconds [pairs]]\n", stderr);
  return 2;
}
