// The cost of following an agent's session log: the first read of a
// 200 MB log against one tailing round after a little was appended. A
// round must cost in proportion to the new bytes, not to the log.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agents/report/trace_file.h"
#include "runtime/date.h"

namespace {

using namespace veltrane;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr size_t kLogBytes = 200u << 20;

// A line as Claude writes it; every tenth one is a step worth parsing.
std::string line(size_t n) {
  const std::string pad(700, 'x');
  if (n % 10 == 0)
    return json{{"type", "assistant"}, {"uuid", "a" + std::to_string(n)}, {"timestamp", "2025-03-01T10:00:01.000Z"},
                {"message", {{"content", json::array({{{"type", "tool_use"}, {"id", "t" + std::to_string(n)},
                                                        {"name", "Bash"}, {"input", {{"command", pad}}}}})}}}}
               .dump() +
           "\n";
  return json{{"type", "progress"}, {"timestamp", "2025-03-01T10:00:01.000Z"}, {"data", pad}}.dump() + "\n";
}

// Complete lines of about `bytes` bytes.
std::string block(size_t bytes, size_t& n) {
  std::string out;
  while (out.size() < bytes) out += line(n++);
  return out;
}

const fs::path& logPath() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("veltrane-bench-" + std::to_string(getpid()) + ".jsonl");
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    size_t n = 0, written = 0;
    while (written < kLogBytes) {
      std::string chunk = block(1 << 20, n);
      out << chunk;
      written += chunk.size();
    }
    return p;
  }();
  return path;
}

std::shared_ptr<TraceFile> follow() {
  auto file = std::make_shared<TraceFile>(AgentKind::claude, Date{}, "/home/ann/app");
  file->sessionId = "bench";
  file->path = logPath().string();
  return file;
}

void BM_FirstRead(benchmark::State& state) {
  for (auto _ : state) {
    auto file = follow();
    file->readNew();
    benchmark::DoNotOptimize(file->events.size());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(logPath())));
}
BENCHMARK(BM_FirstRead)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_TailingRound(benchmark::State& state) {
  auto file = follow();
  file->readNew();
  size_t n = 1'000'000'000;
  size_t appended = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string more = block(static_cast<size_t>(state.range(0)), n);
    appended += more.size();
    std::ofstream(logPath(), std::ios::binary | std::ios::app) << more;
    state.ResumeTiming();
    file->readNew();
  }
  state.SetBytesProcessed(static_cast<int64_t>(appended));
}
BENCHMARK(BM_TailingRound)->Arg(1 << 10)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  logPath();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  fs::remove(logPath(), ec);
  return 0;
}
