// The engine's Codex path, from the app-server's output file to the engine's
// notification handler: the pipe reads and splits the file, drops the quiet
// notifications, and the Codex client parses what the engine reads. Side by
// side in one run with node reading the same file with readline + JSON.parse.
// Then the latency from a line appended to the output file to its handler.
//
//   agent_engine_bench [megabytes]    (default 100)
//
// Build it optimised (CMAKE_BUILD_TYPE=Release); numbers of a debug build
// mean little.

#include <glib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/codex_server.h"
#include "agents/tools/agent_pipe.h"
#include "runtime/main_loop.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* kThread = "019b2f7e-5c1d-7a33-9e41-3b8c2d6f0a17";
const char* kTurn = "019b2f7e-6a20-7c10-8d55-1e4f7a9b2c63";

json notice(const std::string& method, json params) {
  params["threadId"] = kThread;
  params["turnId"] = kTurn;
  return {{"method", method}, {"params", std::move(params)}};
}

std::string words(size_t n, size_t seed) {
  static const char* pool[] = {"the", "build", "fails", "because", "a", "header", "moved", "to", "base", "and",
                               "two", "includes", "still", "point", "at", "app", "so", "I", "will", "fix"};
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ' ';
    out += pool[(seed + i * 7) % 20];
  }
  return out;
}

// One turn's worth of lines shaped as codex app-server 0.169 writes them:
// mostly streamed deltas of the answer and of command output, reasoning
// summary deltas, items starting and completing, token counts.
std::vector<std::string> turnLines(size_t round) {
  std::vector<std::string> lines;
  std::string reasoning = "rs_" + std::to_string(round);
  std::string command = "call_" + std::to_string(round);
  lines.push_back(notice("item/started", {{"item", {{"type", "reasoning"}, {"id", reasoning}, {"summary", json::array()},
                                                    {"content", json::array()}}}})
                      .dump());
  lines.push_back(notice("item/reasoning/summaryPartAdded", {{"itemId", reasoning}, {"summaryIndex", 0}}).dump());
  for (int i = 0; i < 12; ++i)
    lines.push_back(
        notice("item/reasoning/summaryTextDelta", {{"itemId", reasoning}, {"delta", " " + words(3, round + i)},
                                                   {"summaryIndex", 0}})
            .dump());
  lines.push_back(notice("item/completed", {{"item", {{"type", "reasoning"}, {"id", reasoning},
                                                      {"summary", {words(36, round)}}, {"content", json::array()}}}})
                      .dump());
  json exec = {{"type", "commandExecution"}, {"id", command}, {"command", "/bin/bash -lc 'make -j3 2>&1 | tail -40'"},
               {"cwd", "/home/someone/project"}, {"processId", nullptr}, {"status", "inProgress"},
               {"commandActions", {{{"type", "unknown"}, {"command", "make -j3"}}}}, {"aggregatedOutput", nullptr},
               {"exitCode", nullptr}, {"durationMs", nullptr}};
  lines.push_back(notice("item/started", {{"item", exec}}).dump());
  for (int i = 0; i < 20; ++i)
    lines.push_back(notice("item/commandExecution/outputDelta",
                           {{"itemId", command}, {"delta", "[" + std::to_string(i) + "/40] Building CXX object " +
                                                               words(6, round + i) + ".o\n"}})
                        .dump());
  exec["status"] = "completed";
  exec["exitCode"] = 0;
  exec["durationMs"] = 5210;
  exec["aggregatedOutput"] = words(300, round);
  lines.push_back(notice("item/completed", {{"item", exec}}).dump());
  lines.push_back(notice("thread/tokenUsage/updated",
                         {{"tokenUsage", {{"total", {{"totalTokens", 48211}, {"inputTokens", 40100},
                                                     {"cachedInputTokens", 35000}, {"outputTokens", 8111},
                                                     {"reasoningOutputTokens", 3900}}},
                                          {"last", {{"totalTokens", 2211}}}, {"modelContextWindow", 272000}}}})
                      .dump());
  lines.push_back(notice("item/started", {{"item", {{"type", "agentMessage"}, {"id", "msg_" + std::to_string(round)},
                                                    {"text", ""}}}})
                      .dump());
  for (int i = 0; i < 40; ++i)
    lines.push_back(notice("item/agentMessage/delta", {{"itemId", "msg_" + std::to_string(round)},
                                                       {"delta", " " + words(2, round + i)}})
                        .dump());
  lines.push_back(notice("item/completed", {{"item", {{"type", "agentMessage"}, {"id", "msg_" + std::to_string(round)},
                                                      {"text", words(80, round)}}}})
                      .dump());
  return lines;
}

struct File {
  size_t lines = 0;
  size_t bytes = 0;
};

// Only lines the engine follows: nothing is dropped before parsing.
bool followedOnly(const std::string& line) {
  for (const auto& mark : veltrane::CodexServer::quietMarks())
    if (line.find(mark) != std::string::npos) return false;
  return true;
}

File writeFile(const fs::path& path, size_t bytes, bool onlyFollowed) {
  std::ofstream out(path, std::ios::binary);
  File file;
  auto put = [&](const std::string& line) {
    out << line << '\n';
    file.bytes += line.size() + 1;
    ++file.lines;
  };
  for (size_t round = 0; file.bytes < bytes; ++round)
    for (auto& line : turnLines(round))
      if (!onlyFollowed || followedOnly(line)) put(line);
  // The last line says the reading is done.
  put(notice("turn/completed", {{"turn", {{"id", kTurn}, {"items", json::array()}, {"status", "completed"},
                                          {"error", nullptr}}}})
          .dump());
  return file;
}

void turnMainLoop(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// The engine's path: seconds until the last line of the file was handed on.
double throughEngine(const fs::path& path, const File& file, size_t* noticed) {
  veltrane::AgentPipe::Saved pipeSaved{0, (path.parent_path() / "unused.in").string(), path.string(), 0};
  auto pipe = std::make_shared<veltrane::AgentPipe>(pipeSaved, "codex");
  veltrane::CodexServer::Saved saved;
  saved.pipe = pipeSaved;
  saved.chats[kThread] = "codex|ticket:bench";
  auto server = veltrane::CodexServer::make(pipe, saved);
  size_t count = 0;
  bool done = false;
  server->setOnNotification([&](const std::string& method, const json& params) {
    // What the engine does first with every notice it follows.
    if (params.contains("threadId")) ++count;
    if (method == "turn/completed") done = true;
  });
  auto start = Clock::now();
  server->attach();
  turnMainLoop([&] { return done; });
  (void)file;
  double took = seconds(Clock::now() - start);
  *noticed = count;
  return took;
}

// The pipe alone: every line that is not quiet handed to a handler that only
// counts it; the ceiling of the engine's path.
double throughPipeAlone(const fs::path& path) {
  veltrane::AgentPipe::Saved pipeSaved{0, (path.parent_path() / "unused.in").string(), path.string(), 0};
  auto pipe = std::make_shared<veltrane::AgentPipe>(pipeSaved, "codex");
  pipe->setSkipping(veltrane::CodexServer::quietMarks());
  bool done = false;
  pipe->setOnLine([&](std::string_view line) {
    if (line.find("\"turn/completed\"") != std::string_view::npos) done = true;
  });
  auto start = Clock::now();
  pipe->startWatching();
  turnMainLoop([&] { return done; });
  return seconds(Clock::now() - start);
}

// node over the same file: seconds measured inside node, from its first read.
double throughNode(const fs::path& path, size_t* parsed) {
  std::string script =
      "const fs=require('fs'),rl=require('readline');const t=process.hrtime.bigint();let n=0;"
      "const r=rl.createInterface({input:fs.createReadStream(process.argv[1]),crlfDelay:Infinity});"
      "r.on('line',l=>{const o=JSON.parse(l);if(o.method)n++;});"
      "r.on('close',()=>{console.log(n+' '+Number(process.hrtime.bigint()-t)/1e9);});";
  std::string command = "node -e \"" + script + "\" '" + path.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  double took = -1;
  unsigned long n = 0;
  if (std::fscanf(out, "%lu %lf", &n, &took) != 2) took = -1;
  pclose(out);
  *parsed = n;
  return took;
}

void latency(const fs::path& dir) {
  fs::path path = dir / "latency.out";
  std::ofstream(path).close();
  veltrane::AgentPipe::Saved pipeSaved{0, (dir / "unused.in").string(), path.string(), 0};
  auto pipe = std::make_shared<veltrane::AgentPipe>(pipeSaved, "codex");
  veltrane::CodexServer::Saved saved;
  saved.pipe = pipeSaved;
  saved.chats[kThread] = "codex|ticket:bench";
  auto server = veltrane::CodexServer::make(pipe, saved);
  std::vector<double> ms;
  std::atomic<long long> appendedAt{0};
  std::atomic<int> handled{0};
  server->setOnNotification([&](const std::string&, const json&) {
    auto now = Clock::now().time_since_epoch().count();
    ms.push_back(double(now - appendedAt.load()) / 1e6);
    ++handled;
  });
  server->attach();
  constexpr int kLines = 1000;
  std::thread writer([&] {
    FILE* out = std::fopen(path.c_str(), "a");
    std::string line = notice("turn/started", {{"turn", {{"id", kTurn}, {"items", json::array()},
                                                         {"status", "inProgress"}, {"error", nullptr}}}})
                           .dump() +
                       "\n";
    for (int i = 0; i < kLines; ++i) {
      while (handled.load() < i) std::this_thread::sleep_for(std::chrono::microseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      appendedAt = Clock::now().time_since_epoch().count();
      std::fwrite(line.data(), 1, line.size(), out);
      std::fflush(out);
    }
    std::fclose(out);
  });
  turnMainLoop([&] { return handled.load() >= kLines; });
  writer.join();
  std::sort(ms.begin(), ms.end());
  std::printf("\nAppend-to-handler latency over %d lines: median %.2f ms, 99th %.2f ms, worst %.2f ms\n", kLines,
              ms[ms.size() / 2], ms[ms.size() * 99 / 100], ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  veltrane::adoptMainThread();
  size_t megabytes = argc > 1 ? std::stoul(argv[1]) : 100;
  fs::path dir = fs::temp_directory_path() / ("agent-engine-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);

  std::printf("%-34s %10s %10s %12s %12s %8s %12s\n", "file", "lines", "MB", "engine msg/s", "node msg/s", "ratio",
              "pipe alone");
  for (bool onlyFollowed : {false, true}) {
    fs::path path = dir / (onlyFollowed ? "followed.jsonl" : "turns.jsonl");
    File file = writeFile(path, megabytes << 20, onlyFollowed);
    // The best of three runs each, taken in turns: other work on the machine
    // slows single runs down.
    size_t noticed = 0, parsed = 0;
    double engine = 1e9, node = 1e9, alone = 1e9;
    for (int run = 0; run < 3; ++run) {
      engine = std::min(engine, throughEngine(path, file, &noticed));
      double n = throughNode(path, &parsed);
      if (n > 0) node = std::min(node, n);
      alone = std::min(alone, throughPipeAlone(path));
    }
    double engineRate = file.lines / engine, nodeRate = node > 0 ? file.lines / node : 0;
    std::printf("%-34s %10zu %10.1f %12.0f %12.0f %7.2fx %12.0f\n",
                onlyFollowed ? "followed notices only" : "a turn's lines (quiet ones too)", file.lines,
                file.bytes / 1048576.0, engineRate, nodeRate, nodeRate > 0 ? engineRate / nodeRate : 0.0,
                file.lines / alone);
    std::printf("%-34s engine handed on %zu notices in %.3f s; node parsed %zu lines in %.3f s\n", "", noticed,
                engine, parsed, node);
  }
  latency(dir);
  fs::remove_all(dir);
  return 0;
}
