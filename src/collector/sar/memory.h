// The memory module ("mem"): free, used, buffer and cache memory from one sample of <proc>/meminfo.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "collector/sar/module.h"

namespace ozmo::collector::sar {

inline constexpr std::string_view kErrMemNoData = "memory : no data";

// Values in kB.
struct MemInfo {
  std::uint64_t memFreeKB = 0;
  std::uint64_t buffersKB = 0;
  std::uint64_t cachedKB = 0;
  std::uint64_t memTotalKB = 0;
};

// MemFree, Buffers, Cached and MemTotal of a meminfo file's content; all four are needed, and MemTotal
// must not be 0.
tools::Result<MemInfo> parseMeminfo(std::string_view content);

class MemModule final : public BaseModule {
 public:
  explicit MemModule(const std::string& proc_root = "/proc");

  tools::Result<void> collect() override;
  // Used memory is MemTotal less free, buffers and cache, and never below 0.
  tools::Result<void> appendSar(std::string& out) override;

 private:
  tools::fs::KeptFile meminfo_;
  std::optional<MemInfo> current_;
  bool isCurrentEffect_ = false;
};

}  // namespace ozmo::collector::sar
