// The cost of the agent's counters on the paths that bump them: a held series, a labelled lookup per call
// (as the transport does per handler name), both from several threads, and one /metrics page.
#include <benchmark/benchmark.h>

#include "tools/metrics.h"

namespace {

using ozmo::tools::metrics::Registry;
using ozmo::tools::metrics::Series;

Registry& registry() {
  static Registry* const r = [] {
    auto* reg = new Registry();
    for (int i = 0; i < 20; ++i) reg->Get("bench_calls_total", {{"handler", "handler" + std::to_string(i)}});
    return reg;
  }();
  return *r;
}

void BM_HeldSeriesAdd(benchmark::State& state) {
  static Series& s = registry().Get("bench_held_total");
  for (auto _ : state) s.Add();
}
BENCHMARK(BM_HeldSeriesAdd)->ThreadRange(1, 4);

void BM_LabelledLookupAndAdd(benchmark::State& state) {
  const std::string handler = "sarLog";
  for (auto _ : state) registry().Get("bench_calls_total", {{"handler", handler}}).Add();
}
BENCHMARK(BM_LabelledLookupAndAdd)->ThreadRange(1, 4);

void BM_Exposition(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(registry().Exposition());
}
BENCHMARK(BM_Exposition);

}  // namespace

BENCHMARK_MAIN();
