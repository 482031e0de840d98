// CPU time of one system-activity cycle on this host: the six modules reading /proc and /etc/mtab and
// rendering the line, with and without the append to the data file. Iterations are paced 20 ms apart
// (outside the timing) so the kernel's counters move and every section is rendered, as in a real cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "collector/sar/sar.h"
#include "tools/log.h"

namespace ozmo::collector::sar {
namespace {

// Pauses between iterations; `cold` also walks a buffer several times the core's own caches, as the other
// collectors' cycles do on the agent's cores between two sar cycles, so code and data are fetched again.
void pace(benchmark::State& state, bool cold = false) {
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  if (cold) {
    static std::vector<char> evict(8 << 20);
    for (size_t i = 0; i < evict.size(); i += 64) evict[i] = static_cast<char>(evict[i] + 1);
    benchmark::DoNotOptimize(evict.data());
  }
  state.ResumeTiming();
}

void BM_SarCycle(benchmark::State& state) {
  tools::log::SetLevel(tools::log::Level::kError);
  Collector collector(nullptr);
  benchmark::DoNotOptimize(collector.buildLine());
  for (auto _ : state) {
    pace(state);
    std::string line = collector.buildLine();
    benchmark::DoNotOptimize(line);
    state.counters["line_bytes"] = static_cast<double>(line.size());
  }
}
BENCHMARK(BM_SarCycle)->Iterations(200);

void BM_SarReport(benchmark::State& state) {
  const bool cold = state.range(0) != 0;
  tools::log::SetLevel(tools::log::Level::kError);
  std::string dir = (std::filesystem::temp_directory_path() / "ozmo-sar-bench-XXXXXX").string();
  if (::mkdtemp(dir.data()) == nullptr) {
    state.SkipWithError("mkdtemp failed");
    return;
  }
  {
    Collector collector(nullptr, CollectorOptions{.output_dir = dir});
    collector.Report();
    for (auto _ : state) {
      pace(state, cold);
      collector.Report();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SarReport)->Arg(0)->Arg(1)->ArgName("cold")->Iterations(200);

}  // namespace
}  // namespace ozmo::collector::sar

BENCHMARK_MAIN();
