// The system-activity collector: every period it samples CPU, memory, load, network interfaces,
// partitions and disk I/O and appends one line to the data file "default-sar", which log shipping sends
// under the handler name "sarLog".
//
// A line is the Unix time in seconds and "|", then for each module that succeeded its section and "|";
// a failed module leaves no trace, so sections are told apart by their leading module name.
//
// Thread-safety: Start, Stop and IsStopped may be called from any thread. Report and buildLine touch the
// modules without a lock: while the collector runs only its task calls them; call them yourself only while
// it is stopped.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "collector/common/datafile.h"
#include "collector/sar/module.h"
#include "collector/sar/partition.h"
#include "service/lifecycle.h"
#include "service/periodic.h"
#include "tools/metrics.h"
#include "tools/result.h"

namespace ozmo::collector::sar {

inline constexpr char kHandlerName[] = "sarLog";
inline constexpr std::chrono::nanoseconds kDefaultPeriod = std::chrono::seconds(10);

struct CollectorOptions {
  std::string proc_root = "/proc";
  std::string mtab_path = "/etc/mtab";
  // Where "default-sar" is written; empty means tools::GetMetricDirectory(), looked up at start or at the
  // first write.
  std::string output_dir;
  std::int64_t data_file_size = common::kDefaultRollingDataFileSize;  // Bytes at which it is rolled.
  std::chrono::nanoseconds period = kDefaultPeriod;
  StatfsFunc statfs;  // Empty means the system's statfs.
};

class Collector final : public service::LifeCycle {
 public:
  // `logstasher` may be null (nothing is registered); otherwise it must outlive the collector.
  explicit Collector(common::LogRegistrar* logstasher, CollectorOptions options = {});
  Collector(const Collector&) = delete;
  Collector& operator=(const Collector&) = delete;
  // Cancels a running task and waits for it.
  ~Collector() override;

  // Launches the task; the first sample comes one period after the start.
  tools::Result<void> Start() override { return periodic_.Start(); }
  // Logs "os sar stop" and waits for the task, at once unless it is sampling.
  tools::Result<void> Stop() override { return periodic_.Stop(); }
  bool IsStopped() const { return periodic_.IsStopped(); }

  // One sampling pass: builds the line and appends it to the data file.
  void Report();
  // One sampling pass without the write: the line as Report would write it.
  std::string buildLine();

 private:
  // buildLine into `line`, reusing its room.
  void buildLineInto(std::string& line);

  const CollectorOptions options_;  // Constant after construction.
  // The modules, in the order of the sections, and the data file. Touched only by the task, or by a
  // caller while the collector is stopped.
  std::vector<std::unique_ptr<Module>> modules_;
  common::DataFile data_;
  const tools::metrics::CycleSeries cycleSeries_{"sar"};
  std::string line_;            // Report's line, kept for its room.
  service::Periodic periodic_;  // Last: its task is joined before the members it uses go.
};

}  // namespace ozmo::collector::sar
