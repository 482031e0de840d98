// CPU time of one process-collector cycle (refresh and report) and one connection-collector cycle on the
// host's real /proc, measured beside `ps` and `ss`, which do the same job, and the resident memory after
// ten cycles. scripts/bench_processes.sh runs it beside about 2,000 extra processes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "collector/network/network.h"
#include "collector/process/process.h"
#include "collector/process/walkerimpl.h"

namespace {

using namespace ozmo::collector;

double processCpuSeconds() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

std::string tempDir() {
  std::string templ = (std::filesystem::temp_directory_path() / "ozmo-bench-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  return templ;
}

// The agent's collectors as start-up wires them, with tasks that never tick on their own.
struct Agent {
  Agent() : dir(tempDir()), caching(&source) {
    process::CollectorOptions po;
    po.output_dir = dir;
    po.period = std::chrono::hours(24);
    proc = std::make_unique<process::Collector>(&caching, nullptr, po);
    network::CollectorOptions no;
    no.output_dir = dir;
    no.period = std::chrono::hours(24);
    net = std::make_unique<network::Collector>(&caching, nullptr, no);
    if (auto r = proc->Start(); !r) {
      std::fprintf(stderr, "process collector: %s\n", r.error().text().c_str());
      std::exit(1);
    }
    (void)net->Start();
  }
  ~Agent() {
    (void)net->Stop();
    (void)proc->Stop();
    std::filesystem::remove_all(dir);
  }
  void processCycle() {
    (void)caching.Tick();
    proc->Report();
  }
  size_t processes() {
    size_t n = 0;
    (void)caching.Walk([&](const process::Process&, const process::Process&) { ++n; });
    return n;
  }

  std::string dir;
  process::ProcWalker source;
  process::CachingWalker caching;
  std::unique_ptr<process::Collector> proc;
  std::unique_ptr<network::Collector> net;
};

// CPU seconds of one run of the command, output to /dev/null.
double runCommand(const std::vector<std::string>& argv) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_WRONLY);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  ::wait4(pid, &status, 0, &ru);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(1);
  }
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

struct Mean {
  double sum = 0;
  int n = 0;
  void add(double v) {
    sum += v;
    ++n;
  }
  double get() const { return n == 0 ? 0 : sum / n; }
};
Mean process_warm, process_cold, network_cycle, ps_run, ss_run;
size_t walked = 0;
long rss_kb = 0;

void BM_ProcessCycleWarm(benchmark::State& state) {
  Agent agent;
  agent.processCycle();  // Fills the command-line, comm and limit caches.
  for (auto _ : state) {
    double t0 = processCpuSeconds();
    agent.processCycle();
    double cpu = processCpuSeconds() - t0;
    state.SetIterationTime(cpu);
    process_warm.add(cpu);
  }
  walked = agent.processes();
  state.counters["processes"] = static_cast<double>(walked);
}

// The first cycle, and the one after the caches' minute has run out: every file is read.
void BM_ProcessCycleCold(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto agent = std::make_unique<Agent>();
    state.ResumeTiming();
    double t0 = processCpuSeconds();
    agent->processCycle();
    double cpu = processCpuSeconds() - t0;
    state.SetIterationTime(cpu);
    process_cold.add(cpu);
  }
}

void BM_NetworkCycle(benchmark::State& state) {
  Agent agent;
  agent.processCycle();
  for (auto _ : state) {
    double t0 = processCpuSeconds();
    agent.net->Report();
    double cpu = processCpuSeconds() - t0;
    state.SetIterationTime(cpu);
    network_cycle.add(cpu);
  }
}

void BM_Ps(benchmark::State& state) {
  for (auto _ : state) {
    double cpu = runCommand({"ps", "-eo", "pid,ppid,lstart,user,stat,pcpu,pmem,args"});
    state.SetIterationTime(cpu);
    ps_run.add(cpu);
  }
}

void BM_Ss(benchmark::State& state) {
  for (auto _ : state) {
    double cpu = runCommand({"ss", "-tanp"});
    state.SetIterationTime(cpu);
    ss_run.add(cpu);
  }
}

BENCHMARK(BM_ProcessCycleWarm)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ProcessCycleCold)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkCycle)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ps)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ss)->UseManualTime()->Iterations(20)->Unit(benchmark::kMillisecond);

long residentKB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return 0;
}

// Resident memory of a fresh agent after ten cycles of both collectors, before anything else runs.
void measureResident() {
  Agent agent;
  for (int i = 0; i < 10; ++i) {
    agent.processCycle();
    agent.net->Report();
  }
  rss_kb = residentKB();
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  measureResident();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (process_warm.n == 0 || ps_run.n == 0 || ss_run.n == 0 || network_cycle.n == 0) return 0;
  // The caches keep a minute: at 10-second cycles one cycle in six reads every file again.
  const double amortized =
      process_cold.n > 0 ? (5 * process_warm.get() + process_cold.get()) / 6 : process_warm.get();
  const double ours = process_warm.get() + network_cycle.get();
  const double theirs = ps_run.get() + ss_run.get();
  std::printf("\nprocesses walked: %zu\n", walked);
  std::printf("process cycle CPU: %.2f ms warm, %.2f ms cold, %.2f ms amortized\n", process_warm.get() * 1e3,
              process_cold.get() * 1e3, amortized * 1e3);
  std::printf("connection cycle CPU: %.2f ms\n", network_cycle.get() * 1e3);
  std::printf("ps CPU: %.2f ms, ss CPU: %.2f ms\n", ps_run.get() * 1e3, ss_run.get() * 1e3);
  std::printf("ratio (ours / ps+ss): %.2f warm, %.2f amortized (aim: at most 0.70)\n", ours / theirs,
              (amortized + network_cycle.get()) / theirs);
  std::printf("resident memory after 10 cycles: %ld kB\n", rss_kb);
  return 0;
}
