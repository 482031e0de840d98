#include "monitor/checker.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/log_capture.h"

namespace ozmo::monitor {
namespace {

using collector::process::CpuSnapshot;
using collector::process::MemSnapshot;
using heartbeat::HBSnapshot;
using testsupport::LogCapture;

// Histories written newest first, as the cases read; entry i (from the newest) has time stamp 1000 - i.
struct Histories {
  Histories(const std::vector<double>& cpu_newest_first, const std::vector<double>& mem_newest_first,
            const std::vector<bool>& hb_newest_first) {
    // Counts down so that the oldest sample is put first and the newest last, as in real use. For
    // {12, 11, 10.5} the order is 10.5 at 998, 11 at 999 and 12 at 1000. Testing before the
    // decrement lets the unsigned index end at 0 without wrapping, and an empty list puts nothing.
    for (size_t i = cpu_newest_first.size(); i-- > 0;) cpu.Put(CpuSnapshot{stamp(i), cpu_newest_first[i]});
    for (size_t i = mem_newest_first.size(); i-- > 0;) mem.Put(MemSnapshot{stamp(i), mem_newest_first[i]});
    for (size_t i = hb_newest_first.size(); i-- > 0;) hb.Put(HBSnapshot{stamp(i), hb_newest_first[i]});
  }
  static int64_t stamp(size_t i) { return 1000 - static_cast<int64_t>(i); }

  CpuHistory cpu{36};
  MemHistory mem{36};
  HbHistory hb{36};
};

std::vector<bool> Repeat(bool value, int n) { return std::vector<bool>(n, value); }
std::vector<bool> Concat(std::vector<bool> a, const std::vector<bool>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

constexpr StopFlags kClear{};
constexpr StopFlags kCpu{.cpuAlreadyStoped = true};
constexpr StopFlags kHb{.hbAlreadyStoped = true};

enum class Want { kNone, kStop, kStart };

// One row: three histories, the flags before the check, and the action, reason and flags expected
// after it. A start carries an empty reason.
struct Case {
  const char* name;
  std::vector<double> cpu;  // Newest first.
  std::vector<double> mem;
  std::vector<bool> hb;
  StopFlags before;
  Want want;
  std::string reason;  // Of a stop.
  StopFlags after;
};

// Compares the flags field by field. A flag added to StopFlags must be added here too, or a wrong
// value in it goes unnoticed by the table.
bool operator==(const StopFlags& a, const StopFlags& b) {
  return a.cpuAlreadyStoped == b.cpuAlreadyStoped && a.memAlreadyStoped == b.memAlreadyStoped &&
         a.hbAlreadyStoped == b.hbAlreadyStoped;
}

TEST(DefaultCheckerTest, ActionAndFlagsOverTheThreeHistories) {
  const std::vector<bool> alternating = [] {
    std::vector<bool> v;
    for (int i = 0; i < 26; ++i) v.push_back(i % 2 == 0);
    return v;
  }();
  const std::vector<Case> cases = {
      {"empty histories", {}, {}, {}, kClear, Want::kNone, "", kClear},
      {"three high cpu", {12.0, 11.0, 10.5}, {}, {}, kClear, Want::kStop, kCpuStopReason, kCpu},
      {"the bound is within: 10.0 breaks the run, the sixth entry completes a new one",
       {12.0, 11.0, 10.0, 15.0, 15.0, 15.0},
       {},
       {},
       kClear,
       Want::kStop,
       kCpuStopReason,
       kCpu},
      {"the walk ends after six entries",
       {12.0, 5.0, 12.0, 5.0, 12.0, 5.0, 12.0, 12.0, 12.0},
       {},
       {},
       kClear,
       Want::kNone,
       "",
       kClear},
      {"two low cpu end the walk before an older high run",
       {5.0, 4.0, 50.0, 50.0, 50.0},
       {},
       {},
       kClear,
       Want::kNone,
       "",
       kClear},
      {"after a cpu stop, two low cpu start and clear every flag",
       {5.0, 4.0, 50.0},
       {1.0, 1.0},
       {},
       StopFlags{.cpuAlreadyStoped = true, .hbAlreadyStoped = true},
       Want::kStart,
       "",
       kClear},
      {"after a cpu stop, cpu still high gives no second stop",
       {12.0, 12.0, 12.0},
       {},
       {},
       kCpu,
       Want::kNone,
       "",
       kCpu},
      {"a start needs the check's own flag", {5.0, 5.0}, {}, {}, kHb, Want::kNone, "", kHb},
      {"memory at its bound is within", {}, {15.0, 15.0, 15.0}, {}, kClear, Want::kNone, "", kClear},
      {"three high memory",
       {},
       {15.5, 20.0, 90.0},
       {},
       kClear,
       Want::kStop,
       kMemStopReason,
       StopFlags{.memAlreadyStoped = true}},
      {"a memory stop wins over a cpu start in the same cycle",
       {5.0, 5.0},
       {16.0, 16.0, 16.0},
       {},
       kCpu,
       Want::kStop,
       kMemStopReason,
       StopFlags{.cpuAlreadyStoped = true, .memAlreadyStoped = true}},
      {"a cpu stop ends the cycle before heartbeat",
       {11.0, 11.0, 11.0},
       {},
       Repeat(false, 12),
       kClear,
       Want::kStop,
       kCpuStopReason,
       kCpu},
      {"twelve failed heartbeats", {}, {}, Repeat(false, 12), kClear, Want::kStop, kHbStopReason, kHb},
      {"eleven failed heartbeats after three successes",
       {},
       {},
       Concat(Repeat(false, 11), Repeat(true, 3)),
       kClear,
       Want::kNone,
       "",
       kClear},
      {"the heartbeat walk ends after 26 entries",
       {},
       {},
       Concat(alternating, Repeat(false, 12)),
       kClear,
       Want::kNone,
       "",
       kClear},
      {"after a heartbeat stop, three successes start",
       {},
       {},
       Concat(Repeat(true, 3), Repeat(false, 12)),
       kHb,
       Want::kStart,
       "",
       kClear},
      {"a cpu start survives later checks that find nothing",
       {5.0, 5.0},
       {1.0, 1.0},
       Repeat(true, 3),
       kCpu,
       Want::kStart,
       "",
       kClear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Histories h(c.cpu, c.mem, c.hb);
    StopFlags flags = c.before;
    DefaultChecker checker(h.cpu, h.mem, h.hb, flags);
    const MonitorAction action = checker.check();
    EXPECT_EQ(action.needStop, c.want == Want::kStop);
    EXPECT_EQ(action.needStart, c.want == Want::kStart);
    EXPECT_EQ(action.reason, c.reason);
    EXPECT_TRUE(flags == c.after) << flags.cpuAlreadyStoped << flags.memAlreadyStoped
                                  << flags.hbAlreadyStoped;
  }
}

TEST(DefaultCheckerTest, RepeatedCyclesStopOnceThenStartOnceWhenTheCpuComesBack) {
  CpuHistory cpu(36);
  MemHistory mem(36);
  HbHistory hb(36);
  StopFlags flags;
  DefaultChecker checker(cpu, mem, hb, flags);
  int stops = 0, starts = 0;
  auto cycle = [&](double ratio) {
    cpu.Put(CpuSnapshot{0, ratio});
    const MonitorAction a = checker.check();
    stops += a.needStop;
    starts += a.needStart;
  };
  for (int i = 0; i < 10; ++i) cycle(50.0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 0);
  for (int i = 0; i < 10; ++i) cycle(1.0);
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(starts, 1);
  EXPECT_TRUE(flags == kClear);
}

TEST(DefaultCheckerTest, LogsTheEntriesItWalkedNewestFirst) {
  LogCapture logs;
  Histories h({12.0, 11.0, 10.5, 1.0}, {}, {});
  StopFlags flags;
  DefaultChecker(h.cpu, h.mem, h.hb, flags).check();
  EXPECT_EQ(logs.Count("walker list"), 1u);
  EXPECT_TRUE(logs.Has("stop because of cpu, walker list is : {1000 12}|{999 11}|{998 10.5}|"));

  Histories start({}, {}, {true, true, true, false});
  StopFlags hb_stopped = kHb;
  DefaultChecker(start.cpu, start.mem, start.hb, hb_stopped).check();
  EXPECT_TRUE(
      logs.Has("can start because of heartbeat, walker list is : {1000 true}|{999 true}|{998 true}|"));
}

}  // namespace
}  // namespace ozmo::monitor
