// The load module ("load"): load averages and scheduling-entity counts from one sample of <proc>/loadavg.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/sar/module.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrLoadNoData = "load : no data";

struct LoadInfo {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  std::uint64_t processRunning = 0;
  std::uint64_t processTotal = 0;
};

// The first four fields of a loadavg file's content: three averages and "running/total".
tools::Result<LoadInfo> parseLoadavg(std::string_view content);

class LoadModule final : public BaseModule {
 public:
  explicit LoadModule(const std::string& proc_root = "/proc");

  tools::Result<void> collect() override;
  tools::Result<void> appendSar(std::string& out) override;

 private:
  tools::fs::KeptFile loadavg_;
  std::optional<LoadInfo> current_;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
