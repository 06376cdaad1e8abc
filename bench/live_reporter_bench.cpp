// The cost of streamed thoughts in the live reporter on the main thread:
// 200,000 characters arriving in 50,000 pieces of one reasoning item, as a
// model streams them, with the worker's key among the secrets to hide. The
// main loop turns between pieces, so the gathered reports go out (to a site
// that answers at once) as they would in the application.
// streamed_thought_bench measures the whole path from the agent's output.

#include <benchmark/benchmark.h>
#include <glib.h>

#include <string>

#include <nlohmann/json.hpp>

#include "agents/report/agent_live_reporter.h"
#include "runtime/main_loop.h"

namespace {

using namespace veltrane;

class QuietSite final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<nlohmann::json>,
                          std::optional<std::string>) override {
    ++sent;
    co_return SiteReply{200, "{}"};
  }
  size_t sent = 0;
};

std::shared_ptr<AgentLiveReporter> makeReporter(const std::shared_ptr<QuietSite>& site) {
  AgentLiveReporter::Dependencies deps;
  deps.site = site;
  deps.timings.coalescing = std::chrono::milliseconds(1);
  deps.secrets = {"vsk_I2stPz2MXq8LrT0aZc4Wn7Ue1Yb6Hd3K"};
  auto place = AgentLiveReporter::Place::parse(AgentKind::codex, "w1", "conversation:c1:m1");
  return AgentLiveReporter::make(*place, "run1", false, deps);
}

void streamThought(benchmark::State& state, size_t deltas, size_t deltaSize) {
  // Words and blanks, with now and then a "Bearer" or a "v" that could start
  // a secret and turns out not to.
  const std::string pattern = "thinking about the vsk value and a Bearer of news, then more words ";
  std::vector<std::string> pieces;
  std::string all;
  while (all.size() < deltas * deltaSize) all += pattern;
  for (size_t i = 0; i < deltas; ++i) pieces.push_back(all.substr(i * deltaSize, deltaSize));
  auto site = std::make_shared<QuietSite>();
  for (auto _ : state) {
    auto reporter = makeReporter(site);
    reporter->start();
    for (const auto& piece : pieces) {
      reporter->thoughtStreamed("r1", piece);
      while (g_main_context_iteration(nullptr, FALSE)) {
      }
    }
    benchmark::DoNotOptimize(reporter->events());
  }
  state.counters["deltas/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * deltas), benchmark::Counter::kIsRate);
  state.counters["reports"] = static_cast<double>(site->sent);
}

void BM_ThoughtDeltas_200kCharsIn50kDeltas(benchmark::State& state) { streamThought(state, 50000, 4); }
void BM_ThoughtDeltas_20kCharsIn5kDeltas(benchmark::State& state) { streamThought(state, 5000, 4); }

BENCHMARK(BM_ThoughtDeltas_20kCharsIn5kDeltas)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ThoughtDeltas_200kCharsIn50kDeltas)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  veltrane::adoptMainThread();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
