#include "collector/sar/partition.h"

#include <gtest/gtest.h>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

tools::Result<std::string> render(const std::string& mtab, StatfsFunc statfs) {
  testsupport::Tree tree;
  tree.Put("etc/mtab", mtab);
  partitionModule partition(tree.mtab(), std::move(statfs));
  if (auto c = partition.collect(); !c) return tools::Fail(c.error());
  return partition.sar();
}

TEST(PartitionModule, Entries) {
  auto fixed = [](FsStats st) { return [st](const std::string&) -> tools::Result<FsStats> { return st; }; };
  struct Case {
    std::string mtab;
    FsStats stats;
    std::string want;
  };
  const Case cases[] = {
      {"/dev/sda1 /x ext4 rw 0 0\n",
       {.bSize = 4096, .blocks = 1000, .bFree = 250, .files = 100, .filesFree = 40},
       "partition@/x:bfree=1024000,bused=3072000,btotl=4096000,util=75.00,ifree=40,itotl=100,iutil=60.00"},
      // No inodes: the entry ends at itotl, and "$" still separates it from the next one.
      {"/dev/sda1 /a ext4 rw 0 0\n/dev/sdb1 /b ext4 rw 0 0\n",
       {.bSize = 1024, .blocks = 4, .bFree = 1},
       "partition@/a:bfree=1024,bused=3072,btotl=4096,util=75.00,ifree=0,itotl=0"
       "$partition@/b:bfree=1024,bused=3072,btotl=4096,util=75.00,ifree=0,itotl=0"},
      // No blocks: the entry ends at btotl. Mount points are kept as written.
      {"/dev/sda1 /with\\040blank ext4 rw 0 0\n",
       {.bSize = 4096},
       "partition@/with\\040blank:bfree=0,bused=0,btotl=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.mtab, fixed(c.stats)).value(), c.want) << c.mtab;
}

TEST(PartitionModule, AnyStatfsFailureDropsTheWholeSection) {
  auto result = render("/dev/sda1 / ext4 rw 0 0\n/dev/sdc1 /gone ext4 rw 0 0\n", testsupport::fakeStatfs);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "statfs /gone: No such file or directory");
}

TEST(PartitionModule, RealStatfsOfTheRoot) {
  auto st = systemStatfs("/");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GT(st->bSize, 0);
  EXPECT_FALSE(systemStatfs("/no/such/mount/point"));
}

}  // namespace
}  // namespace ozmo::collector::sar
