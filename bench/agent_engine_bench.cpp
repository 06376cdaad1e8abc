// The engine's reading path against node, side by side in one run, on the
// same work: a real child process (cat) writes agent-shaped output, and
//  - ours: startAgentProcess runs it with its output file, then
//    CodexServer::attach or ClaudeStream::attach reads it, with a handler
//    that counts what the engine is handed;
//  - node: child_process.spawn runs the same cat, readline splits its
//    output and JSON.parse reads every line the engine would read (for
//    Codex, the quiet notifications the pipe drops unparsed are dropped by
//    node too, by the same marks).
// Each contender's time runs from starting the child to the last line
// handled. Repetitions alternate which goes first; the figures are medians,
// the ratio the median of the per-repetition ratios (above 1: ours faster).
//
// Then the tail: a child writes 1,000 lines 2 ms apart, each stamped with
// the time it was written; from the write to the handler, ours (Codex and
// Claude) against node reading the same child's output.
//
//   agent_engine_bench [megabytes [repetitions]]    (default 64 and 5)
//   agent_engine_bench --tail [rounds]              the tail alone, `rounds`
//                                                   times (default 1)
//
// Build it optimised (CMAKE_BUILD_TYPE=Release).

#include <glib.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "agents/engine/claude_stream.h"
#include "agents/engine/codex_server.h"
#include "agents/engine/pipe_send.h"
#include "runtime/process_pipe.h"
#include "runtime/main_loop.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

const char* kThread = "019b2f7e-5c1d-7a33-9e41-3b8c2d6f0a17";
const char* kTurn = "019b2f7e-6a20-7c10-8d55-1e4f7a9b2c63";
const char* kSession = "5f0c2a9e-4b7d-4c1e-9a3f-2d8b6e1c7a40";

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

// ---- Codex lines, shaped as codex app-server 0.169 writes them ----

json notice(const std::string& method, json params) {
  params["threadId"] = kThread;
  params["turnId"] = kTurn;
  return {{"method", method}, {"params", std::move(params)}};
}

std::vector<std::string> codexTurn(size_t round) {
  std::vector<std::string> lines;
  std::string reasoning = "rs_" + std::to_string(round);
  std::string command = "call_" + std::to_string(round);
  lines.push_back(notice("item/started", {{"item", {{"type", "reasoning"}, {"id", reasoning}, {"summary", json::array()},
                                                    {"content", json::array()}}}})
                      .dump());
  lines.push_back(notice("item/reasoning/summaryPartAdded", {{"itemId", reasoning}, {"summaryIndex", 0}}).dump());
  for (int i = 0; i < 12; ++i)
    lines.push_back(notice("item/reasoning/summaryTextDelta",
                           {{"itemId", reasoning}, {"delta", " " + words(3, round + i)}, {"summaryIndex", 0}})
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
                         {{"tokenUsage", {{"total", {{"totalTokens", 48211}, {"inputTokens", 40100}}},
                                          {"last", {{"totalTokens", 2211}}}, {"modelContextWindow", 272000}}}})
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

std::string codexLast() {
  return notice("turn/completed",
                {{"turn", {{"id", kTurn}, {"items", json::array()}, {"status", "completed"}, {"error", nullptr}}}})
      .dump();
}

// ---- Claude lines, shaped as claude 2.1 -p --output-format stream-json ----

json streamEvent(json event, size_t n) {
  return {{"type", "stream_event"}, {"event", std::move(event)}, {"session_id", kSession},
          {"parent_tool_use_id", nullptr}, {"uuid", "0c6f1e2a-7b3d-4e9f-8a1c-" + std::to_string(100000000000 + n)}};
}

// A text delta of about 295 bytes.
std::string claudeSmall(size_t n) {
  json line = streamEvent({{"type", "content_block_delta"}, {"index", 1},
                           {"delta", {{"type", "text_delta"}, {"text", words(14, n)}}}},
                          n);
  std::string text = line.dump();
  size_t pad = text.size() < 295 ? 295 - text.size() : 0;
  line["event"]["delta"]["text"] = words(14, n) + std::string(pad, '.');
  return line.dump();
}

// A whole assistant message of about 8 KiB: thinking, text and a tool call.
std::string claudeLarge(size_t n) {
  json content = json::array({
      {{"type", "thinking"}, {"thinking", words(200, n)}, {"signature", std::string(400, 'Q')}},
      {{"type", "text"}, {"text", words(900, n + 1)}},
      {{"type", "tool_use"}, {"id", "toolu_" + std::to_string(n)}, {"name", "Bash"},
       {"input", {{"command", "make -j3 2>&1 | tail -40"}, {"description", words(8, n)}}}},
  });
  json line = {{"type", "assistant"},
               {"message", {{"id", "msg_" + std::to_string(n)}, {"type", "message"}, {"role", "assistant"},
                            {"model", "claude-sonnet-4-5"}, {"content", content}, {"stop_reason", nullptr},
                            {"usage", {{"input_tokens", 4}, {"cache_read_input_tokens", 41233}, {"output_tokens", 1200}}}}},
               {"parent_tool_use_id", nullptr},
               {"session_id", kSession},
               {"uuid", "3a1b2c4d-5e6f-4a7b-8c9d-" + std::to_string(100000000000 + n)}};
  return line.dump();
}

std::vector<std::string> claudeTurn(size_t round) {
  std::vector<std::string> lines;
  size_t n = round * 100;
  lines.push_back(json{{"type", "system"}, {"subtype", "init"}, {"cwd", "/home/someone/project"},
                       {"session_id", kSession}, {"tools", {"Task", "Bash", "Read", "Edit"}},
                       {"model", "claude-sonnet-4-5"}, {"permissionMode", "dontAsk"}}
                      .dump());
  lines.push_back(streamEvent({{"type", "message_start"}, {"message", {{"id", "msg_" + std::to_string(round)},
                                                                      {"usage", {{"input_tokens", 4}}}}}},
                              n++)
                      .dump());
  for (int i = 0; i < 20; ++i)
    lines.push_back(streamEvent({{"type", "content_block_delta"}, {"index", 0},
                                 {"delta", {{"type", "thinking_delta"}, {"thinking", " " + words(6, round + i)}}}},
                                n++)
                        .dump());
  for (int i = 0; i < 40; ++i) lines.push_back(claudeSmall(n++));
  lines.push_back(claudeLarge(n++));
  lines.push_back(json{{"type", "user"},
                       {"message", {{"role", "user"},
                                    {"content", {{{"type", "tool_result"}, {"tool_use_id", "toolu_" + std::to_string(round)},
                                                  {"content", words(500, round)}, {"is_error", false}}}}}},
                       {"parent_tool_use_id", nullptr},
                       {"session_id", kSession}}
                      .dump());
  lines.push_back(json{{"type", "result"}, {"subtype", "success"}, {"is_error", false}, {"duration_ms", 5120},
                       {"num_turns", 3}, {"result", words(60, round)}, {"session_id", kSession},
                       {"total_cost_usd", 0.0412}}
                      .dump());
  return lines;
}

std::string claudeLast() { return json{{"type", "system"}, {"subtype", "bench_end"}}.dump(); }

// ---- the contenders ----

struct Data {
  std::string name;
  bool codex = false;
  fs::path path;
  size_t lines = 0;
  size_t bytes = 0;
};

Data write(const fs::path& dir, const std::string& name, bool codex, size_t bytes,
           const std::function<std::vector<std::string>(size_t)>& make) {
  Data data{name, codex, dir / (name + ".jsonl")};
  std::ofstream out(data.path, std::ios::binary);
  auto put = [&](const std::string& line) {
    out << line << '\n';
    data.bytes += line.size() + 1;
    ++data.lines;
  };
  for (size_t round = 0; data.bytes < bytes; ++round)
    for (const auto& line : make(round)) put(line);
  put(codex ? codexLast() : claudeLast());
  return data;
}

void turnMainLoop(const std::function<bool()>& done) {
  while (!done()) g_main_context_iteration(nullptr, TRUE);
}

// Ours: seconds from starting the child to the last line handled.
double ours(const Data& data, const fs::path& dir, size_t* handled) {
  auto start = Clock::now();
  auto pipe = veltrane::startAgentProcess("/bin/cat", {data.path.string()}, dir.string(), {},
                                          data.codex ? "codex" : "claude");
  if (!pipe) return -1;
  size_t count = 0;
  bool done = false;
  std::shared_ptr<veltrane::CodexServer> server;
  std::shared_ptr<veltrane::ClaudeStream> stream;
  if (data.codex) {
    veltrane::CodexServer::Saved saved;
    saved.pipe = pipe->saved();
    saved.chats[kThread] = "codex|ticket:bench";
    server = veltrane::CodexServer::make(pipe, saved);
    server->setOnNotification([&](const std::string& method, const json&) {
      ++count;
      if (method == "turn/completed") done = true;
    });
    server->attach();
  } else {
    stream = veltrane::ClaudeStream::make(pipe, {pipe->saved(), kSession, "bench"});
    stream->onMessage = [&](const json& object) {
      ++count;
      auto subtype = object.find("subtype");
      if (subtype != object.end() && *subtype == "bench_end") done = true;
    };
    stream->attach();
  }
  turnMainLoop([&] { return done; });
  double took = seconds(Clock::now() - start);
  *handled = count;
  pipe->stop();
  return took;
}

// Node: the same child, its output read with readline + JSON.parse.
double node(const Data& data, size_t* handled) {
  std::string marks = "[";
  for (const auto& mark : veltrane::CodexServer::quietMarks()) marks += json(mark).dump() + ",";
  marks += "]";
  std::string script =
      "const {spawn}=require('child_process'),rl=require('readline');"
      "const quiet=" + (data.codex ? marks : std::string("[]")) + ";"
      "const t=process.hrtime.bigint();let n=0;"
      "const c=spawn('/bin/cat',[process.argv[2]],{stdio:['ignore','pipe','ignore']});"
      "const r=rl.createInterface({input:c.stdout,crlfDelay:Infinity});"
      "r.on('line',l=>{if(quiet.some(q=>l.includes(q)))return;const o=JSON.parse(l);if(o.method||o.type)n++;});"
      "r.on('close',()=>{console.log(n+' '+Number(process.hrtime.bigint()-t)/1e9);});";
  std::string scriptPath = data.path.string() + ".js";
  std::ofstream(scriptPath) << script;
  std::string command = "node '" + scriptPath + "' '" + data.path.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  double took = -1;
  unsigned long n = 0;
  if (std::fscanf(out, "%lu %lf", &n, &took) != 2) took = -1;
  pclose(out);
  *handled = n;
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void throughput(const Data& data, const fs::path& dir, int repetitions) {
  std::vector<double> a, b, ratios;
  size_t handledOurs = 0, handledNode = 0;
  for (int i = 0; i < repetitions; ++i) {
    double x = 0, y = 0;
    if (i % 2) {
      y = node(data, &handledNode);
      x = ours(data, dir, &handledOurs);
    } else {
      x = ours(data, dir, &handledOurs);
      y = node(data, &handledNode);
    }
    if (x <= 0 || y <= 0) continue;
    a.push_back(x);
    b.push_back(y);
    ratios.push_back(y / x);
  }
  std::printf("%-22s %9zu %8.1f %12.0f %12.0f %8.2fx   (handled: ours %zu, node %zu)\n", data.name.c_str(),
              data.lines, data.bytes / 1048576.0, data.lines / median(a), data.lines / median(b), median(ratios),
              handledOurs, handledNode);
}

// ---- the tail ----

double monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The writer child: `lines` lines, `gapMs` apart, each written whole with
// the time it was written in it.
int writer(bool codex, int lines, int gapMs) {
  for (int i = 0; i < lines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.4f", monotonicMs());
    std::string line = codex ? notice("item/reasoning/summaryTextDelta", {{"itemId", "r1"}, {"delta", stamp}}).dump()
                             : json{{"type", "system"}, {"subtype", stamp}}.dump();
    line += '\n';
    if (::write(1, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return 1;
  }
  return 0;
}

struct Tail {
  double median = 0, p99 = 0, worst = 0;
};

Tail tailOf(std::vector<double> ms) {
  if (ms.empty()) return {};
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], ms.back()};
}

Tail tailOurs(bool codex, const fs::path& dir, const std::string& self, int lines) {
  auto pipe = veltrane::startAgentProcess(self, {"--writer", codex ? "codex" : "claude", std::to_string(lines)},
                                          dir.string(), {}, codex ? "codex" : "claude");
  std::vector<double> ms;
  std::shared_ptr<veltrane::CodexServer> server;
  std::shared_ptr<veltrane::ClaudeStream> stream;
  if (codex) {
    veltrane::CodexServer::Saved saved;
    saved.pipe = pipe->saved();
    saved.chats[kThread] = "codex|ticket:bench";
    server = veltrane::CodexServer::make(pipe, saved);
    server->setOnNotification([&](const std::string&, const json& params) {
      ms.push_back(monotonicMs() - std::stod(params.value("delta", "0")));
    });
    server->attach();
  } else {
    stream = veltrane::ClaudeStream::make(pipe, {pipe->saved(), kSession, "bench"});
    stream->onMessage = [&](const json& object) {
      ms.push_back(monotonicMs() - std::stod(object.value("subtype", "0")));
    };
    stream->attach();
  }
  auto limit = Clock::now() + std::chrono::seconds(60);
  turnMainLoop([&] { return ms.size() >= static_cast<size_t>(lines) || Clock::now() > limit; });
  pipe->stop();
  return tailOf(ms);
}

Tail tailNode(bool codex, const fs::path& dir, const std::string& self, int lines) {
  std::string script =
      "const {spawn}=require('child_process'),rl=require('readline');const ms=[];"
      "const now=()=>Number(process.hrtime.bigint())/1e6;"
      "const c=spawn(process.argv[2],['--writer',process.argv[3],process.argv[4]],{stdio:['ignore','pipe','ignore']});"
      "const r=rl.createInterface({input:c.stdout,crlfDelay:Infinity});"
      "r.on('line',l=>{const o=JSON.parse(l);const s=o.params?o.params.delta:o.subtype;ms.push(now()-Number(s));});"
      "r.on('close',()=>{ms.sort((a,b)=>a-b);"
      "console.log(ms[ms.length>>1]+' '+ms[Math.min(ms.length-1,Math.floor(ms.length*99/100))]+' '+ms[ms.length-1]);});";
  fs::path scriptPath = dir / "tail.js";
  std::ofstream(scriptPath) << script;
  std::string command = "node '" + scriptPath.string() + "' '" + self + "' " + (codex ? "codex" : "claude") + " " +
                        std::to_string(lines);
  FILE* out = popen(command.c_str(), "r");
  Tail t;
  if (!out) return t;
  if (std::fscanf(out, "%lf %lf %lf", &t.median, &t.p99, &t.worst) != 3) t = {};
  pclose(out);
  return t;
}

void printTail(const fs::path& dir, const std::string& self) {
  constexpr int kTailLines = 1000;
  std::printf("Write-to-handler over %d lines 2 ms apart (ms):\n%-8s %-6s %8s %8s %8s\n", kTailLines, "agent", "who",
              "median", "p99", "worst");
  for (bool codex : {true, false}) {
    Tail o = tailOurs(codex, dir, self, kTailLines);
    Tail n = tailNode(codex, dir, self, kTailLines);
    const char* agent = codex ? "codex" : "claude";
    std::printf("%-8s %-6s %8.2f %8.2f %8.2f\n%-8s %-6s %8.2f %8.2f %8.2f\n", agent, "ours", o.median, o.p99, o.worst,
                agent, "node", n.median, n.p99, n.worst);
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--writer")
    return writer(std::string(argv[2]) == "codex", std::stoi(argv[3]), 2);
  // The agents' files go to a home of the benchmark's own.
  fs::path dir = fs::temp_directory_path() / ("agent-engine-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  setenv("HOME", dir.c_str(), 1);
  setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
  setenv("XDG_CACHE_HOME", (dir / "cache").c_str(), 1);
  veltrane::adoptMainThread();
  bool tailOnly = argc > 1 && std::string(argv[1]) == "--tail";
  size_t megabytes = argc > 1 && !tailOnly ? std::stoul(argv[1]) : 64;
  int repetitions = argc > 2 ? std::stoi(argv[2]) : tailOnly ? 1 : 5;
  std::string self = fs::canonical("/proc/self/exe").string();
  if (tailOnly) {
    for (int i = 0; i < repetitions; ++i) printTail(dir, self);
    fs::remove_all(dir);
    return 0;
  }

  std::vector<Data> data = {
      write(dir, "codex turns", true, megabytes << 20, codexTurn),
      write(dir, "claude 295 B lines", false, megabytes << 20,
            [](size_t round) {
              std::vector<std::string> lines;
              for (size_t i = 0; i < 100; ++i) lines.push_back(claudeSmall(round * 100 + i));
              return lines;
            }),
      write(dir, "claude 8 KiB lines", false, megabytes << 20,
            [](size_t round) { return std::vector<std::string>{claudeLarge(round)}; }),
      write(dir, "claude turns", false, megabytes << 20, claudeTurn),
  };
  std::printf("%-22s %9s %8s %12s %12s %9s\n", "lines", "count", "MiB", "ours lines/s", "node lines/s", "ratio");
  for (const auto& d : data) throughput(d, dir, repetitions);

  std::printf("\n");
  printTail(dir, self);
  fs::remove_all(dir);
  return 0;
}
