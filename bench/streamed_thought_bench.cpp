// Streamed reasoning through the whole path: the fake `codex` or `claude`
// (a real child process) writes one thought in 200-character deltas to its
// output file; the pipe reads it, the engine follows it and the live
// reporter shows it. Measured on the main thread, from the turn's start to
// its end: CPU time, and the longest main-loop turn (one dispatch).
//
//   streamed_thought_bench [repetitions [MiB...]]   (default 3, 1 and 20 MiB;
//                                                    medians are printed)
//
// Build it optimised (CMAKE_BUILD_TYPE=Release).

#include <glib.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/agent_engine.h"
#include "agents/report/agent_live_reporter.h"
#include "base/app_helpers.h"
#include "runtime/main_loop.h"
#include "support/main_loop_helpers.h"
#include "support/temp_home.h"

using namespace veltrane;
using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

// Answers every report at once with 200 and an empty object, so the reporter's sending never
// waits; each reporter gets one of its own.
class QuietSite final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<json>, std::optional<std::string>) override {
    co_return SiteReply{200, "{}"};
  }
};

// Counts only the calling thread, here the main thread, so the fake agent's work in its own
// process is left out; 2 s and 500,000,000 ns give 2500 ms.
double threadCpuMs() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The time the main loop spends waiting in poll, so that an iteration's own
// work (its dispatching) is what is left.
double polledMs = 0;
// Installed as the default context's poll function, it adds each poll's wall time to polledMs,
// including the time spent blocked waiting for input.
gint timedPoll(GPollFD* fds, guint n, gint timeout) {
  auto start = Clock::now();
  gint result = g_poll(fds, n, timeout);
  polledMs += std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return result;
}

// One main-loop iteration; returns how long its work took.
double iterate(GMainContext* context) {
  // Takes polledMs before the iteration and subtracts what it grew by, so an iteration of 12 ms
  // that polled for 9 ms counts as 3 ms of dispatching.
  double polled = polledMs;
  auto start = Clock::now();
  g_main_context_iteration(context, TRUE);
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count() - (polledMs - polled);
}

// Repeats the sentence to at least 200 characters, cuts it to 199 and adds a blank, so every delta
// is exactly 200 characters and deltas join at a word break.
const std::string kDelta = [] {
  std::string d;
  while (d.size() < 200) d += "the build fails because a header moved to base ";
  d.resize(199);
  return d + " ";
}();

// The concatenation of all deltas, which the Codex script sends again whole when the item
// completes; for 1 MiB that is 5242 deltas and 1,048,400 characters.
std::string wholeThought(int deltas) {
  std::string text;
  text.reserve(kDelta.size() * static_cast<size_t>(deltas));
  for (int i = 0; i < deltas; ++i) text += kDelta;
  return text;
}

// For turn/start, the fake Codex replies, announces the turn, writes `deltas` reasoning deltas
// with no pause between them, repeats the whole summary in item/completed, then completes the
// turn.
json codexScript(int deltas) {
  auto notice = [](const std::string& method, json params) { return json{{"method", method}, {"params", params}}; };
  auto answer = [](json result) { return json{{"id", "${id}"}, {"result", result}}; };
  json turn = {{"id", "turn-1"}, {"items", json::array()}, {"status", "inProgress"}, {"error", nullptr}};
  json done = turn;
  done["status"] = "completed";
  json steps = json::array({
      {{"line", answer({{"turn", turn}})}},
      {{"line", notice("turn/started", {{"threadId", "${threadId}"}, {"turn", turn}})}},
      {{"repeat", deltas},
       {"everyMs", 0},
       {"line", notice("item/reasoning/summaryTextDelta",
                       {{"threadId", "${threadId}"}, {"itemId", "r1"}, {"delta", kDelta}, {"summaryIndex", 0}})}},
      // As Codex ends a reasoning item: the whole summary once more.
      {{"line", notice("item/completed", {{"threadId", "${threadId}"},
                                          {"turnId", "turn-1"},
                                          {"item", {{"id", "r1"},
                                                    {"type", "reasoning"},
                                                    {"summary", json::array({wholeThought(deltas)})},
                                                    {"content", json::array()}}}})}},
      {{"line", notice("turn/completed", {{"threadId", "${threadId}"}, {"turn", done}})}},
  });
  // Only initialize, thread/start and turn/start have rules; the first two get fixed answers.
  return {{"rules", json::array({
                        {{"match", {{"method", "initialize"}}},
                         {"steps", json::array({{{"line", answer({{"userAgent", "codex_cli_rs/0.169.0 (Debian 12; x86_64) fake"}})}}})}},
                        {{"match", {{"method", "thread/start"}}},
                         {"steps", json::array({{{"line", answer({{"thread", {{"id", "thr-1"}, {"preview", ""}, {"modelProvider", "openai"}, {"createdAt", 1765500000}}}, {"model", "gpt-5.1-codex"}, {"reasoningEffort", nullptr}})}}})}},
                        {{"match", {{"method", "turn/start"}}}, {"steps", steps}},
                    })}};
}

// One rule, on the first user message: init, message_start, `deltas` thinking deltas with no
// pause, then a successful result; unlike Codex, the thought is not sent again whole.
json claudeScript(int deltas) {
  auto event = [](json e) { return json{{"type", "stream_event"}, {"event", e}, {"parent_tool_use_id", nullptr}}; };
  json steps = json::array({
      {{"line", {{"type", "system"}, {"subtype", "init"}, {"cwd", "/"}, {"session_id", "${session}"},
                 {"tools", json::array()}, {"model", "claude-sonnet-4-5"}, {"permissionMode", "dontAsk"}}}},
      {{"line", event({{"type", "message_start"}, {"message", {{"id", "msg-1"}}}})}},
      {{"repeat", deltas},
       {"everyMs", 0},
       {"line", event({{"type", "content_block_delta"},
                       {"index", 0},
                       {"delta", {{"type", "thinking_delta"}, {"thinking", kDelta}}}})}},
      {{"line", {{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"session_id", "${session}"}}}},
  });
  return {{"rules", json::array({{{"match", {{"type", "user"}}}, {"steps", steps}}})}};
}

// One run's figures: main-thread CPU from the turn's start to its end, and the longest single
// iteration's dispatching with polling subtracted.
struct Figures {
  double cpuMs = 0;
  double longestMs = 0;
};

// Builds a temporary home with bin/codex or bin/claude linked to FAKE_AGENT and the script beside
// it, then runs one turn on the main loop until the turn ends, fails to start, or two minutes
// pass.
Figures once(AgentKind kind, int deltas) {
  testing::TempHome home;
  fs::path bin = home.path() / "bin";
  fs::create_directories(bin);
  std::string name = kind == AgentKind::codex ? "codex" : "claude";
  fs::path agent = bin / name;
  fs::create_symlink(FAKE_AGENT, agent);
  json script = kind == AgentKind::codex ? codexScript(deltas) : claudeScript(deltas);
  // Sent to the fake agent inside its script; the failure branch finds the file again through
  // r.folder, which is this same home.
  script["record"] = (home.path() / "read.jsonl").string();
  std::ofstream(agent.string() + ".json") << script.dump();

  bool ended = false;
  AgentEngine::Dependencies deps;
  deps.siteURL = AppIdentity::fromBuild().siteURL();
  deps.stateFile = home.path() / "agent-engine.json";
  // Each reporter gets its own QuietSite, and the key passed to it, when there is one, joins its
  // secrets, so hiding it is part of the measured work.
  deps.makeReporter = [](AgentLiveReporter::Place place, std::string runId, bool resumed,
                         std::optional<std::string> key) {
    AgentLiveReporter::Dependencies r;
    r.site = std::make_shared<QuietSite>();
    if (key) r.secrets.push_back(*key);
    return AgentLiveReporter::make(std::move(place), std::move(runId), resumed, std::move(r));
  };
  deps.isStillWorking = [](std::string, std::string) -> Task<bool> { co_return false; };
  deps.stopClaudeJob = [](std::string, std::string) -> Task<void> { co_return; };
  auto engine = AgentEngine::make(std::move(deps));
  // The only place `ended` is set; the loop below stops on it.
  engine->setOnTurnEnded([&](AgentKind, const std::string&, bool) { ended = true; });

  TurnRequest r;
  r.wake.kind = kind;
  r.wake.threadKey = "ticket:T1";
  r.wake.place = "ticket:T1";
  r.wake.item.id = "inbox-1";
  r.wake.item.content = "Please look at the build";
  r.chatKey = name + "|ticket:T1";
  r.folder = home.path().string();
  r.prompt = "Hello";
  r.access = WakeAccess::editFolder;
  r.approvals = WakeApprovals::never;
  r.identity = {"worker-1", "key-secret-1"};
  r.agentPath = agent.string();

  Figures f;
  GMainContext* context = g_main_context_default();
  // Set before the CPU snapshot so that every measured iteration has its polling timed.
  g_main_context_set_poll_func(context, timedPoll);
  double cpu = threadCpuMs();
  bool failed = false;
  // The lambda captures nothing and takes its inputs as parameters, which are copied into the
  // coroutine's frame, so the task does not depend on the lambda object, which ends with this
  // statement.
  spawn([](std::shared_ptr<AgentEngine> engine, TurnRequest r, AgentKind kind, bool* failed) -> Task<void> {
    try {
      if (kind == AgentKind::codex) {
        auto running = engine->runCodex(r);
        co_await running;
      } else {
        auto running = engine->runClaude(r);
        co_await running;
      }
    } catch (const std::exception& e) {
      std::fprintf(stderr, "the turn did not start: %s\n", e.what());
      // When the turn cannot start, what the fake agent recorded reading shows where the exchange
      // stopped.
      std::ifstream read(fs::path(r.folder) / "read.jsonl");
      for (std::string line; std::getline(read, line);) std::fprintf(stderr, "  the agent read: %s\n", line.c_str());

      *failed = true;
    }
  }(engine, r, kind, &failed));
  auto limit = Clock::now() + std::chrono::minutes(2);
  while (!ended && !failed && Clock::now() < limit) f.longestMs = std::max(f.longestMs, iterate(context));
  f.cpuMs = threadCpuMs() - cpu;
  // On a timeout the turn is ended explicitly before the engine stops.
  if (!ended) {
    std::fprintf(stderr, "the turn did not end\n");
    engine->endTurn(r.chatKey, true);  // so that its agent is stopped with the others
  }
  engine->stopAtQuit();
  endAllTasks(std::chrono::seconds(2));
  return f;
}

// The middle value after sorting, the upper of the two middle values for an even count: {4, 1, 3}
// gives 3, and {1, 2, 3, 4} gives 3.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  adoptMainThread();
  int repetitions = argc > 1 ? std::stoi(argv[1]) : 3;
  std::vector<int> sizes;
  for (int i = 2; i < argc; ++i) sizes.push_back(std::stoi(argv[i]));
  if (sizes.empty()) sizes = {1, 20};
  // Line buffering prints each row as soon as it is complete, even when output goes to a pipe.
  setvbuf(stdout, nullptr, _IOLBF, 0);
  std::printf("%-8s %8s %10s %16s %18s\n", "agent", "MiB", "deltas", "main CPU ms", "longest turn ms");
  for (int mebibytes : sizes) {
    // Whole 200-character deltas that fit in the size, rounded down: 20 MiB is 20,971,520 bytes,
    // giving 104,857 deltas.
    int deltas = static_cast<int>((static_cast<size_t>(mebibytes) << 20) / kDelta.size());
    // For each size, Codex runs first and then Claude, each `repetitions` times in a fresh home,
    // and each column shows the median of those runs.
    for (AgentKind kind : {AgentKind::codex, AgentKind::claude}) {
      std::vector<double> cpu, longest;
      for (int i = 0; i < repetitions; ++i) {
        Figures f = once(kind, deltas);
        cpu.push_back(f.cpuMs);
        longest.push_back(f.longestMs);
      }
      std::printf("%-8s %8d %10d %16.1f %18.2f\n", kind == AgentKind::codex ? "codex" : "claude", mebibytes, deltas,
                  median(cpu), median(longest));
    }
  }
  return 0;
}
