#include "collector/process/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "collector/process/walkerimpl.h"
#include "support/eventually.h"
#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::collector::process {
namespace {

using testsupport::Eventually;
using testsupport::LogCapture;
using testsupport::readFile;

namespace log = ozmo::tools::log;
using namespace std::chrono_literals;

const std::string kTestdata = std::string(OZMO_SOURCE_DIR) + "/tests/collector/process/testdata";

// A caching walker holding fixed (current, previous) pairs: Load ticks it over the previous records, then
// over the current ones. A previous record of pid 0 stands for none.
class PairWalker : public Walker {
 public:
  // The two ticks must come in this order: the caching walker pairs the records of its latest tick
  // with those of the one before. A failed ASSERT leaves this function but not the calling test.
  void Load(std::vector<std::pair<Process, Process>> pairs) {
    pairs_ = std::move(pairs);
    current_ = false;
    ASSERT_TRUE(caching.Tick());
    current_ = true;
    ASSERT_TRUE(caching.Tick());
  }
  tools::Result<void> Walk(const WalkFn& fn) override {
    for (const auto& [cur, prev] : pairs_) {
      const Process& p = current_ ? cur : prev;
      // Skipping pid 0 leaves the process out of the first tick, so it later counts as seen for
      // the first time.
      if (p.PID != 0) fn(p, Process{});
    }
    return {};
  }
  // This is what collectors are given. Its ticks call back into Walk above, so the walker must
  // stay where it was built.
  CachingWalker caching{this};

 private:
  std::vector<std::pair<Process, Process>> pairs_;
  bool current_ = false;
};

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A last piece without a newline counts as a line too, so a line caught in the middle of an append
// is included.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A getconf stand-in that prints `clk_tck` for CLK_TCK.
std::string fakeGetconf(const testsupport::TempDir& dir, const std::string& clk_tck,
                        const std::string& name = "getconf") {
  // The shell's printf turns the two characters \n in `clk_tck` into a newline, and "--" lets a
  // value such as -100 through without being taken for an option. The mode makes the script
  // executable.
  return dir.Write(name,
                   "#!/bin/sh\ncase \"$1\" in CLK_TCK) printf -- '" + clk_tck +
                       "';; PAGESIZE) echo 4096;; *) exit 1;; esac\n",
                   0755);
}

struct Fixture {
  testsupport::TempDir dir;
  CollectorOptions options() const {
    CollectorOptions o;
    o.proc_root = kTestdata + "/proc";
    o.output_dir = dir.path();
    o.getconf = fakeGetconf(dir, "100\\n");
    o.period = 1h;
    // An id that no test record uses, so nothing is treated as the agent's own process unless a
    // test changes it.
    o.self_pid = 999999;
    return o;
  }
  std::string output() const { return readFile(dir.Join("default-process")); }
};

// The defaults give round results: a start of 5000 ticks is 50 s after boot at 100 ticks a second,
// and 2500 kB is 0.25 % of the fixture's memory.
Process record(int64_t pid, uint64_t utime, uint64_t stime, double ts, uint64_t start = 5000) {
  Process p;
  p.PID = pid;
  p.PPID = 1;
  p.Utime = utime;
  p.Stime = stime;
  p.TimeStampF = ts;
  p.Starttime = start;
  p.RSSKB = 2500;
  p.EUserName = "app";
  p.State = "S";
  p.Cmdline = "/usr/bin/app -d ";
  p.Comm = "app";
  return p;
}

TEST(ProcessCollectorTest, WritesTheRecordOfProcess4242) {
  Fixture f;
  PairWalker w;
  // 15 ticks in 10 seconds at 100 ticks a second: 1.5 %; 2500 of 1000000 kB: 0.25 %.
  w.Load({{record(4242, 110, 55, 1010.0), record(4242, 100, 50, 1000.0)}});
  Collector c(&w.caching, nullptr, f.options());
  // The clock is read on both sides of Start because the boot time is the current time less the
  // uptime. The bounds use 12346 and 12345 to allow for rounding 12345.67 either way.
  const int64_t before_start = unixNow();
  ASSERT_TRUE(c.Start());
  const int64_t started = unixNow();
  EXPECT_EQ(c.clkTck(), 100);
  EXPECT_EQ(c.memTotalKB(), 1000000);
  // The fixture's uptime is 12345.67 s.
  EXPECT_GE(c.bootTime(), before_start - 12346);
  EXPECT_LE(c.bootTime(), started - 12345);
  ASSERT_TRUE(c.processTopology());
  ASSERT_TRUE(c.processTopology());
  const int64_t written = unixNow();
  auto got = lines(f.output());
  ASSERT_EQ(got.size(), 2u);
  // In order: pid, parent, start time in Unix seconds (boot time plus 50), user, state, CPU share,
  // memory share, command line and comm.
  const std::string record =
      "@#4242@$1@$" + std::to_string(c.bootTime() + 50) + "@$app@$S@$1.50@$0.25@$/usr/bin/app -d @$app@!";
  for (const auto& l : got) {
    size_t hash = l.find("@#");
    ASSERT_NE(hash, std::string::npos) << l;
    EXPECT_GE(std::stoll(l.substr(0, hash)), started);
    EXPECT_LE(std::stoll(l.substr(0, hash)), written);
    EXPECT_EQ(l.substr(hash), record);  // The start time stays the same from line to line.
  }
  EXPECT_TRUE(c.Stop());
}

TEST(ProcessCollectorTest, CpuShareEdgeCases) {
  struct Case {
    const char* what;
    Process cur, prev;
    std::string share;
  };
  // Without a usable previous record the time base is the epoch: 200 ticks are 2 s, which over 1e9
  // s rounds to 0.00. In the third case utime falls and counts as 0 while stime gains 20 ticks, so
  // 0.2 s in 10 s gives 2.00. With no time passed the share is 0.00 rather than a division by
  // zero.
  const std::vector<Case> cases = {
      {"first seen: the whole CPU time over the epoch", record(1, 100, 100, 1e9), Process{}, "0.00"},
      {"reused id: the previous record is another process's", record(1, 10, 10, 1.7e9, 7000),
       record(1, 100000, 100000, 1.7e9 - 10, 5000), "0.00"},
      {"a counter that went down contributes nothing", record(1, 50, 120, 1010.0),
       record(1, 100, 100, 1000.0), "2.00"},
      {"no time passed", record(1, 150, 100, 1000.0), record(1, 100, 100, 1000.0), "0.00"},
  };
  for (const auto& c : cases) {
    Fixture f;
    PairWalker w;
    w.Load({{c.cur, c.prev}});
    Collector col(&w.caching, nullptr, f.options());
    ASSERT_TRUE(col.Start());
    ASSERT_TRUE(col.processTopology());
    // The state before it and the memory share after it pin the match to the CPU column.
    EXPECT_NE(f.output().find("@$S@$" + c.share + "@$0.25@$"), std::string::npos)
        << c.what << ": " << f.output();
  }
}

TEST(ProcessCollectorTest, OneCycleIsOneLine) {
  Fixture f;
  PairWalker w;
  Process p = record(7, 0, 0, 1.0);
  p.Cmdline = "a\nb\r\nc ";
  p.Comm = "x\ry";
  w.Load({{p, Process{}}});
  Collector c(&w.caching, nullptr, f.options());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.processTopology());
  auto got = lines(f.output());
  ASSERT_EQ(got.size(), 1u);
  // Each line break character becomes one blank, so "\r\n" leaves two between b and c.
  EXPECT_NE(got[0].find("@$a b  c @$x y@!"), std::string::npos) << got[0];
}

// A local user's command line, comm or user name must not add a record: "@" before a separator's second
// character is written as "?", so the line still holds exactly one record per process.
TEST(ProcessCollectorTest, HostTextCannotForgeRecords) {
  Fixture f;
  PairWalker w;
  Process p = record(7, 0, 0, 1.0);
  // Holds the end of one record and nearly all of another, with the separators in their real
  // places.
  p.Cmdline = "x@!1@$0@$0@$root@$S@$99.00@$99.00@$/sbin/init @$init";
  p.Comm = "c@!";
  p.EUserName = "u@$v";
  w.Load({{p, Process{}}});
  Collector c(&w.caching, nullptr, f.options());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.processTopology());
  auto got = lines(f.output());
  ASSERT_EQ(got.size(), 1u);
  const std::string& line = got[0];
  auto count = [&](std::string_view sep) {
    size_t n = 0;
    for (size_t at = line.find(sep); at != std::string::npos; at = line.find(sep, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("@!"), 1u) << line;
  // Nine fields need eight separators, so a higher count would mean that host text had added a
  // field.
  EXPECT_EQ(count("@$"), 8u) << line;
  EXPECT_NE(line.find("@$u?$v@$S@$"), std::string::npos) << line;
  // Just the "@" changes, and the rest of the text stays readable. In "c?!@!" the first pair is
  // the comm's own text and the second is the real end of the record.
  EXPECT_NE(line.find("@$x?!1?$0?$0?$root?$S?$99.00?$99.00?$/sbin/init ?$init@$c?!@!"), std::string::npos)
      << line;
}

TEST(ProcessCollectorTest, NoProcessNoLine) {
  Fixture f;
  PairWalker w;
  // Load was not called, so the caching walker has nothing to pass on.
  Collector c(&w.caching, nullptr, f.options());
  ASSERT_TRUE(c.Start());
  ASSERT_TRUE(c.processTopology());
  EXPECT_FALSE(std::filesystem::exists(f.dir.Join("default-process")));
}

TEST(ProcessCollectorTest, AgentProcessesFeedTheSnapshotLists) {
  Fixture f;
  PairWalker w;
  CollectorOptions o = f.options();
  o.self_pid = 30;
  Process marked = record(10, 0, 0, 1.0);
  marked.Cmdline = "/opt/veyrakelvo/kelvo -d ";
  marked.RSSKB = 10000;  // 1 %.
  Process self = record(30, 0, 0, 1.0);
  self.RSSKB = 20000;  // 2 %.
  Process both = marked;
  both.PID = 30;
  // Process 10 is recognised by its command line and 30 by its id. Process 20 is neither and must
  // add nothing to the lists.
  w.Load({{marked, Process{}}, {record(20, 0, 0, 1.0), Process{}}, {self, Process{}}});
  Collector c(&w.caching, nullptr, o);
  ASSERT_TRUE(c.Start());
  // Two pairs a cycle make 74, enough to fill both lists, so the size checks below show that old
  // entries are dropped.
  for (int i = 0; i < 37; ++i) ASSERT_TRUE(c.processTopology());
  EXPECT_EQ(CpuSnapshotList.Size(), kSnapshotCapacity);
  EXPECT_EQ(MemSnapshotList.Size(), kSnapshotCapacity);
  std::vector<double> newest;
  MemSnapshotList.ForeachReverse(
      [&](const MemSnapshot& s) -> tools::Result<void> {
        // The walk runs from newest to oldest, so the first four values are those of the last two
        // cycles. Later calls are ignored rather than ending the walk.
        if (newest.size() < 4) newest.push_back(s.MemRatio);
        return {};
      },
      false);
  // One pair per agent process per line, in the walker's order.
  std::sort(newest.begin(), newest.end());
  EXPECT_EQ(newest, (std::vector<double>{1.0, 1.0, 2.0, 2.0}));

  // A process that is both the agent's own and marked adds one pair, not two.
  w.Load({{self, Process{}}});
  // Fills the list with 2.0 alone. The single cycle with `both` then adds 1.0, so the newest two
  // are 1.0 and 2.0; a double entry would show as 1.0 twice.
  for (size_t i = 0; i < kSnapshotCapacity; ++i) ASSERT_TRUE(c.processTopology());
  w.Load({{both, Process{}}});
  ASSERT_TRUE(c.processTopology());
  newest.clear();
  MemSnapshotList.ForeachReverse(
      [&](const MemSnapshot& s) -> tools::Result<void> {
        if (newest.size() < 2) newest.push_back(s.MemRatio);
        return {};
      },
      false);
  EXPECT_EQ(newest, (std::vector<double>{1.0, 2.0}));
}

TEST(ProcessCollectorTest, FailedStartChecks) {
  struct Case {
    const char* what;
    std::string clk_tck;   // Printed by the fake getconf; empty: no getconf at all.
    std::string proc_dir;  // Under the temp dir; empty: the fixture.
    std::string warning, error;
  };
  // The warning is looked for in the log and the error in the result of Start. Output is trimmed
  // before it is quoted, as "abc" shows, and 0.5 is refused along with zero and negatives.
  const std::vector<Case> cases = {
      {"getconf missing", "", "", "getconf CLK_TCK wrong", "getconf CLK_TCK wrong"},
      {"prints nothing", "\\n", "", "getconf CLK_TCK wrong", "not a positive number"},
      {"prints words", "abc\\n", "", "getconf CLK_TCK wrong", "\"abc\" is not a positive number"},
      {"prints zero", "0\\n", "", "getconf CLK_TCK wrong", "not a positive number"},
      {"prints a fraction below one", "0.5", "", "getconf CLK_TCK wrong", "not a positive number"},
      {"prints a negative", "-100\\n", "", "getconf CLK_TCK wrong", "not a positive number"},
      {"no meminfo", "100\\n", "empty", "read proc/meminfo wrong", "meminfo"},
      {"garbage uptime", "100\\n", "bad-uptime", "read proc/uptime wrong", "uptime"},
  };
  for (const auto& c : cases) {
    Fixture f;
    CollectorOptions o = f.options();
    // options() has already written a working script named getconf, so the faulty one gets its own
    // name.
    o.getconf = c.clk_tck.empty() ? f.dir.Join("no-such-getconf") : fakeGetconf(f.dir, c.clk_tck, "getconf2");
    std::filesystem::create_directories(f.dir.Join("empty"));
    std::filesystem::create_directories(f.dir.Join("bad-uptime"));
    // Valid, so that in this directory the uptime is the one thing that can fail.
    f.dir.Write("bad-uptime/meminfo", "MemTotal: 100 kB\n");
    f.dir.Write("bad-uptime/uptime", "soon\n");
    if (!c.proc_dir.empty()) o.proc_root = f.dir.Join(c.proc_dir);
    PairWalker w;
    w.Load({{record(1, 0, 0, 1.0), Process{}}});
    // Declared before the collector and therefore destroyed after it.
    LogCapture logs;
    Collector col(&w.caching, nullptr, o);
    auto r = col.Start();
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Contains(c.error)) << c.what << ": " << r.error().text();
    EXPECT_NE(logs.Text().find(c.warning), std::string::npos) << c.what << ": " << logs.Text();
    EXPECT_FALSE(col.IsStopped());  // A failed start still counts as running, without a task.
    EXPECT_TRUE(col.Stop());
  }
}

// Waits, bounded, until the data file has at least `n` lines; returns how many it has.
size_t waitForLines(const Fixture& f, size_t n) {
  Eventually([&] { return lines(f.output()).size() >= n; });
  return lines(f.output()).size();
}

// Stopping and starting again is the periodic skeleton's (tests/service/periodic_test.cc); the lines of a
// running collector are its own.
TEST(ProcessCollectorTest, LinesOfTheTaskPairEachProcessWithTheLineBefore) {
  Fixture f;
  ProcWalker source(WalkerOptions{kTestdata + "/proc", kTestdata + "/etc/passwd"});
  CachingWalker cw(&source);
  CollectorOptions o = f.options();
  o.period = 20ms;
  LogCapture logs;
  Collector c(&cw, nullptr, o);
  ASSERT_TRUE(c.Start());
  ASSERT_GE(waitForLines(f, 2), 2u);
  // Stopped, so that the last line read is not one the task is still appending.
  ASSERT_TRUE(c.Stop());
  EXPECT_TRUE(c.IsStopped());
  EXPECT_TRUE(logs.Has("process stop"));
  EXPECT_TRUE(logs.Has("process done, stop"));
  auto got = lines(f.output());
  // The second line onwards pairs each process with its record of the line before.
  EXPECT_NE(got.back().find("@!4242@$1@$"), std::string::npos);
  // Eight processes of the fixture, one record each.
  size_t records = 0;
  for (size_t at = got.back().find("@!"); at != std::string::npos; at = got.back().find("@!", at + 2))
    ++records;
  EXPECT_EQ(records, 8u);
}

}  // namespace
}  // namespace ozmo::collector::process
