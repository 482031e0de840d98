// The CPU module ("cpu"): shares of the aggregate CPU time between two samples of <proc>/stat.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/sar/module.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrCpuNoData = "cpu : no data";
inline constexpr std::string_view kErrCpuTotalNotAbove0 = "total diff less or equal than 0";

// Counters of the aggregate "cpu" line, in clock ticks.
struct CpuInfo {
  std::uint64_t user = 0;
  std::uint64_t sys = 0;
  std::uint64_t ioWait = 0;
  std::uint64_t hardIrq = 0;
  std::uint64_t softIrq = 0;
  std::uint64_t idle = 0;
  std::uint64_t nice = 0;
  std::uint64_t steal = 0;
};

// The aggregate "cpu" line of a stat file's content; it needs the eight fields up to steal.
tools::Result<CpuInfo> parseStat(std::string_view content);

class CpuModule final : public BaseModule {
 public:
  explicit CpuModule(const std::string& proc_root = "/proc");

  tools::Result<void> collect() override;
  // Empty on the first sample. A counter that went down adds nothing to the interval; when the interval
  // has no growth at all the samples stay as they are and kErrCpuTotalNotAbove0 is returned.
  tools::Result<void> appendSar(std::string& out) override;

 private:
  tools::fs::KeptFile stat_;
  std::optional<CpuInfo> prev_;
  std::optional<CpuInfo> current_;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
