// How fast an agent pipe takes in its output file: bytes of JSON lines read,
// split, filtered, parsed and delivered on the main loop, per second.

#include <benchmark/benchmark.h>
#include <glib.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "agents/tools/agent_pipe.h"
#include "runtime/main_loop.h"

namespace {

namespace fs = std::filesystem;

struct Fixture {
  fs::path folder;
  fs::path output;
  size_t lines = 0;     // lines that are delivered
  size_t bytes = 0;
};

// `count` lines of about `lineSize` bytes, like an agent's notifications;
// every `noisyEvery`-th line carries a skipped method instead.
Fixture writeOutput(size_t count, size_t lineSize, size_t noisyEvery) {
  Fixture f;
  std::string pattern = (fs::temp_directory_path() / "veltrane-bench-XXXXXX").string();
  f.folder = mkdtemp(pattern.data());
  f.output = f.folder / "live-codex-BENCH.out";
  std::ofstream out(f.output, std::ios::binary);
  std::string text(lineSize > 120 ? lineSize - 120 : 8, 'a');
  for (size_t i = 0; i < count; ++i) {
    bool noisy = noisyEvery && i % noisyEvery == 0;
    std::string line = std::string(R"({"jsonrpc":"2.0","method":")") +
                       (noisy ? "item/agentMessage/delta" : "item/completed") +
                       R"(","params":{"threadId":"t-1","turnId":"u-)" + std::to_string(i) + R"(","text":")" + text +
                       "\"}}\n";
    out << line;
    f.bytes += line.size();
    if (!noisy) ++f.lines;
  }
  return f;
}

void readAll(benchmark::State& state, size_t lineSize, size_t noisyEvery) {
  size_t count = (64u << 20) / lineSize;  // about 64 MiB of output
  Fixture f = writeOutput(count, lineSize, noisyEvery);
  for (auto _ : state) {
    size_t delivered = 0;
    auto pipe = std::make_shared<veltrane::AgentPipe>(
        veltrane::AgentPipe::Saved{0, (f.folder / "none.in").string(), f.output.string(), 0}, "codex");
    pipe->setOnMessage([&](const nlohmann::json&) { ++delivered; });
    pipe->setSkipping({R"("method":"item/agentMessage/delta")"});
    pipe->startWatching();
    while (delivered < f.lines) g_main_context_iteration(nullptr, TRUE);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
  state.counters["lines/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * f.lines), benchmark::Counter::kIsRate);
  fs::remove_all(f.folder);
}

void BM_AgentPipeRead_Small(benchmark::State& state) { readAll(state, 200, 0); }
void BM_AgentPipeRead_Large(benchmark::State& state) { readAll(state, 8192, 0); }
void BM_AgentPipeRead_HalfSkipped(benchmark::State& state) { readAll(state, 200, 2); }

BENCHMARK(BM_AgentPipeRead_Small)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentPipeRead_Large)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AgentPipeRead_HalfSkipped)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  veltrane::adoptMainThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
