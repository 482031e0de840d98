#include "monitor/checker.h"

#include <fmt/format.h>

#include "tools/log.h"

namespace ozmo::monitor {
namespace {

namespace log = tools::log;

// One check's constants and the flag it owns.
struct CheckRule {
  int stop_threshold;
  int start_threshold;
  int window;
  // A reference into the checker's StopFlags, so what the walk sets here is still set in the next
  // cycle.
  bool& stopped;
  const char* stop_reason;
  const char* start_text;
};

// Walks `history` newest first and turns the first run it finds into the action (see check()).
template <class T, class OutOfBounds>
void runCheck(const tools::LimitedSortList<T>& history, OutOfBounds out_of_bounds, const CheckRule& rule,
              MonitorAction& action) {
  int out_run = 0, in_run = 0, visited = 0;
  std::vector<std::string> seen;
  // Ending the walk is an error the list does not log.
  const auto end_walk = [] { return tools::Fail(tools::ErrorKind::kStop, "nolog"); };
  history.ForeachReverse(
      [&](const T& entry) -> tools::Result<void> {
        seen.push_back(formatEntry(entry));
        if (out_of_bounds(entry)) {
          ++out_run;
          in_run = 0;
        } else {
          ++in_run;
          out_run = 0;
        }
        if (out_run == rule.stop_threshold) {
          if (!rule.stopped) {
            rule.stopped = true;
            action = MonitorAction{true, false, rule.stop_reason};
            printWalkerList(rule.stop_reason, seen);
          }
          return end_walk();
        }
        if (in_run == rule.start_threshold) {
          if (rule.stopped) {
            action = MonitorAction{false, true, ""};
            printWalkerList(rule.start_text, seen);
          }
          return end_walk();
        }
        if (++visited == rule.window) return end_walk();
        return {};
      },
      /*stop_on_error=*/true);
}

}  // namespace

StopFlags& ProcessStopFlags() {
  // Shared by every default-constructed checker, so a new one still knows of an earlier stop.
  static StopFlags flags;
  return flags;
}

DefaultChecker::DefaultChecker()
    : DefaultChecker(collector::process::CpuSnapshotList, collector::process::MemSnapshotList,
                     heartbeat::HBSnapshotList(), ProcessStopFlags()) {}

DefaultChecker::DefaultChecker(const CpuHistory& cpu, const MemHistory& mem, const HbHistory& hb,
                               StopFlags& flags)
    : cpu_(cpu), mem_(mem), hb_(hb), flags_(flags) {}

MonitorAction DefaultChecker::check() {
  MonitorAction action;
  runCheck(
      cpu_, [](const collector::process::CpuSnapshot& s) { return s.CpuRatio > cpuThreshold; },
      {cpuStopThreshold, cpuStartThreshold, cpuSnapshotNum, flags_.cpuAlreadyStoped, kCpuStopReason,
       kCpuStartText},
      action);
  if (action.needStop) return action;
  runCheck(
      mem_, [](const collector::process::MemSnapshot& s) { return s.MemRatio > memThreshold; },
      {memStopThreshold, memStartThreshold, memSnapshotNum, flags_.memAlreadyStoped, kMemStopReason,
       kMemStartText},
      action);
  if (action.needStop) return action;
  runCheck(
      hb_, [](const heartbeat::HBSnapshot& s) { return !s.Success; },
      {hbStopThreshold, hbStartThreshold, hbSnapshotNum, flags_.hbAlreadyStoped, kHbStopReason, kHbStartText},
      action);
  if (action.needStop) return action;
  if (action.needStart) flags_ = StopFlags{};
  return action;
}

void printWalkerList(std::string_view text, const std::vector<std::string>& entries) {
  std::string line = fmt::format("{}, walker list is : ", text);
  for (const auto& entry : entries) line.append(entry).push_back('|');
  log::Warn("{}", line);
}

std::string formatEntry(const collector::process::CpuSnapshot& s) {
  return fmt::format("{{{} {}}}", s.Timestamp, s.CpuRatio);
}
std::string formatEntry(const collector::process::MemSnapshot& s) {
  return fmt::format("{{{} {}}}", s.Timestamp, s.MemRatio);
}
std::string formatEntry(const heartbeat::HBSnapshot& s) {
  // The outcome prints as a word, for example "{1700000000 true}".
  return fmt::format("{{{} {}}}", s.Timestamp, s.Success);
}

}  // namespace ozmo::monitor
