// CPU time of one system-activity cycle on this host: the six modules reading /proc and /etc/mtab and
// rendering the line, with and without the append to the data file. Iterations are paced 20 ms apart
// (outside the timing) so the kernel's counters move and every section is rendered, as in a real cycle.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "collector/sar/sar.h"
#include "tools/log.h"

namespace ozmo::collector::sar {
namespace {

void pace(benchmark::State& state) {
  state.PauseTiming();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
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
      pace(state);
      collector.Report();
    }
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_SarReport)->Iterations(200);

}  // namespace
}  // namespace ozmo::collector::sar

BENCHMARK_MAIN();
