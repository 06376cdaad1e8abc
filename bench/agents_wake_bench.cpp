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
//   agents_wake_bench binary [wakes [claude|codex]] [--program PATH]
//       The same wake through the program a person runs: veltrane_over_tls
//       (the tests' program, trusting the run's certificate) with one worker
//       connected (Claude by default), its listener token and session key
//       in the session's Secret Service, and the fake agent in
//       ~/.local/bin, where the program's own discovery finds it (the fake
//       `claude` answers --help and --version, the fake `codex` --version).
//       From the push to the fake's reading of the line that asks for the
//       turn: for Claude its first input line (each wake is a new chat, so
//       a new `claude`), for Codex its `turn/start` (after `thread/start`;
//       one `codex app-server` serves all the wakes, so the first one also
//       pays its start and `initialize`). Median, p90 and worst (default 50
//       wakes, 300 ms apart). The program is --program, else
//       $VELTRANE_WAKE_PROGRAM, else the veltrane_over_tls beside this
//       benchmark. Needs a display and a Secret Service, like `idle`.
//
//   agents_wake_bench compare BASE PROGRAM [pairs [wakes [claude|codex|both]]] [--busy N]
//       The binary wake for two builds of veltrane_over_tls, say one built
//       from an older commit (BASE) and today's (PROGRAM): one run of each
//       per pair, a new program in a new home each run, against the same
//       stand-in, fake agents and keyring; which goes first turns every
//       pair (default 10 pairs of 20 wakes, both kinds, one after the
//       other). Prints every pair's run medians and their ratio, then per
//       kind each side's median over all its wakes, p90, the median of the
//       per-pair ratios (PROGRAM/BASE), and the machine's load during the
//       kind's runs (load average, share of all CPUs busy). --busy N starts
//       N processes that only spin beside it (killed at the end), as when
//       the machine is busy with other work. Both programs are driven
//       through the same files (agents.json, the keyring items, the fakes);
//       what differs between them is only their own code, including
//       whatever each writes to disk on the way to the turn. Each run's
//       agents.json has the items of the runs before as seen (a new program
//       would take them up otherwise), each run's pushes are messages in a
//       conversation of its own (the wake reads the whole conversation, so
//       it reads as much in the last run as in the first), and a run that
//       reads other than one turn line per push says so. VELTRANE_WAKE_KEEP=1 keeps the runs'
//       folders (the program's log, the lines the fake read). For example:
//         xvfb-run -a dbus-run-session -- scripts/with-session build/rel/bin/agents_wake_bench
//           compare OLD/build/rel/bin/veltrane_over_tls build/rel/bin/veltrane_over_tls 10 20 both --busy 8
//       (one line; scripts/compare-wakes BASE PROGRAM runs just that).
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
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "agents/engine/agent_engine.h"
#include "agents/tools/server/veltrane_mcp.h"
#include "agents/wake/agents_controller.h"
#include "agents/wake/agents_model.h"
#include "agents/wake/inbox_listener.h"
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
// "a" adds an inbox item (a message in the newest conversation) and answers
// the moment it was announced, "c" adds a conversation and answers once it
// is there, "s" answers how many event streams are open, "t" the TLS
// handshakes and event streams there have been.
[[noreturn]] void serve(int commands, int replies) {
  {
    testing::TestServer server(testing::TestServer::Scheme::https);
    testing::ScriptedSite site(server);
    // Signed in, as an idle application usually is: no retries for the person.
    site.setPerson(json{{"id", "actor-ann"}, {"handle", "ann"}, {"displayName", "Ann Lee"}});
    site.acceptToken(listenerToken(AgentKind::claude), {"w-1", "Claude", "actor-1", "claude-bot"});
    site.acceptToken(listenerToken(AgentKind::codex), {"w-2", "Codex", "actor-2", "codex-bot"});
    site.acceptToken("key-claude", {"w-1", "Claude", "actor-1", "claude-bot"});
    site.acceptToken("key-codex", {"w-2", "Codex", "actor-2", "codex-bot"});
    site.addConversation("c1", "channel", "#bench");
    int port = server.port();
    std::string certificate = server.certificate()->certificateFile();
    size_t length = certificate.size();
    (void)!write(replies, &port, sizeof port);
    (void)!write(replies, &length, sizeof length);
    (void)!write(replies, certificate.data(), length);
    char command;
    int n = 0, conversations = 1;
    std::string conversation = "c1";
    while (read(commands, &command, 1) == 1) {
      if (command == 'c') {
        // The wake reads the whole conversation: a new one keeps what it
        // reads as long in every run, however many runs came before.
        conversation = "c" + std::to_string(++conversations);
        site.addConversation(conversation, "channel", "#bench-" + std::to_string(conversations));
        (void)!write(replies, &command, 1);
        continue;
      }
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
      site.addMessage(conversation, {{"messageId", message}, {"authorHandle", "ann"}, {"authorKind", "human"}});
      auto at = Clock::now();
      site.addInboxItem({{"id", id}, {"conversationId", conversation}, {"messageId", message}});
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
  int items = 0;  // inbox items added so far; their ids are "%08d" of 1, 2, ...
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port); }
  // Adds an inbox item and answers the moment it was announced.
  std::optional<Clock::time_point> addItem() {
    char command = 'a';
    Clock::time_point announced;
    (void)!write(commands, &command, 1);
    if (read(replies, &announced, sizeof announced) != sizeof announced) return std::nullopt;
    ++items;
    return announced;
  }
  // Items added from now on are messages in a new conversation.
  void newConversation() const {
    char command = 'c';
    (void)!write(commands, &command, 1);
    (void)!read(replies, &command, 1);
  }
  std::string lastItemId() const {
    char id[32];
    snprintf(id, sizeof id, "%08d", items);
    return id;
  }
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
  return {pid, c[1], r[0], port, certificate, 0};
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
// and the moment each line is read is appended to `stampFile` (the line to
// `recordFile`). It answers
// discovery's --help and --version as the real one does.
void writeFakeClaude(const fs::path& agent, const fs::path& stampFile, const fs::path& recordFile) {
  fs::create_symlink(FAKE_AGENT, agent);
  json init = {{"type", "system"},       {"subtype", "init"},
               {"cwd", "/"},             {"session_id", "${session}"},
               {"tools", json::array()}, {"model", "claude-sonnet-4-5"},
               {"uuid", "${seq}"}};
  json result = {{"type", "result"},          {"subtype", "success"}, {"is_error", false}, {"duration_ms", 10},
                 {"num_turns", 1},            {"result", "Done."},    {"session_id", "${session}"},
                 {"uuid", "${seq}"}};
  json script = {{"stamp", stampFile.string()},
                 {"record", recordFile.string()},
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
  writeFakeClaude(agent, stampFile, folder / "record");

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
    auto added = server.addItem();
    if (!added) break;
    Clock::time_point announced = *added;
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

// ---- binary and compare --------------------------------------------------

// The program the binary runs start: --program, else $VELTRANE_WAKE_PROGRAM,
// else the veltrane_over_tls beside this benchmark.
std::string defaultProgram() {
  const char* chosen = std::getenv("VELTRANE_WAKE_PROGRAM");
  return chosen && *chosen ? std::string(chosen) : besideMe("veltrane_over_tls").string();
}

std::string sessionKey(AgentKind kind) { return "key-" + std::string(toString(kind)); }

// The fake `codex` at `agent`, run by the program as `codex app-server`:
// initialize is answered; every thread/start gets a thread of its own
// (thr-1, thr-2, ...: one rule per thread, as a repeated id would hand a new
// chat an old chat's thread), every turn/start is answered, begun and ended
// 20 ms later. Each line read goes to `recordFile` and the moment it was
// read to `stampFile`, line for line (one process reads them all). It
// answers discovery's --version as the real one does.
void writeFakeCodex(const fs::path& agent, const fs::path& stampFile, const fs::path& recordFile, int turns) {
  fs::create_symlink(FAKE_AGENT, agent);
  auto answer = [](json result) { return json{{"id", "${id}"}, {"result", std::move(result)}}; };
  auto turnNotice = [](const std::string& method, const std::string& turnId, const std::string& status) {
    return json{{"method", method},
                {"params", {{"threadId", "${threadId}"},
                            {"turn", {{"id", turnId}, {"items", json::array()}, {"status", status},
                                      {"error", nullptr}}}}}};
  };
  json rules = json::array();
  rules.push_back({{"match", {{"method", "initialize"}}},
                   {"steps", json::array({{{"line", answer({{"userAgent", "codex_cli_rs/0.169.0 (Debian 12; x86_64) fake"}})}}})}});
  // A few more than the wakes: a retried start takes one too.
  for (int k = 1; k <= turns + 5; ++k) {
    std::string thread = "thr-" + std::to_string(k), turn = "turn-" + std::to_string(k);
    json threadAnswer = answer({{"thread", {{"id", thread}, {"preview", ""}, {"modelProvider", "openai"},
                                            {"createdAt", 1765500000}}},
                                {"model", "gpt-5.1-codex"},
                                {"reasoningEffort", nullptr}});
    rules.push_back({{"match", {{"method", "thread/start"}}}, {"times", 1},
                     {"steps", json::array({{{"line", threadAnswer}}})}});
    json turnAnswer = answer({{"turn", {{"id", turn}, {"items", json::array()}, {"status", "inProgress"},
                                        {"error", nullptr}}}});
    rules.push_back({{"match", {{"method", "turn/start"}}}, {"times", 1},
                     {"steps", json::array({{{"line", turnAnswer}},
                                            {{"line", turnNotice("turn/started", turn, "inProgress")}},
                                            {{"afterMs", 20}, {"line", turnNotice("turn/completed", turn, "completed")}}})}});
  }
  rules.push_back({{"match", {{"method", "thread/loaded/list"}}},
                   {"steps", json::array({{{"line", answer({{"data", json::array()}, {"nextCursor", nullptr}})}}})}});
  json script = {{"stamp", stampFile.string()},
                 {"record", recordFile.string()},
                 {"answers", {{"--version", "codex-cli 0.169.0\n"}}},
                 {"rules", rules}};
  std::ofstream(agent.string() + ".json") << script.dump();
}

// The moments (CLOCK_MONOTONIC, ns) at which the fake read the line that
// asks for a turn, one per turn so far: every line of the fake `claude`
// (each is a user message), the `turn/start` requests of the fake `codex`.
// It follows the fake's two files as they grow and reads only what is new,
// so that polling them stays cheap beside the program being timed.
class TurnLines {
 public:
  TurnLines(AgentKind kind, fs::path stampFile, fs::path recordFile)
      : kind_(kind), stampFile_(std::move(stampFile)), recordFile_(std::move(recordFile)) {}

  const std::vector<long long>& read() {
    for (auto& line : newLines(stampFile_, stampAt_, stampRest_)) stamps_.push_back(std::stoll(line));
    if (kind_ == AgentKind::claude) return stamps_;
    for (auto& line : newLines(recordFile_, recordAt_, recordRest_)) {
      bool turn = false;
      if (line.find("turn/start") != std::string::npos) {
        json read = json::parse(line, nullptr, false);
        turn = read.is_object() && read.value("method", "") == "turn/start";
      }
      isTurn_.push_back(turn);
    }
    // A line's stamp is written after its record: only lines with both count.
    for (; matched_ < stamps_.size() && matched_ < isTurn_.size(); ++matched_)
      if (isTurn_[matched_]) turns_.push_back(stamps_[matched_]);
    return turns_;
  }

 private:
  // The whole lines appended to `file` since `at`; a line not yet ended is kept in `rest`.
  static std::vector<std::string> newLines(const fs::path& file, off_t& at, std::string& rest) {
    std::vector<std::string> lines;
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return lines;
    char chunk[65536];
    for (ssize_t n; (n = ::pread(fd, chunk, sizeof chunk, at)) > 0;) {
      at += n;
      rest.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    size_t from = 0;
    for (size_t end; (end = rest.find('\n', from)) != std::string::npos; from = end + 1)
      lines.push_back(rest.substr(from, end - from));
    rest.erase(0, from);
    return lines;
  }

  AgentKind kind_;
  fs::path stampFile_, recordFile_;
  off_t stampAt_ = 0, recordAt_ = 0;
  std::string stampRest_, recordRest_;
  std::vector<long long> stamps_;
  std::vector<bool> isTurn_;
  size_t matched_ = 0;
  std::vector<long long> turns_;
};

// VELTRANE_WAKE_KEEP set: the runs' folders stay, to be looked into.
bool keepFolders() {
  const char* keep = std::getenv("VELTRANE_WAKE_KEEP");
  return keep && *keep;
}

struct WakeRun {
  std::vector<double> ms;  // from the push to the turn's line, per wake
  bool ok = false;
};

// One run: `program` started in a home of its own under `root` with the
// `kind` worker connected (its tokens are already in the keyring) and the
// fake agent in ~/.local/bin, `wakes` pushes 300 ms apart, then the program
// and every fake it started are stopped. The folder goes unless the run
// failed.
WakeRun runProgram(const std::string& program, AgentKind kind, int wakes, Server& server, const fs::path& root,
                   int number) {
  WakeRun run;
  fs::path dir = root / ("run-" + std::to_string(number));
  fs::path home = dir / "home";
  fs::create_directories(home / ".local/bin");
  fs::create_directories(home / ".local/share/Veltrane");
  // The items added by earlier runs are old news to this one: seen, as a
  // program that ran before would have left them (its first check after
  // the start looks at the whole inbox and takes up any it has not seen).
  // HOME points at root/template: agents.json is written there, then copied.
  AgentsState seeded;
  AgentConnection& worker = seeded.connections[kind] = connection(kind, (root / "project").string());
  for (int item = std::max(1, server.items - static_cast<int>(InboxListener::kSeenKept) + 1); item <= server.items;
       ++item) {
    char id[32];
    snprintf(id, sizeof id, "%08d", item);
    worker.seen.push_back(id);
  }
  worker.lastSeenId = server.lastItemId();
  server.newConversation();
  seeded.save();
  fs::copy_file(AgentsState::fileURL(), home / ".local/share/Veltrane/agents.json",
                fs::copy_options::overwrite_existing);
  fs::path agent = home / ".local/bin" / std::string(toString(kind));
  fs::path stampFile = dir / "stamps", recordFile = dir / "record";
  if (kind == AgentKind::claude)
    writeFakeClaude(agent, stampFile, recordFile);
  else
    writeFakeCodex(agent, stampFile, recordFile, wakes);

  // The stream of the program before must be gone, or it would count as this one's.
  auto closed = Clock::now() + 10s;
  while (server.openStreams() > 0 && Clock::now() < closed) std::this_thread::sleep_for(20ms);
  fs::path log = dir / "application.log";
  pid_t pid = startApplication({program}, home, server, log);
  auto listening = Clock::now() + 60s;
  while (server.openStreams() < 1 && Clock::now() < listening) std::this_thread::sleep_for(50ms);
  bool failed = false;
  if (server.openStreams() < 1) {
    std::fprintf(stderr, "agents_wake_bench: %s opened no event stream within 60 s (its log: %s)\n", program.c_str(),
                 log.c_str());
    failed = true;
  } else {
    std::this_thread::sleep_for(3s);  // the first checks and the stream's "ready"
  }
  TurnLines turnLines(kind, stampFile, recordFile);
  for (int i = 0; !failed && i < wakes; ++i) {
    size_t before = turnLines.read().size();
    auto announced = server.addItem();
    if (!announced) {
      failed = true;
      break;
    }
    auto deadline = Clock::now() + 10s;
    const auto* read = &turnLines.read();
    while (read->size() <= before && Clock::now() < deadline) {
      std::this_thread::sleep_for(2ms);
      read = &turnLines.read();
    }
    if (read->size() <= before) {
      std::fprintf(stderr, "wake %d: the agent read no turn within 10 s (the application's log: %s)\n", i + 1,
                   log.c_str());
      failed = true;
      break;
    }
    long long sent = std::chrono::duration_cast<std::chrono::nanoseconds>(announced->time_since_epoch()).count();
    run.ms.push_back(static_cast<double>((*read)[before] - sent) / 1e6);
    std::this_thread::sleep_for(300ms);  // the turn's end reported, the loop quiet again
  }
  if (!failed) {
    // One turn asked for per push, or the figures are not what they claim
    // (an old item taken up, a message split in two).
    std::this_thread::sleep_for(100ms);
    size_t turns = turnLines.read().size();
    if (turns != run.ms.size())
      std::fprintf(stderr, "agents_wake_bench: %s read %zu turn lines for %zu pushes (%s)\n",
                   std::string(toString(kind)).c_str(), turns, run.ms.size(), program.c_str());
  }
  std::vector<pid_t> strays;
  for (const auto& p : processTree(pid)) strays.push_back(p.pid);
  stopApplication(pid, strays);
  std::ifstream pids(agent.string() + ".pids");
  for (pid_t agentPid; pids >> agentPid;)
    if (agentPid > 1) kill(agentPid, SIGKILL);
  run.ok = !failed;
  if (run.ok && !keepFolders()) {
    std::error_code ignored;
    fs::remove_all(dir, ignored);
  }
  return run;
}

bool saveTokens(platform::Keyring& keyring, AgentKind kind) {
  return testing::runTask(
             VeltraneMCP::saveToken(&keyring, listenerToken(kind), kind, VeltraneMCP::TokenItem::listener)) &&
         testing::runTask(VeltraneMCP::saveToken(&keyring, sessionKey(kind), kind, VeltraneMCP::TokenItem::sessionKey));
}

void removeTokens(platform::Keyring& keyring, AgentKind kind) {
  for (auto item : {VeltraneMCP::TokenItem::listener, VeltraneMCP::TokenItem::sessionKey})
    testing::runTask(keyring.remove(VeltraneMCP::tokenQuery(kind, item)));
}

const char* turnLineName(AgentKind kind) {
  return kind == AgentKind::claude ? "the first input line" : "its turn/start";
}

// The stand-in, a folder for the runs, HOME at its template, the main
// thread adopted: what binary and compare share.
struct Bench {
  Server server;
  fs::path root;
};

std::optional<Bench> startBench(const char* name) {
  Server server = startServer();
  std::string pattern = std::string("/tmp/") + name + "-XXXXXX";
  if (!mkdtemp(pattern.data())) return std::nullopt;
  fs::path root = pattern;
  fs::create_directories(root / "project");
  useHome(root / "template");
  adoptMainThread();
  return Bench{server, root};
}

int binary(int wakes, AgentKind kind, const std::string& program) {
  auto bench = startBench("agents-wake-binary");
  if (!bench) return 1;
  platform::linux_gtk::SecretKeyring keyring;
  if (!saveTokens(keyring, kind)) {
    std::fputs("agents_wake_bench: no Secret Service to hold the worker's tokens (run under scripts/with-session)\n",
               stderr);
    return 1;
  }
  WakeRun run = runProgram(program, kind, wakes, bench->server, bench->root, 1);
  if (!run.ms.empty())
    std::printf("wake latency through the program (%s) over TLS, %s worker, inbox event to the agent's reading of "
                "%s, %zu wakes: median %.2f ms, p90 %.2f ms, worst %.2f ms (goal: median < 20 ms)\n",
                program.c_str(), std::string(toString(kind)).c_str(), turnLineName(kind), run.ms.size(),
                median(run.ms), percentile(run.ms, 0.9), percentile(run.ms, 1.0));
  removeTokens(keyring, kind);
  bench->server.stop();
  if (run.ok && !keepFolders()) {
    std::error_code ignored;
    fs::remove_all(bench->root, ignored);
  }
  return run.ok ? 0 : 1;
}

// The machine's load: the load average, and the share of all CPUs busy
// between two readings of /proc/stat.
struct CpuTimes {
  unsigned long long busy = 0;
  unsigned long long total = 0;
};

CpuTimes machineCpu() {
  std::ifstream in("/proc/stat");
  std::string cpu;
  CpuTimes t;
  in >> cpu;
  // user nice system idle iowait irq softirq steal
  for (int i = 0; i < 8; ++i) {
    unsigned long long v = 0;
    in >> v;
    t.total += v;
    if (i != 3 && i != 4) t.busy += v;
  }
  return t;
}

std::string loadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

// `base` and `program` in alternated runs (which goes first turns every
// pair), `pairs` pairs of `wakes` wakes each, per kind.
int compare(const std::string& base, const std::string& program, int pairs, int wakes,
            const std::vector<AgentKind>& kinds, int busy) {
  auto bench = startBench("agents-wake-compare");
  if (!bench) return 1;
  platform::linux_gtk::SecretKeyring keyring;
  int status = 0, runs = 0;
  std::vector<std::string> summary;
  for (AgentKind kind : kinds) {
    std::string kindName(toString(kind));
    if (!saveTokens(keyring, kind)) {
      std::fputs("agents_wake_bench: no Secret Service to hold the workers' tokens (run under scripts/with-session)\n",
                 stderr);
      return 1;
    }
    std::printf("%s: push to the agent's reading of %s, %d pairs of %d wakes; base %s, program %s\n",
                kindName.c_str(), turnLineName(kind), pairs, wakes, base.c_str(), program.c_str());
    std::fflush(stdout);
    std::string loadBefore = loadAverage();
    CpuTimes cpuBefore = machineCpu();
    std::vector<double> baseAll, programAll, ratios;
    for (int i = 0; i < pairs; ++i) {
      double medians[2] = {0, 0};  // base, program
      bool pairOk = true;
      for (int turn = 0; turn < 2; ++turn) {
        bool programNow = (turn == 0) == (i % 2 == 1);
        WakeRun run = runProgram(programNow ? program : base, kind, wakes, bench->server, bench->root, ++runs);
        if (!run.ok || run.ms.empty()) {
          pairOk = false;
          status = 1;
          break;
        }
        medians[programNow ? 1 : 0] = median(run.ms);
        auto& all = programNow ? programAll : baseAll;
        all.insert(all.end(), run.ms.begin(), run.ms.end());
      }
      if (!pairOk) break;
      ratios.push_back(medians[1] / medians[0]);
      std::printf("  pair %d (%s first): base median %.2f ms, program median %.2f ms, ratio %.2fx\n", i + 1,
                  i % 2 == 1 ? "program" : "base", medians[0], medians[1], ratios.back());
      std::fflush(stdout);
    }
    CpuTimes cpuAfter = machineCpu();
    double busyShare = cpuAfter.total > cpuBefore.total
                           ? 100.0 * static_cast<double>(cpuAfter.busy - cpuBefore.busy) /
                                 static_cast<double>(cpuAfter.total - cpuBefore.total)
                           : 0;
    removeTokens(keyring, kind);
    if (ratios.empty()) continue;
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s, push to %s, %zu pairs of %d wakes: base median %.2f ms (p90 %.2f), program median %.2f ms "
                  "(p90 %.2f); program/base, median of the per-pair ratios %.2fx (lowest %.2fx, highest %.2fx); "
                  "load average %s at the start, %s at the end, all CPUs %.0f%% busy (%d busy loops of this "
                  "benchmark among it)",
                  kindName.c_str(), turnLineName(kind), ratios.size(), wakes, median(baseAll),
                  percentile(baseAll, 0.9), median(programAll), percentile(programAll, 0.9), median(ratios),
                  percentile(ratios, 0), percentile(ratios, 1), loadBefore.c_str(), loadAverage().c_str(),
                  busyShare, busy);
    summary.push_back(line);
  }
  std::printf("\nwake latency through the program over TLS, base %s against program %s:\n", base.c_str(),
              program.c_str());
  for (const auto& line : summary) std::printf("  %s\n", line.c_str());
  bench->server.stop();
  if (status == 0 && !keepFolders()) {
    std::error_code ignored;
    fs::remove_all(bench->root, ignored);
  }
  return status;
}

// `count` processes that only spin, beside the measured ones; each ends
// with this one, whatever way it goes.
std::vector<pid_t> startBusyLoops(int count) {
  std::vector<pid_t> loops;
  for (int i = 0; i < count; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      for (;;) asm volatile("" ::: "memory");
    }
    if (pid > 0) loops.push_back(pid);
  }
  return loops;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args;
  std::string program = defaultProgram();
  int busy = 0;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--program" && i + 1 < argc)
      program = argv[++i];
    else if (a.starts_with("--program="))
      program = a.substr(10);
    else if (a == "--busy" && i + 1 < argc)
      busy = atoi(argv[++i]);
    else if (a.starts_with("--busy="))
      busy = atoi(a.substr(7).c_str());
    else
      args.push_back(a);
  }
  // Absolute, as the runs start it from their own folders' point of view.
  auto absolute = [](const std::string& path) { return fs::absolute(path).string(); };
  program = absolute(program);
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  auto number = [&](size_t i, int fallback) { return i < args.size() ? atoi(args[i].c_str()) : fallback; };
  std::string mode = args.empty() ? "latency" : args[0];
  auto kindsFrom = [&](const std::string& word, bool bothAllowed) -> std::optional<std::vector<AgentKind>> {
    if (word.empty()) return bothAllowed ? std::vector<AgentKind>(kAllAgentKinds.begin(), kAllAgentKinds.end())
                                         : std::vector<AgentKind>{AgentKind::claude};
    if (bothAllowed && word == "both") return std::vector<AgentKind>(kAllAgentKinds.begin(), kAllAgentKinds.end());
    if (auto kind = agentKindFromString(word)) return std::vector<AgentKind>{*kind};
    return std::nullopt;
  };
  // Started before any thread, so fork is plain; stopped by id at the end.
  std::vector<pid_t> loops = startBusyLoops(busy);
  int status = 2;
  if (mode == "idle") {
    status = idle(number(1, 60), number(2, 3));
  } else if (mode == "binary") {
    if (auto kinds = kindsFrom(arg(2), false)) status = binary(number(1, 50), kinds->front(), program);
  } else if (mode == "compare" && args.size() >= 3) {
    if (auto kinds = kindsFrom(arg(5), true)) status = compare(absolute(args[1]), absolute(args[2]), number(3, 10), number(4, 20), *kinds, busy);
  } else if (mode == "latency") {
    status = latency(number(1, 50), arg(2) != "memory");
  }
  for (pid_t loop : loops) kill(loop, SIGKILL);
  for (pid_t loop : loops) waitpid(loop, nullptr, 0);
  if (status == 2)
    std::fputs("usage: agents_wake_bench latency [wakes [secret|memory]]\n"
               "     | binary [wakes [claude|codex]] [--program PATH]\n"
               "     | compare BASE PROGRAM [pairs [wakes [claude|codex|both]]]\n"
               "     | idle [seconds [pairs]]\n"
               "  --busy N: N busy loops beside the run\n",
               stderr);
  return status;
}
