// The process collector: every period it refreshes the shared caching walker and writes one line to
// default-process listing each kept process with its parent, start time, user, state, CPU and memory share
// and command line, so the server can rebuild the host's process tree. It also records the agent's own
// CPU and memory share in two bounded snapshot lists that the self-monitor reads.
//
// Thread-safety: Start, Stop and IsStopped may be called from any thread. Report runs on the collector's
// task; call it from elsewhere only while no tick can come (tests, benchmarks). The snapshot lists are safe
// for concurrent use.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "collector/common/datafile.h"
#include "collector/process/walker.h"
#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/limitedlist.h"
#include "tools/result.h"

namespace ozmo::collector::process {

struct CpuSnapshot {
  int64_t Timestamp = 0;  // Unix seconds.
  double CpuRatio = 0;    // Percent.
};

struct MemSnapshot {
  int64_t Timestamp = 0;  // Unix seconds.
  double MemRatio = 0;    // Percent.
};

// 36 cycles of 10 seconds: the last 6 minutes.
inline constexpr size_t kSnapshotCapacity = 36;
extern tools::LimitedSortList<CpuSnapshot> CpuSnapshotList;
extern tools::LimitedSortList<MemSnapshot> MemSnapshotList;

// The text in the command line of the agent's own installation.
inline constexpr std::string_view kAgentCmdlineMark = "veyrakelvo/kelvo";

struct CollectorOptions {
  std::string proc_root = "/proc";  // meminfo and uptime are read here.
  std::string output_dir;           // Empty: tools::GetMetricDirectory(), looked up at start.
  std::int64_t data_file_size = common::kDefaultRollingDataFileSize;  // Bytes at which it is rolled.
  std::chrono::nanoseconds period = std::chrono::seconds(10);
  std::string getconf = "getconf";  // The program asked for CLK_TCK and PAGESIZE.
  int64_t self_pid = 0;             // The agent's own process id; 0: this process.
};

class Collector final : public service::LifeCycle {
 public:
  // `walker`, refreshed by the task before every line, and `logstasher` (may be null) must outlive the
  // collector.
  Collector(CachingWalker* walker, common::LogRegistrar* logstasher, CollectorOptions options = {});
  ~Collector() override;
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;

  // Start reads the clock-tick rate, the total memory and the boot time, then launches the task. A failing
  // check is logged and returned, and no task runs.
  tools::Result<void> Start() override { return periodic_.Start(); }
  // Logs "process stop" and waits for the task.
  tools::Result<void> Stop() override { return periodic_.Stop(); }
  bool IsStopped() const { return periodic_.IsStopped(); }

  // One line: processTopology, a failure logged.
  void Report();
  // Builds the line from the walker's records and writes it; nothing is written when no process was walked.
  tools::Result<void> processTopology();

  // Fixed by Start.
  int64_t clkTck() const { return clkTck_; }
  double memTotalKB() const { return memTotalKB_; }
  int64_t bootTime() const { return bootTime_; }

 private:
  tools::Result<void> startChecks();
  void cycle();
  void addCpuSnapshot(double ratio);
  void addMemSnapshot(double ratio);

  CachingWalker* const walker_;  // Constant after construction.
  const CollectorOptions options_;
  const int64_t selfPid_;
  // Written by the start checks before the task starts, read by the task.
  common::DataFile data_;
  int64_t clkTck_ = 100;
  double memTotalKB_ = 1;
  int64_t bootTime_ = 0;
  service::Periodic periodic_;  // Last: its task is joined before the members it uses go.
};

}  // namespace ozmo::collector::process
