#include "collector/sar/memory.h"

namespace ozmo::collector::sar {
namespace {

// The factor 1024 leaves room for the conversion to bytes, and the 4 for adding up free, buffers
// and cache without wrapping.
constexpr std::uint64_t kMaxKB = UINT64_MAX / 1024 / 4;

}  // namespace

tools::Result<MemInfo> parseMeminfo(std::string_view content) {
  MemInfo info;
  struct Key {
    std::string_view name;
    std::uint64_t* value;
    bool seen;
  };
  Key keys[] = {{"MemTotal:", &info.memTotalKB, false},
                {"MemFree:", &info.memFreeKB, false},
                {"Buffers:", &info.buffersKB, false},
                {"Cached:", &info.cachedKB, false}};
  std::string_view bad;
  size_t left = std::size(keys);
  // The four lines come first: the walk ends when they are read.
  tools::ForEachLine(content, [&](std::string_view line) {
    std::array<std::string_view, 2> fields;
    const size_t n = leadingFields(line, fields);
    if (n == 0) return true;
    for (auto& key : keys) {
      if (key.seen || fields[0] != key.name) continue;
      // Values are turned into bytes, so one that would overflow there is garbage.
      if (n < 2 || !tools::ParseNumber(fields[1], *key.value) || *key.value > kMaxKB) {
        bad = key.name;
        return false;
      }
      key.seen = true;
      --left;
    }
    return left > 0;
  });
  if (!bad.empty()) return tools::Failf("malformed {} line", bad.substr(0, bad.size() - 1));
  for (const auto& key : keys) {
    if (!key.seen) return tools::Failf("no {} line", key.name.substr(0, key.name.size() - 1));
  }
  if (info.memTotalKB == 0) return tools::Fail("MemTotal is 0");
  return info;
}

MemModule::MemModule(const std::string& proc_root)
    : BaseModule("mem"), meminfo_(proc_root + "/meminfo", nullptr, kMaxKernelRecord) {}

tools::Result<void> MemModule::collect() {
  isCurrentEffect_ = false;
  auto info = readParsed(meminfo_, "meminfo", parseMeminfo);
  if (!info) return tools::Fail(info.error());
  current_ = *info;
  isCurrentEffect_ = true;
  return {};
}

tools::Result<void> MemModule::appendSar(std::string& out) {
  if (!isCurrentEffect_ || !current_) return tools::Fail(std::string(kErrMemNoData));
  const MemInfo& m = *current_;
  const std::uint64_t not_used = m.memFreeKB + m.buffersKB + m.cachedKB;
  const std::uint64_t used = subOrZero(m.memTotalKB, not_used);
  fmt::format_to(std::back_inserter(out),
                 "mem:free={},used={},buff={},cach={},total={},util=", m.memFreeKB * 1024, used * 1024,
                 m.buffersKB * 1024, m.cachedKB * 1024, m.memTotalKB * 1024);
  appendFixed2(out, static_cast<double>(used) * 100 / static_cast<double>(m.memTotalKB));
  return {};
}

}  // namespace ozmo::collector::sar
