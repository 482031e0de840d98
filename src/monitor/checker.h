// The self-monitor's checks: each cycle looks back over the agent's own CPU and memory history and its
// heartbeat outcomes, and says whether the switchable services should stop or may start again.
//
// Thread-safety: a DefaultChecker reads the histories through their own locks, but the stop flags it keeps
// are plain values: run one checker over one set of flags from one task at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "collector/process/process.h"
#include "heartbeat/heartbeat.h"
#include "tools/limitedlist.h"

namespace ozmo::monitor {

// Out of bounds above these percentages; a value equal to the bound is within.
inline constexpr double cpuThreshold = 10.0;
inline constexpr double memThreshold = 15.0;

// Consecutive out-of-bounds samples that stop the services, consecutive in-bounds samples that start them
// again, and the most samples looked at, newest first.
inline constexpr int cpuStopThreshold = 3;
inline constexpr int cpuStartThreshold = 2;
inline constexpr int cpuSnapshotNum = 6;
inline constexpr int memStopThreshold = 3;
inline constexpr int memStartThreshold = 2;
inline constexpr int memSnapshotNum = 6;
inline constexpr int hbStopThreshold = 12;
inline constexpr int hbStartThreshold = 3;
inline constexpr int hbSnapshotNum = 26;

inline constexpr char kCpuStopReason[] = "stop because of cpu";
inline constexpr char kMemStopReason[] = "stop because of mem";
inline constexpr char kHbStopReason[] = "stop because of heartbeat";
inline constexpr char kCpuStartText[] = "can start because of cpu";
inline constexpr char kMemStartText[] = "can start because of mem";
inline constexpr char kHbStartText[] = "can start because of heartbeat";

// The outcome of one cycle; at most one of the two flags is set, and a start has an empty reason.
struct MonitorAction {
  bool needStop = false;
  bool needStart = false;
  std::string reason;
};

class Checker {
 public:
  virtual ~Checker() = default;
  virtual MonitorAction check() = 0;
};

// Which check stopped the services. A check may start them again only while its own flag is set; a start
// clears all three.
struct StopFlags {
  bool cpuAlreadyStoped = false;
  bool memAlreadyStoped = false;
  bool hbAlreadyStoped = false;
};

// The process's flags, touched only by the monitor's task.
StopFlags& ProcessStopFlags();

using CpuHistory = tools::LimitedSortList<collector::process::CpuSnapshot>;
using MemHistory = tools::LimitedSortList<collector::process::MemSnapshot>;
using HbHistory = tools::LimitedSortList<heartbeat::HBSnapshot>;

class DefaultChecker final : public Checker {
 public:
  // Over the process's histories and flags.
  DefaultChecker();
  // Over the given ones, which must outlive the checker.
  DefaultChecker(const CpuHistory& cpu, const MemHistory& mem, const HbHistory& hb, StopFlags& flags);

  // CPU, then memory, then heartbeat; the first stop wins, a later check overrides an earlier start only
  // with a stop. A start clears every flag.
  MonitorAction check() override;

 private:
  const CpuHistory& cpu_;
  const MemHistory& mem_;
  const HbHistory& hb_;
  StopFlags& flags_;
};

// Logs one warning: `text`, ", walker list is : ", then "{<time> <value>}|" for each entry, newest first.
void printWalkerList(std::string_view text, const std::vector<std::string>& entries);

// One entry as printWalkerList shows it: "{1700000000 12.5}".
std::string formatEntry(const collector::process::CpuSnapshot& s);
std::string formatEntry(const collector::process::MemSnapshot& s);
std::string formatEntry(const heartbeat::HBSnapshot& s);

}  // namespace ozmo::monitor
