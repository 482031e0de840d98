#include "collector/process/process.h"

#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "collector/common/fields.h"
#include "tools/clock.h"
#include "tools/command.h"
#include "tools/fs/fs.h"
#include "tools/log.h"
#include "tools/metrics.h"
#include "tools/text.h"

namespace ozmo::collector::process {

namespace log = ozmo::tools::log;

tools::LimitedSortList<CpuSnapshot> CpuSnapshotList(kSnapshotCapacity);
tools::LimitedSortList<MemSnapshot> MemSnapshotList(kSnapshotCapacity);

namespace {

constexpr std::chrono::seconds kGetconfTimeout(5);
constexpr char kHandlerName[] = "processLog";

// The whole-number value that getconf prints for `name`.
tools::Result<int64_t> getconf(const std::string& program, const std::string& name) {
  auto run = tools::RunCommand({program, name}, kGetconfTimeout);
  if (!run.status) return tools::Failf("getconf {} wrong: {}", name, run.status.error().text());
  std::string_view output = run.output;
  std::string_view field = tools::FirstField(output.substr(0, output.find('\n')));
  double value;
  if (!tools::ParseNumber(field, value) || value < 1 || value > 1e15) {
    return tools::Failf("getconf {} wrong: output \"{}\" is not a positive number", name, field);
  }
  return static_cast<int64_t>(value);
}

tools::Result<double> readMemTotalKB(const std::string& path) {
  auto text = tools::fs::ReadFile(path);
  if (!text) return tools::Fail(text.error());
  // Only the first MemTotal line counts.
  std::optional<double> total;
  tools::ForEachLine(*text, [&](std::string_view line) {
    if (!line.starts_with("MemTotal:")) return true;
    double kb;
    if (tools::ParseNumber(tools::FirstField(line.substr(9)), kb) && kb > 0) total = kb;
    return false;
  });
  if (!total) return tools::Failf("{} has no usable MemTotal line", path);
  return *total;
}

tools::Result<int64_t> readUptimeSeconds(const std::string& path) {
  auto text = tools::fs::ReadFile(path);
  if (!text) return tools::Fail(text.error());
  std::string_view s(*text);
  s = s.substr(0, s.find_first_of(" \n"));
  double up;
  if (!tools::ParseNumber(s, up) || up < 0)
    return tools::Failf("{} does not start with a number: \"{}\"", path, s);
  return static_cast<int64_t>(up);
}

}  // namespace

Collector::Collector(CachingWalker* walker, common::LogRegistrar* logstasher, CollectorOptions options)
    : walker_(walker),
      options_(std::move(options)),
      selfPid_(options_.self_pid != 0 ? options_.self_pid : static_cast<int64_t>(::getpid())),
      data_(options_.output_dir, "process", kHandlerName, logstasher, options_.data_file_size),
      periodic_({.start_checks = [this] { return startChecks(); },
                 .stop_log = "process stop",
                 .tasks = {{.period = options_.period,
                            .cycle = [this] { cycle(); },
                            .guard_label = "process",
                            .thread_name = "process",
                            .done_log = "process done, stop"}}}) {}

Collector::~Collector() = default;

tools::Result<void> Collector::startChecks() {
  auto tck = getconf(options_.getconf, "CLK_TCK");
  if (!tck) {
    log::Warn("getconf CLK_TCK wrong");
    return tools::Fail(tck.error());
  }
  auto page = getconf(options_.getconf, "PAGESIZE");
  if (!page) {
    log::Warn("getconf PAGESIZE wrong");
    return tools::Fail(page.error());
  }
  auto mem = readMemTotalKB(options_.proc_root + "/meminfo");
  if (!mem) {
    log::Warn("read proc/meminfo wrong");
    return tools::Fail(mem.error());
  }
  auto up = readUptimeSeconds(options_.proc_root + "/uptime");
  if (!up) {
    log::Warn("read proc/uptime wrong");
    return tools::Fail(up.error());
  }
  clkTck_ = *tck;
  memTotalKB_ = *mem;
  bootTime_ = tools::UnixSeconds() - *up;
  (void)data_.Path();
  return {};
}

void Collector::cycle() {
  tools::metrics::CycleTimer timer("process");
  // A failed refresh is logged by the walker; the previous snapshot is reported again.
  (void)walker_->Tick();
  Report();
}

void Collector::Report() {
  if (auto r = processTopology(); !r) log::Warn("handle process wrong:{}\n", r.error().text());
  // The line and the snapshots of a host crowded with long command lines take megabytes that the
  // allocator would otherwise keep once those processes are gone: hand the free pages back.
  ::malloc_trim(0);
}

tools::Result<void> Collector::processTopology() {
  const int64_t now = tools::UnixSeconds();
  static const Process kAbsent;
  // The line is built in one buffer of its final size: growing by doubling would hold the old and the new
  // buffer at once, over twice the line on a host whose line is megabytes. Host text is written byte for
  // byte; the numbers and separators of a record stay within kRecordNumbersBytes.
  constexpr size_t kRecordNumbersBytes = 160;
  size_t bound = 32;  // The time and "@#".
  (void)walker_->Walk([&](const Process& cur, const Process&) {
    bound +=
        kRecordNumbersBytes + cur.EUserName.size() + cur.State.size() + cur.Cmdline.size() + cur.Comm.size();
  });
  std::string line;
  bool any = false;
  auto out = std::back_inserter(line);
  auto walked = walker_->Walk([&](const Process& cur, const Process& prev) {
    if (prev.Stime == 0) log::Debug("stat:Stime is 0, pid is {}", cur.PID);
    if (!any) {
      line.reserve(bound);
      fmt::format_to(out, "{}@#", now);
      any = true;
    }
    // A record of an earlier process under a reused id tells nothing about this one.
    const Process& base = prev.Starttime == cur.Starttime ? prev : kAbsent;
    const uint64_t du = cur.Utime >= base.Utime ? cur.Utime - base.Utime : 0;
    const uint64_t ds = cur.Stime >= base.Stime ? cur.Stime - base.Stime : 0;
    const double seconds = cur.TimeStampF - base.TimeStampF;
    const double cpu =
        seconds > 0 ? 100.0 * static_cast<double>(du + ds) / (static_cast<double>(clkTck_) * seconds) : 0;
    const double mem = static_cast<double>(cur.RSSKB) * 100.0 / memTotalKB_;
    const int64_t start = bootTime_ + static_cast<int64_t>(cur.Starttime / static_cast<uint64_t>(clkTck_));
    // Host-taken text cannot form a separator, so a crafted command line cannot forge a record.
    fmt::format_to(out, "{}@${}@${}@$", cur.PID, cur.PPID, start);
    common::AppendItemText(line, cur.EUserName);
    fmt::format_to(out, "@${}@${:.2f}@${:.2f}@$", cur.State, cpu, mem);
    common::AppendItemText(line, cur.Cmdline);
    line.append("@$");
    common::AppendItemText(line, cur.Comm);
    line.append("@!");
    if (cur.PID == selfPid_ || cur.Cmdline.find(kAgentCmdlineMark) != std::string::npos) {
      addCpuSnapshot(cpu);
      addMemSnapshot(mem);
    }
  });
  if (!walked) return walked;
  if (any) data_.Write(line);
  return {};
}

void Collector::addCpuSnapshot(double ratio) {
  CpuSnapshotList.Put(CpuSnapshot{tools::UnixSeconds(), ratio});
}
void Collector::addMemSnapshot(double ratio) {
  MemSnapshotList.Put(MemSnapshot{tools::UnixSeconds(), ratio});
}

}  // namespace ozmo::collector::process
