#include "collector/sar/io.h"

#include <fmt/compile.h>
#include <time.h>

#include <array>

#include "collector/common/fields.h"
#include "tools/log.h"

namespace ozmo::collector::sar {
namespace {

namespace log = tools::log;

// 1/2048, as 2048 sectors make one MiB.
constexpr double kSectorsToMiB = 0.00048828125;  // 512-byte sectors

void appendDevice(std::string& out, std::string_view name, const DiskStats& c, const DiskStats& p,
                  double diff) {
  const auto reads = static_cast<double>(growth(c.ReadIOs, p.ReadIOs));
  const auto writes = static_cast<double>(growth(c.WriteIOs, p.WriteIOs));
  const auto read_sectors = static_cast<double>(growth(c.ReadSectors, p.ReadSectors));
  const auto write_sectors = static_cast<double>(growth(c.WriteSectors, p.WriteSectors));
  const auto read_ticks = static_cast<double>(growth(c.ReadTicks, p.ReadTicks));
  const auto write_ticks = static_cast<double>(growth(c.WriteTicks, p.WriteTicks));
  const double requests = reads + writes;

  struct Figure {
    std::string_view key;
    double value;
  };
  const std::array<Figure, 12> figures = {{
      {"rrqms=", static_cast<double>(growth(c.ReadMerges, p.ReadMerges)) / diff},
      {",wrqms=", static_cast<double>(growth(c.WriteMerges, p.WriteMerges)) / diff},
      {",rs=", reads / diff},
      {",ws=", writes / diff},
      {",rMBs=", read_sectors / diff * kSectorsToMiB},
      {",wMBs=", write_sectors / diff * kSectorsToMiB},
      {",avgrq-sz=", requests == 0 ? 0 : (read_sectors + write_sectors) / requests},
      // Not divided by the interval: at a 10-second period it is ten times the mean queue length.
      {",avgqu-sz=", static_cast<double>(growth(c.TimeInQueue, p.TimeInQueue)) / 1000},
      {",await=", requests == 0 ? 0 : (read_ticks + write_ticks) / requests},
      {",r_await=", reads == 0 ? 0 : read_ticks / reads},
      {",w_await=", writes == 0 ? 0 : write_ticks / writes},
      {",util=", static_cast<double>(growth(c.IOTicks, p.IOTicks)) / diff / 10},
  }};
  out += "io@";
  common::AppendSarName(out, name);
  out += ':';
  for (const auto& f : figures) {
    out += f.key;
    appendFixed2(out, f.value);
  }
  out += '$';
}

}  // namespace

tools::Result<void> parseDiskstats(std::string_view content, DiskTable& table) {
  size_t devices = 0;
  std::string_view bad;
  tools::ForEachLine(content, [&](std::string_view line) {
    if (!bad.empty()) return;
    // major minor name, then reads merges sectors ms, writes merges sectors ms, in-flight, io ms,
    // weighted io ms, and on newer kernels discard and flush counters.
    std::array<std::uint64_t, 11> v{};
    std::array<std::string_view, 3 + v.size()> fields;
    const size_t n = leadingFields(line, fields);
    if (n == 0) return;
    bool ok = n == fields.size();
    for (size_t i = 0; ok && i < v.size(); ++i) ok = tools::ParseNumber(fields[3 + i], v[i]);
    if (!ok) {
      bad = n >= 3 ? fields[2] : fields[0];
      return;
    }
    DiskStats& d = table[std::string(fields[2])];
    d = DiskStats{.ReadIOs = v[0],
                  .ReadMerges = v[1],
                  .ReadSectors = v[2],
                  .ReadTicks = v[3],
                  .WriteIOs = v[4],
                  .WriteMerges = v[5],
                  .WriteSectors = v[6],
                  .WriteTicks = v[7],
                  .IOTicks = v[9],
                  .TimeInQueue = v[10]};
    ++devices;
  });
  if (!bad.empty()) return tools::Failf("malformed line of device {}", bad);
  if (devices == 0) return tools::Fail("no device lines");
  return {};
}

tools::Result<double> parseUptime(std::string_view content) {
  std::array<std::string_view, 1> fields;
  double seconds = 0;
  if (leadingFields(content.substr(0, content.find('\n')), fields) == 0 ||
      !tools::ParseNumber(fields[0], seconds) || seconds < 0) {
    return tools::Fail("malformed uptime");
  }
  return seconds;
}

double bootUptime() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  // The file's own rendering, parsed as the file is, so the figure is the one its text would give.
  char text[48];
  const auto end =
      fmt::format_to_n(text, sizeof text, FMT_COMPILE("{}.{:02}"), now.tv_sec, now.tv_nsec / 10'000'000);
  return parseUptime(std::string_view(text, end.size)).value_or(0);
}

IoModule::IoModule(const std::string& proc_root)
    : BaseModule("io"),
      diskstats_(proc_root + "/diskstats", nullptr, kMaxKernelRecord),
      uptime_(proc_root + "/uptime", nullptr, kMaxKernelRecord),
      procRoot_(proc_root) {}

tools::Result<void> IoModule::collect() {
  isCurrentEffect_ = false;
  // Parsed into a scratch table so a bad file leaves the current one as it was.
  DiskTable fresh = current_;
  auto disks =
      readParsed(diskstats_, "diskstats", [&](std::string_view c) { return parseDiskstats(c, fresh); });
  if (!disks) return disks;
  if (!ownProc_) ownProc_ = tools::fs::Default().IsOwnProc(procRoot_);
  if (*ownProc_) {
    currentTm_ = bootUptime();
  } else {
    auto uptime = readParsed(uptime_, "uptime", parseUptime);
    if (!uptime) return tools::Fail(uptime.error());
    currentTm_ = *uptime;
  }
  current_ = std::move(fresh);
  isCurrentEffect_ = true;
  return {};
}

tools::Result<void> IoModule::appendSar(std::string& out) {
  if (!isCurrentEffect_) return tools::Fail(std::string(kErrIoNoData));
  const double diff = currentTm_ - prevTm_;
  // An uptime that went back cannot time an interval: start again from this sample.
  if (!prev_ || !(prevTm_ > 0) || diff < 0) {
    prevTm_ = currentTm_;
    prev_ = std::move(current_);
    current_.clear();
    return {};
  }
  if (diff == 0) {
    log::Warn("something unbelievable happens");
    return {};
  }
  for (const auto& [name, cur] : current_) {
    auto it = prev_->find(name);
    if (it != prev_->end()) appendDevice(out, name, cur, it->second, diff);
  }
  prev_ = std::move(current_);
  current_.clear();
  prevTm_ = currentTm_;
  currentTm_ = 0;
  return {};
}

}  // namespace ozmo::collector::sar
