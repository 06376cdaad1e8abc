// The engine's reading path against node, side by side in one run, on the
// same bytes from the same child: a real child process (cat) writes
// agent-shaped output, and
//  - ours: startAgentProcess runs it with its output file, then
//    CodexServer::attach or ClaudeStream::attach reads it, with a handler
//    that counts what the engine is handed;
//  - node: child_process.spawn runs the same cat over the same file, and
//    readline splits its output and JSON.parse reads every line: plain
//    node, as a program that reads these agents would be written.
// What differs, by design: ours drops the Codex notifications it never
// reads (the quiet marks) without parsing them, and for the ones it reads
// builds values only for the members the engine uses; node parses every
// line whole. Ours goes through a file and the main loop, node through a
// pipe and its event loop.
// Each contender's time runs from starting the child to the last line
// handled. The two alternate which goes first; the figures are medians,
// the ratio the median of the per-pair ratios (above 1: ours faster).
//
// Then the tail: a child writes 1,000 lines 2 ms apart, each stamped with
// the time it was written (a Codex reasoning delta, a Claude stream-json
// thinking delta: deltas each engine path reads in full); from the write to the handler, ours against node reading
// the same child's output, alternating which goes first, per pair; the
// ratios are node's figure over ours (above 1: ours sooner).
//
//   agent_engine_bench [megabytes [repetitions]]    (default 64 and 5)
//   agent_engine_bench --only NAME [megabytes [repetitions]]
//                                                   one data set, no tail
//   agent_engine_bench --tail [pairs]               the tail alone (default 5)
//   agent_engine_bench --slice [rounds]             the Codex tail with our main
//                                                   thread on its default slice and
//                                                   on a 0.2 ms one, beside node
//                                                   (default 6 rounds)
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
#include "runtime/thread_slice.h"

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

// A reasoning summary delta of about 284 bytes, the bulk of a real turn's lines.
std::string codexDelta(size_t n) {
  json params = {{"itemId", "rs_" + std::to_string(n / 100)}, {"delta", " " + words(20, n)}, {"summaryIndex", 0}};
  std::string text = notice("item/reasoning/summaryTextDelta", params).dump();
  if (text.size() < 284) params["delta"] = " " + words(20, n) + std::string(284 - text.size(), '.');
  return notice("item/reasoning/summaryTextDelta", params).dump();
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
double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// CPU seconds of a contender's run: on the main thread (ours only) and in
// the whole process (ours: main thread and reading threads; node: all of
// its threads). Wall times swing with the machine's load; these much less.
struct Cpu {
  double main = 0, all = 0;
};

double ours(const Data& data, const fs::path& dir, size_t* handled, Cpu* cpu) {
  auto start = Clock::now();
  double mainBefore = cpuSeconds(CLOCK_THREAD_CPUTIME_ID), allBefore = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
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
  cpu->main = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - mainBefore;
  cpu->all = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - allBefore;
  *handled = count;
  pipe->stop();
  return took;
}

// Node: the same child, its output read with readline + JSON.parse.
double node(const Data& data, size_t* handled, Cpu* cpu) {
  std::string script =
      "const {spawn}=require('child_process'),rl=require('readline');"
      "const t=process.hrtime.bigint(),c0=process.cpuUsage();let n=0;"
      "const c=spawn('/bin/cat',[process.argv[2]],{stdio:['ignore','pipe','ignore']});"
      "const r=rl.createInterface({input:c.stdout,crlfDelay:Infinity});"
      "r.on('line',l=>{const o=JSON.parse(l);if(o.method||o.type)n++;});"
      "r.on('close',()=>{const u=process.cpuUsage(c0);"
      "console.log(n+' '+Number(process.hrtime.bigint()-t)/1e9+' '+(u.user+u.system)/1e6);});";
  std::string scriptPath = data.path.string() + ".js";
  std::ofstream(scriptPath) << script;
  std::string command = "node '" + scriptPath + "' '" + data.path.string() + "'";
  FILE* out = popen(command.c_str(), "r");
  if (!out) return -1;
  double took = -1;
  unsigned long n = 0;
  if (std::fscanf(out, "%lu %lf %lf", &n, &took, &cpu->all) != 3) took = -1;
  pclose(out);
  *handled = n;
  return took;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t half = v.size() / 2;
  return v.size() % 2 ? v[half] : (v[half - 1] + v[half]) / 2;
}

void throughput(const Data& data, const fs::path& dir, int repetitions) {
  std::vector<double> a, b, ratios, oursMain, oursAll, nodeAll, cpuRatios;
  size_t handledOurs = 0, handledNode = 0;
  for (int i = 0; i < repetitions; ++i) {
    double x = 0, y = 0;
    Cpu cx, cy;
    if (i % 2) {
      y = node(data, &handledNode, &cy);
      x = ours(data, dir, &handledOurs, &cx);
    } else {
      x = ours(data, dir, &handledOurs, &cx);
      y = node(data, &handledNode, &cy);
    }
    if (x <= 0 || y <= 0) continue;
    a.push_back(x);
    b.push_back(y);
    ratios.push_back(y / x);
    oursMain.push_back(cx.main);
    oursAll.push_back(cx.all);
    nodeAll.push_back(cy.all);
    cpuRatios.push_back(cy.all / cx.all);
  }
  std::string each;
  for (double r : ratios) each += (each.empty() ? "" : " ") + std::to_string(r).substr(0, 4);
  double perLine = 1e9 / static_cast<double>(data.lines);
  std::printf("%-22s %9zu %8.1f %12.0f %12.0f %8.2fx   (pairs: %s; handled: ours %zu, node %zu)\n",
              data.name.c_str(), data.lines, data.bytes / 1048576.0, data.lines / median(a), data.lines / median(b),
              median(ratios), each.c_str(), handledOurs, handledNode);
  std::printf("%-22s CPU per line: ours %.0f ns (main thread %.0f ns), node %.0f ns; node/ours %.2fx\n", "",
              median(oursAll) * perLine, median(oursMain) * perLine, median(nodeAll) * perLine, median(cpuRatios));
  std::fflush(stdout);
}

// ---- the tail ----

double monotonicMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

// The writer child: `lines` lines, `gapMs` apart, each written whole with
// the time it was written in it: for Codex a reasoning summary delta, for
// Claude a stream-json thinking delta, both shaped as the agents write them.
int writer(bool codex, int lines, int gapMs) {
  for (int i = 0; i < lines; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(gapMs));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.4f", monotonicMs());
    std::string line =
        codex ? notice("item/reasoning/summaryTextDelta", {{"itemId", "rs_1"}, {"delta", stamp}, {"summaryIndex", 0}})
                    .dump()
              : streamEvent({{"type", "content_block_delta"}, {"index", 0},
                             {"delta", {{"type", "thinking_delta"}, {"thinking", stamp}}}},
                            static_cast<size_t>(i))
                    .dump();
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
      auto event = object.find("event");
      if (event == object.end() || !event->is_object()) return;
      auto delta = event->find("delta");
      if (delta == event->end() || !delta->is_object()) return;
      ms.push_back(monotonicMs() - std::stod(delta->value("thinking", "0")));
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
      "r.on('line',l=>{const o=JSON.parse(l);const s=o.params?o.params.delta:o.event.delta.thinking;ms.push(now()-Number(s));});"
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

// `pairs` pairs per agent, alternating which goes first; each pair's lines
// and their ratios (node over ours), then the medians.
void printTail(const fs::path& dir, const std::string& self, int pairs) {
  constexpr int kTailLines = 1000;
  std::printf("Write-to-handler over %d lines 2 ms apart (ms), %d pairs:\n%-8s %4s %-6s %8s %8s %8s\n", kTailLines,
              pairs, "agent", "pair", "who", "median", "p99", "worst");
  for (bool codex : {true, false}) {
    const char* agent = codex ? "codex" : "claude";
    std::vector<double> medianRatios, p99Ratios, oursMedians, oursP99s, nodeMedians, nodeP99s;
    for (int i = 0; i < pairs; ++i) {
      Tail o, n;
      if (i % 2) {
        n = tailNode(codex, dir, self, kTailLines);
        o = tailOurs(codex, dir, self, kTailLines);
      } else {
        o = tailOurs(codex, dir, self, kTailLines);
        n = tailNode(codex, dir, self, kTailLines);
      }
      std::printf("%-8s %4d %-6s %8.2f %8.2f %8.2f\n%-8s %4d %-6s %8.2f %8.2f %8.2f\n", agent, i, "ours", o.median,
                  o.p99, o.worst, agent, i, "node", n.median, n.p99, n.worst);
      std::fflush(stdout);
      if (o.median <= 0 || n.median <= 0) continue;
      medianRatios.push_back(n.median / o.median);
      p99Ratios.push_back(n.p99 / o.p99);
      oursMedians.push_back(o.median);
      oursP99s.push_back(o.p99);
      nodeMedians.push_back(n.median);
      nodeP99s.push_back(n.p99);
    }
    std::printf(
        "%-8s medians of pairs: ours median %.3f p99 %.3f, node median %.3f p99 %.3f; "
        "per-pair node/ours: median %.2fx, p99 %.2fx\n",
        agent, median(oursMedians), median(oursP99s), median(nodeMedians), median(nodeP99s), median(medianRatios),
        median(p99Ratios));
  }
}

// Whether the main thread's hand-over makes our tail: the Codex tail with
// the main thread on the default slice and on a 0.2 ms one (as the
// watcher's thread asks), beside node, the three in turning order.
void printSlices(const fs::path& dir, const std::string& self, int rounds) {
  constexpr int kTailLines = 1000;
  double normal = static_cast<double>(veltrane::askForSlice(0)) / 1e6;
  double shortened = static_cast<double>(veltrane::askForSlice(200'000)) / 1e6;
  veltrane::askForSlice(0);
  std::printf("Codex write-to-handler over %d lines 2 ms apart (ms); main thread's slice: default %.2f ms, short "
              "%.2f ms\n",
              kTailLines, normal, shortened);
  std::vector<double> p99Default, p99Short, p99Node, shortOverDefault, nodeOverDefault, nodeOverShort;
  for (int i = 0; i < rounds; ++i) {
    Tail runs[3];
    for (int k = 0; k < 3; ++k) {
      int which = (i + k) % 3;
      if (which == 2) {
        runs[2] = tailNode(true, dir, self, kTailLines);
      } else {
        veltrane::askForSlice(which == 1 ? 200'000 : 0);
        runs[which] = tailOurs(true, dir, self, kTailLines);
        veltrane::askForSlice(0);
      }
    }
    std::printf("round %d: default median %.2f p99 %.2f | short median %.2f p99 %.2f | node median %.2f p99 %.2f\n", i,
                runs[0].median, runs[0].p99, runs[1].median, runs[1].p99, runs[2].median, runs[2].p99);
    std::fflush(stdout);
    if (runs[0].p99 <= 0 || runs[1].p99 <= 0 || runs[2].p99 <= 0) continue;
    p99Default.push_back(runs[0].p99);
    p99Short.push_back(runs[1].p99);
    p99Node.push_back(runs[2].p99);
    shortOverDefault.push_back(runs[1].p99 / runs[0].p99);
    nodeOverDefault.push_back(runs[2].p99 / runs[0].p99);
    nodeOverShort.push_back(runs[2].p99 / runs[1].p99);
  }
  std::printf("p99 medians: default %.2f ms, short %.2f ms, node %.2f ms; per round: short/default %.2fx, "
              "node/default %.2fx, node/short %.2fx\n",
              median(p99Default), median(p99Short), median(p99Node), median(shortOverDefault), median(nodeOverDefault),
              median(nodeOverShort));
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
  std::vector<std::string> args(argv + 1, argv + argc);
  std::string self = fs::canonical("/proc/self/exe").string();
  if (!args.empty() && args[0] == "--slice") {
    printSlices(dir, self, args.size() > 1 ? std::stoi(args[1]) : 6);
    fs::remove_all(dir);
    return 0;
  }
  if (!args.empty() && args[0] == "--tail") {
    printTail(dir, self, args.size() > 1 ? std::stoi(args[1]) : 5);
    fs::remove_all(dir);
    return 0;
  }
  std::string only;
  if (args.size() > 1 && args[0] == "--only") {
    only = args[1];
    args.erase(args.begin(), args.begin() + 2);
  }
  size_t megabytes = !args.empty() ? std::stoul(args[0]) : 64;
  int repetitions = args.size() > 1 ? std::stoi(args[1]) : 5;

  struct Set {
    std::string name;
    bool codex;
    std::function<std::vector<std::string>(size_t)> make;
  };
  std::vector<Set> sets = {
      {"codex 284 B deltas", true,
       [](size_t round) {
         std::vector<std::string> lines;
         for (size_t i = 0; i < 100; ++i) lines.push_back(codexDelta(round * 100 + i));
         return lines;
       }},
      {"codex turns", true, codexTurn},
      {"claude 295 B lines", false,
       [](size_t round) {
         std::vector<std::string> lines;
         for (size_t i = 0; i < 100; ++i) lines.push_back(claudeSmall(round * 100 + i));
         return lines;
       }},
      {"claude 8 KiB lines", false, [](size_t round) { return std::vector<std::string>{claudeLarge(round)}; }},
      {"claude turns", false, claudeTurn},
  };
  std::printf("%-22s %9s %8s %12s %12s %9s\n", "lines", "count", "MiB", "ours lines/s", "node lines/s", "ratio");
  for (const auto& set : sets) {
    if (!only.empty() && set.name.find(only) == std::string::npos) continue;
    Data data = write(dir, set.name, set.codex, megabytes << 20, set.make);
    throughput(data, dir, repetitions);
    fs::remove(data.path);
  }
  if (only.empty()) {
    std::printf("\n");
    printTail(dir, self, 5);
  }
  fs::remove_all(dir);
  return 0;
}
