#include "collector/sar/cpu.h"

#include <array>

namespace ozmo::collector::sar {
namespace {

// Only the start of the file is read: the aggregate line comes first, and the rest (one line per CPU,
// interrupt counts) can be large.
constexpr size_t kStatHead = 4096;

}  // namespace

tools::Result<CpuInfo> parseStat(std::string_view content) {
  std::optional<CpuInfo> found;
  bool bad = false;
  tools::ForEachLine(content, [&](std::string_view line) {
    std::array<std::string_view, 9> fields;
    const size_t n = leadingFields(line, fields);
    if (n == 0 || fields[0] != "cpu") return true;
    // user nice system idle iowait irq softirq steal [guest guest_nice]
    std::array<std::uint64_t, 8> v{};
    if (n < 1 + v.size()) {
      bad = true;
      return false;
    }
    for (size_t i = 0; i < v.size(); ++i) {
      if (!tools::ParseNumber(fields[i + 1], v[i])) {
        bad = true;
        return false;
      }
    }
    found = CpuInfo{.user = v[0],
                    .sys = v[2],
                    .ioWait = v[4],
                    .hardIrq = v[5],
                    .softIrq = v[6],
                    .idle = v[3],
                    .nice = v[1],
                    .steal = v[7]};
    return false;
  });
  if (bad) return tools::Fail("malformed cpu line");
  if (!found) return tools::Fail("no cpu line");
  return *found;
}

CpuModule::CpuModule(const std::string& proc_root)
    : BaseModule("cpu"), stat_(proc_root + "/stat", nullptr, kMaxKernelRecord) {}

tools::Result<void> CpuModule::collect() {
  isCurrentEffect_ = false;
  auto info = readParsed(stat_, "stat", parseStat, kStatHead, /*head=*/true);
  if (!info) return tools::Fail(info.error());
  current_ = *info;
  isCurrentEffect_ = true;
  return {};
}

tools::Result<void> CpuModule::appendSar(std::string& out) {
  if (!isCurrentEffect_ || !current_) return tools::Fail(std::string(kErrCpuNoData));
  if (!prev_) {
    prev_ = current_;
    current_.reset();
    isCurrentEffect_ = false;
    return {};
  }
  const CpuInfo& c = *current_;
  const CpuInfo& p = *prev_;
  const double user = static_cast<double>(growth(c.user, p.user));
  const double sys = static_cast<double>(growth(c.sys, p.sys));
  const double wait = static_cast<double>(growth(c.ioWait, p.ioWait));
  const double hirq = static_cast<double>(growth(c.hardIrq, p.hardIrq));
  const double sirq = static_cast<double>(growth(c.softIrq, p.softIrq));
  const double idle = static_cast<double>(growth(c.idle, p.idle));
  const double nice = static_cast<double>(growth(c.nice, p.nice));
  const double steal = static_cast<double>(growth(c.steal, p.steal));
  const double total = user + sys + wait + hirq + sirq + idle + nice + steal;
  if (total <= 0) return tools::Fail(std::string(kErrCpuTotalNotAbove0));

  auto share = [total](double d) { return d * 100 / total; };
  out += "cpu:user=";
  appendFixed2(out, share(user));
  out += ",sys=";
  appendFixed2(out, share(sys));
  out += ",wait=";
  appendFixed2(out, share(wait));
  out += ",hirq=";
  appendFixed2(out, share(hirq));
  out += ",sirq=";
  appendFixed2(out, share(sirq));
  out += ",util=";
  appendFixed2(out, 100 - share(steal) - share(idle) - share(wait));
  prev_ = current_;
  current_.reset();
  isCurrentEffect_ = false;
  return {};
}

}  // namespace ozmo::collector::sar
