// The disk I/O module ("io"): per-device request rates, throughput, sizes, waits and busy time between two
// samples of <proc>/diskstats, timed by <proc>/uptime.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "collector/sar/module.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrIoNoData = "io : no data";

// The counters of one diskstats line that the module uses.
struct DiskStats {
  std::uint64_t ReadIOs = 0;
  std::uint64_t ReadMerges = 0;
  std::uint64_t ReadSectors = 0;
  std::uint64_t ReadTicks = 0;  // ms
  std::uint64_t WriteIOs = 0;
  std::uint64_t WriteMerges = 0;
  std::uint64_t WriteSectors = 0;
  std::uint64_t WriteTicks = 0;   // ms
  std::uint64_t IOTicks = 0;      // ms
  std::uint64_t TimeInQueue = 0;  // weighted ms
};

using DiskTable = std::map<std::string, DiskStats, std::less<>>;

// Every device line of a diskstats file's content into `table` under its name, replacing an entry of the
// same name. A line needs the major and minor numbers, the name and eleven counters; a content without
// any device line is an error.
tools::Result<void> parseDiskstats(std::string_view content, DiskTable& table);

// Seconds since boot, the first number of an uptime file's content.
tools::Result<double> parseUptime(std::string_view content);

// Seconds since boot as this process's own /proc/uptime would tell them now: the boot clock (that of the
// process's time namespace, as the file's), cut to the hundredths the file shows, read without a system
// call.
double bootUptime();

class IoModule final : public BaseModule {
 public:
  explicit IoModule(const std::string& proc_root = "/proc");

  tools::Result<void> collect() override;
  // Empty on the first sample; afterwards one entry for every device present in both samples, in name
  // order.
  tools::Result<void> appendSar(std::string& out) override;

 private:
  tools::fs::KeptFile diskstats_;
  tools::fs::KeptFile uptime_;
  const std::string procRoot_;
  // Whether procRoot_ is this process's own /proc, whose uptime file the boot clock stands in for;
  // asked at the first sample.
  std::optional<bool> ownProc_;
  std::optional<DiskTable> prev_;
  DiskTable current_;
  double prevTm_ = 0;
  double currentTm_ = 0;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
