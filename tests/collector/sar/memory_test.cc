#include "collector/sar/memory.h"

#include <gtest/gtest.h>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

// Free, buffers and cache above the total (seen in some containers) leave used at 0, not a wrapped number.
TEST(MemModule, UsedNeverBelowZero) {
  testsupport::Tree tree;
  tree.Put("proc/meminfo", "MemTotal: 1000 kB\nMemFree: 600 kB\nBuffers: 100 kB\nCached: 400 kB\n");
  MemModule mem(tree.proc());
  ASSERT_TRUE(mem.collect());
  EXPECT_EQ(mem.sar().value(), "mem:free=614400,used=0,buff=102400,cach=409600,total=1024000,util=0.00");
}

TEST(MemModule, ZeroTotalIsBadInput) {
  EXPECT_EQ(parseMeminfo("MemTotal: 0 kB\nMemFree: 0 kB\nBuffers: 0 kB\nCached: 0 kB\n").error().text(),
            "MemTotal is 0");
}

}  // namespace
}  // namespace ozmo::collector::sar
