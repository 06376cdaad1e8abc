// The cost of streamed thoughts on the main thread: 200,000 characters
// arriving in 50,000 deltas of one reasoning item, as a model streams them,
// with the worker's key among the secrets to hide.

#include <benchmark/benchmark.h>

#include <string>

#include "agents/report/agent_live_reporter.h"
#include "runtime/main_loop.h"

namespace {

using namespace veltrane;

class QuietSite final : public SiteRequests {
 public:
  Task<SiteReply> request(std::string, std::string, std::optional<nlohmann::json>,
                          std::optional<std::string>) override {
    co_return SiteReply{200, "{}"};
  }
};

std::shared_ptr<AgentLiveReporter> makeReporter() {
  AgentLiveReporter::Dependencies deps;
  deps.site = std::make_shared<QuietSite>();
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
  for (auto _ : state) {
    auto reporter = makeReporter();
    for (const auto& piece : pieces) reporter->thoughtDelta("r1", piece);
    benchmark::DoNotOptimize(reporter->events());
  }
  state.counters["deltas/s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * deltas), benchmark::Counter::kIsRate);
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
