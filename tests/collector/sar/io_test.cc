#include "collector/sar/io.h"

#include <gtest/gtest.h>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

// Two disk samples with the same uptime cannot give rates: a warning and an empty section, and the samples
// are kept, so the next one is measured against the first.
TEST(IoModule, EqualUptimesGiveAnEmptySection) {
  testsupport::Tree tree;
  testsupport::LogCapture cap;
  IoModule io(tree.proc());
  ASSERT_TRUE(io.collect());
  EXPECT_EQ(io.sar().value(), "");
  ASSERT_TRUE(io.collect());
  EXPECT_EQ(io.sar().value(), "");
  EXPECT_TRUE(cap.Has("something unbelievable happens"));
  tree.Overlay("second");
  ASSERT_TRUE(io.collect());
  EXPECT_NE(io.sar().value().find("io@sda:rrqms=0.50,"), std::string::npos);
}

TEST(IoModule, SeparatorsInADeviceNameAreWrittenAsQuestionMarks) {
  testsupport::Tree tree;
  IoModule io(tree.proc());
  tree.Put("proc/diskstats", "8 0 a|b$c 1 2 3 4 5 6 7 8 9 10 11\n");
  ASSERT_TRUE(io.collect());
  EXPECT_EQ(io.sar().value(), "");
  tree.Overlay("second");
  tree.Put("proc/diskstats", "8 0 a|b$c 2 2 3 4 5 6 7 8 9 10 11\n");
  ASSERT_TRUE(io.collect());
  EXPECT_EQ(io.sar().value().rfind("io@a?b?c:rrqms=", 0), 0u);
}

// On this process's own /proc the boot clock stands in for the uptime file: it must give what the file's
// text gives, hundredths cut, not rounded, and no other clock.
TEST(IoModule, BootClockReadsAsTheUptimeFile) {
  auto file = [] {
    std::string text;
    EXPECT_TRUE(tools::fs::ReadWhole(tools::fs::Default(), "/proc/uptime", text));
    return parseUptime(text).value();
  };
  for (int i = 0; i < 50; ++i) {
    const double before = file();
    const double clock = bootUptime();
    const double after = file();
    ASSERT_LE(before, clock);
    ASSERT_LE(clock, after);
  }
}

TEST(IoModule, ParsesOldAndNewLineLengths) {
  DiskTable table;
  ASSERT_TRUE(
      parseDiskstats("8 0 sda 1 2 3 4 5 6 7 8 9 10 11\n"
                     "8 1 sda1 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 18 19 20\n",
                     table));
  ASSERT_EQ(table.size(), 2u);
  EXPECT_EQ(table["sda"].IOTicks, 10u);
  EXPECT_EQ(table["sda1"].TimeInQueue, 11u);
  EXPECT_EQ(parseUptime("12345.67 54321.00\n").value(), 12345.67);
}

}  // namespace
}  // namespace ozmo::collector::sar
