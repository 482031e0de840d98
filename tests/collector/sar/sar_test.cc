#include "collector/sar/sar.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "sar_testutil.h"
#include "support/eventually.h"

namespace ozmo::collector::sar {
namespace {

using testsupport::Eventually;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testsupport::LogCapture;
using testsupport::Tree;

constexpr char kMem[] =
    "mem:free=2048000000,used=4096000000,buff=512000000,cach=1536000000,total=8192000000,util=50.00|";
constexpr char kLoad[] = "load:load1=0.00,load5=0.01,load15=0.05,runq=1,plit=312|";
constexpr char kPartition[] =
    "partition@/:bfree=1024000,bused=3072000,btotl=4096000,util=75.00,ifree=40,itotl=100,iutil=60.00"
    "$partition@/data:bfree=1024000,bused=1024000,btotl=2048000,util=50.00,ifree=0,itotl=0|";
constexpr char kCpu[] = "cpu:user=30.00,sys=10.00,wait=5.00,hirq=2.00,sirq=3.00,util=55.00|";
constexpr char kTraffic[] =
    "traffic:bytin=1100.00,bytout=300.00,pktin=11.00,pktout=3.00,pkterr=0.10,pktdrp=0.20|";
constexpr char kIdleDisk[] =
    "rrqms=0.00,wrqms=0.00,rs=0.00,ws=0.00,rMBs=0.00,wMBs=0.00,avgrq-sz=0.00,avgqu-sz=0.00,await=0.00,"
    "r_await=0.00,w_await=0.00,util=0.00$";
constexpr char kSda[] =
    "io@sda:rrqms=0.50,wrqms=2.00,rs=5.00,ws=5.00,rMBs=0.10,wMBs=0.10,avgrq-sz=40.96,avgqu-sz=2.00,"
    "await=4.00,r_await=2.00,w_await=6.00,util=10.00$";

CollectorOptions optionsFor(const Tree& tree, std::string data_dir = "") {
  return CollectorOptions{.proc_root = tree.proc(),
                          .mtab_path = tree.mtab(),
                          .output_dir = std::move(data_dir),
                          .statfs = testsupport::fakeStatfs};
}

// The line without its time stamp, after checking that it starts with one.
std::string sections(const std::string& line) {
  EXPECT_THAT(line, MatchesRegex("[0-9]+\\|.*")) << line;
  return line.substr(line.find('|') + 1);
}

std::vector<std::string> readLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

// The first line has empty sections for the modules that need two samples; the second carries all six,
// rates over the first interval. Sections keep the module order; dm-0's counters were reset, so its
// interval counts as idle, and sdc, new in the second sample, is not reported yet.
TEST(SarCollector, FirstLineHasEmptyRateSectionsSecondHasAll) {
  Tree tree;
  Collector collector(nullptr, optionsFor(tree));
  EXPECT_EQ(sections(collector.buildLine()), std::string("|") + kMem + kLoad + "|" + kPartition + "|");
  tree.Overlay("second");
  EXPECT_EQ(sections(collector.buildLine()), std::string(kCpu) + kMem + kLoad + kTraffic + kPartition +
                                                 "io@dm-0:" + kIdleDisk + kSda + "io@sdb:" + kIdleDisk + "|");
}

// A bad source drops its section, with the module's warning and the collector's, and the rest of the line
// stays. Each case breaks one file of the second sample.
TEST(SarCollector, BadSourcesDropTheirSectionOnly) {
  struct Case {
    std::string file;  // below the tree; empty content with `remove` deletes it
    std::string content;
    bool remove;
    std::string section;
    std::vector<std::string> warnings;
  };
  const std::string collect_cpu = "module[cpu] collect error:";
  const Case cases[] = {
      {"proc/stat", "", false, "cpu:", {"read stat wrong : ", "no cpu line", collect_cpu}},
      {"proc/stat", "cpu  1300 300 600\n", false, "cpu:", {"malformed cpu line", collect_cpu}},
      {"proc/stat", "cpu  a b c d e f g h\n", false, "cpu:", {"malformed cpu line", collect_cpu}},
      {"proc/stat", "", true, "cpu:", {"read stat wrong : open ", collect_cpu}},
      {"proc/meminfo", "", false, "mem:", {"read meminfo wrong : ", "no MemTotal line"}},
      {"proc/meminfo",
       "MemTotal: 8000000 kB\nMemFree: 2000000 kB\nBuffers: 5",
       false,
       "mem:",
       {"no Cached line", "module[mem] collect error:"}},
      {"proc/meminfo",
       "MemTotal: x kB\nMemFree: 1 kB\nBuffers: 1 kB\nCached: 1 kB\n",
       false,
       "mem:",
       {"malformed MemTotal line"}},
      {"proc/loadavg", "", false, "load:", {"read loadavg wrong : ", "module[load] collect error:"}},
      {"proc/loadavg", "0.00 0.01", false, "load:", {"fewer than 4 fields"}},
      {"proc/loadavg", "nan 0.01 0.05 1/312 1\n", false, "load:", {"malformed load averages"}},
      {"proc/loadavg", "0.00 0.01 0.05 1312 1\n", false, "load:", {"malformed scheduling entities"}},
      {"proc/net/dev", "", false, "traffic:", {"module[traffic] get sar info error:net/dev : no data"}},
      {"proc/net/dev",
       "garbage\nmore garbage\n",
       false,
       "traffic:",
       {"module[traffic] get sar info error:net/dev : no data"}},
      {"proc/net/dev",
       "    lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n",
       false,
       "traffic:",
       {"module[traffic] get sar info error:net/dev : no data"}},
      {"proc/net/dev",
       "  eth0: 11000 110 2 3\n",
       false,
       "traffic:",
       {"read net/dev wrong : ", "module[traffic] collect error:"}},
      {"etc/mtab", "", false, "partition@", {"module[partition] get sar info error:partition : no data"}},
      {"etc/mtab",
       "garbage\n/dev/x\n",
       false,
       "partition@",
       {"module[partition] get sar info error:partition : no data"}},
      // A mount whose statfs fails is left out; with no other mount there is no data.
      {"etc/mtab",
       "/dev/sdc1 /gone ext4 rw 0 0\n",
       false,
       "partition@",
       {"module[partition] get sar info error:partition : no data"}},
      {"etc/mtab", "", true, "partition@", {"module[partition] collect error:open "}},
      {"proc/diskstats", "", false, "io@", {"read diskstats wrong : ", "no device lines"}},
      {"proc/diskstats",
       "   8       0 sda 150 15 4048\n",
       false,
       "io@",
       {"malformed line of device sda", "module[io] collect error:"}},
      {"proc/diskstats", "\x01\x02garbage\n", false, "io@", {"read diskstats wrong : "}},
      {"proc/uptime", "", false, "io@", {"read uptime wrong : ", "module[io] collect error:"}},
      {"proc/uptime", "-5 1\n", false, "io@", {"read uptime wrong : "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " <" + c.content + ">");
    Tree tree;
    // A missing file is missing throughout: kernel sources stay open between cycles once opened.
    if (c.remove) tree.Remove(c.file);
    Collector collector(nullptr, optionsFor(tree));
    (void)collector.buildLine();
    tree.Overlay("second");
    if (c.remove) {
      tree.Remove(c.file);
    } else {
      tree.Put(c.file, c.content);
    }
    LogCapture cap;
    std::string line = collector.buildLine();
    EXPECT_THAT(line, Not(HasSubstr(c.section)));
    EXPECT_EQ(line.back(), '|');
    for (const char* other : {"mem:", "load:", "traffic:", "partition@", "io@", "cpu:"}) {
      if (other != c.section) {
        EXPECT_THAT(line, HasSubstr(other));
      }
    }
    for (const auto& w : c.warnings) EXPECT_TRUE(cap.Has(w)) << w << "\n" << cap.Text();
  }
}

class FakeRegistrar : public common::LogRegistrar {
 public:
  tools::Result<void> Register(int file_type, const std::string& file_name, const std::string& server_name,
                               const std::string& handler_name, const std::string& did) override {
    std::lock_guard lock(mu);
    calls.push_back(fmt::format("{} {} {} {}", file_type, file_name, server_name, handler_name));
    return {};
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

TEST(SarCollector, ReportAppendsToDefaultSarAndRegistersIt) {
  Tree tree;
  testsupport::TempDir data;
  FakeRegistrar registrar;
  Collector collector(&registrar, optionsFor(tree, data.path()));
  collector.Report();
  collector.Report();
  auto lines = readLines(data.Join("default-sar"));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(sections(lines[0]), std::string("|") + kMem + kLoad + "|" + kPartition + "|");
  EXPECT_EQ(registrar.calls.size(), 2u);
  EXPECT_EQ(registrar.calls[0], "0 " + data.Join("default-sar") + " ozmo sarLog");
}

// Stopping and starting again is the periodic skeleton's (tests/service/periodic_test.cc); the texts are
// the collector's own.
TEST(SarCollector, StopLogsItsTexts) {
  Tree tree;
  testsupport::TempDir data;
  auto options = optionsFor(tree, data.path());
  options.period = 20ms;
  LogCapture cap;
  Collector collector(nullptr, options);
  ASSERT_TRUE(collector.Start());
  ASSERT_TRUE(Eventually([&] { return !readLines(data.Join("default-sar")).empty(); }));
  ASSERT_TRUE(collector.Stop());
  EXPECT_TRUE(collector.IsStopped());
  EXPECT_TRUE(cap.Has("os sar stop"));
  EXPECT_TRUE(cap.Has("os sar done, stop"));
}

// A data directory that cannot be written loses each cycle's line with a warning; the task goes on.
TEST(SarCollector, UnwritableDirectoryWarnsEveryCycleAndRunsOn) {
  Tree tree;
  testsupport::TempDir data;
  auto options = optionsFor(tree, data.Join("missing"));
  options.period = 10ms;
  LogCapture cap;
  Collector collector(nullptr, options);
  ASSERT_TRUE(collector.Start());
  auto warnings = [&] {
    std::string text = cap.Text();
    size_t n = 0;
    for (size_t at = text.find("create file wrong:"); at != std::string::npos;
         at = text.find("create file wrong:", at + 1)) {
      ++n;
    }
    return n;
  };
  EXPECT_TRUE(Eventually([&] { return warnings() >= 3; }));
  EXPECT_FALSE(collector.IsStopped());
  ASSERT_TRUE(collector.Stop());
}

}  // namespace
}  // namespace ozmo::collector::sar
