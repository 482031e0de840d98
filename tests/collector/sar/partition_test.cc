#include "collector/sar/partition.h"

#include <gtest/gtest.h>
#include <sys/mount.h>

#include <filesystem>
#include <vector>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

tools::Result<std::string> render(const std::string& mtab, StatfsFunc statfs) {
  testsupport::Tree tree;
  tree.Put("etc/mtab", mtab);
  PartitionModule partition(tree.mtab(), std::move(statfs));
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
      // Separators of the sar line inside a mount point are written as "?".
      {"/dev/sda1 /m|n$o,p:q=r ext4 rw 0 0\n",
       {.bSize = 4096},
       "partition@/m?n?o?p?q?r:bfree=0,bused=0,btotl=0"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(c.mtab, fixed(c.stats)).value(), c.want) << c.mtab;
}

TEST(PartitionModule, AFailedStatfsLeavesOnlyThatMountOut) {
  testsupport::LogCapture logs(tools::log::Level::kDebug);
  auto result = render("/dev/sdc1 /gone ext4 rw 0 0\n/dev/sda1 / ext4 rw 0 0\n", testsupport::fakeStatfs);
  ASSERT_TRUE(result) << result.error().text();
  EXPECT_EQ(
      result.value(),
      "partition@/:bfree=1024000,bused=3072000,btotl=4096000,util=75.00,ifree=40,itotl=100,iutil=60.00");
  EXPECT_FALSE(logs.Matching("/gone left out").empty()) << logs.Text();
  // Only failing mounts: no data, as with no qualifying mount.
  EXPECT_FALSE(render("/dev/sdc1 /gone ext4 rw 0 0\n", testsupport::fakeStatfs));
}

// A mount point with a blank is written "\040" in the table: statfs must get the real path.
TEST(PartitionModule, EscapedMountPointsAreDecodedForStatfs) {
  std::vector<std::string> asked;
  auto statfs = [&](const std::string& p) -> tools::Result<FsStats> {
    asked.push_back(p);
    return FsStats{.bSize = 4096};
  };
  auto result = render("/dev/sda1 /a\\040b\\011c\\012d\\134e\\\\f\\041g ext4 rw 0 0\n", statfs);
  ASSERT_TRUE(result);
  EXPECT_EQ(asked, std::vector<std::string>{"/a b\tc\nd\\e\\f\\041g"});
  EXPECT_EQ(result.value(), "partition@/a\\040b\\011c\\012d\\134e\\\\f\\041g:bfree=0,bused=0,btotl=0");
}

// On the real system: a mount on a directory with a blank is listed under its escaped name.
TEST(PartitionModule, RealMountWithBlankIsListed) {
  testsupport::TempDir dir;
  const std::string point = dir.Join("my disk");
  std::filesystem::create_directory(point);
  // A device-like source makes the mount count as a partition.
  if (::mount("/ozmo-test", point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mount not permitted";
  PartitionModule partition("/proc/self/mounts");
  auto c = partition.collect();
  auto text = partition.sar();
  ::umount2(point.c_str(), MNT_DETACH);
  ASSERT_TRUE(c && text) << (c ? text.error().text() : c.error().text());
  EXPECT_NE(text->find("partition@" + dir.Join("my\\040disk") + ":bfree="), std::string::npos) << *text;
}

// The kernel table is read again only after a change, and every change is seen: a mount appears in the
// next sample and is gone from the one after its unmount.
TEST(PartitionModule, RealMountTableChangesAreSeen) {
  testsupport::TempDir dir;
  const std::string point = dir.Join("disk");
  std::filesystem::create_directory(point);
  PartitionModule partition("/proc/self/mounts");
  auto listed = [&] {
    EXPECT_TRUE(partition.collect());
    auto text = partition.sar();
    return text && text->find("partition@" + point + ":") != std::string::npos;
  };
  EXPECT_FALSE(listed());
  EXPECT_FALSE(listed());  // Unchanged: the table is not read again.
  if (::mount("/ozmo-test", point.c_str(), "tmpfs", 0, "size=64k") != 0)
    GTEST_SKIP() << "mount not permitted";
  const bool mounted = listed();
  ::umount2(point.c_str(), MNT_DETACH);
  EXPECT_TRUE(mounted);
  EXPECT_FALSE(listed());
}

TEST(PartitionModule, RealStatfsOfTheRoot) {
  auto st = systemStatfs("/");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_GT(st->bSize, 0);
  EXPECT_FALSE(systemStatfs("/no/such/mount/point"));
}

}  // namespace
}  // namespace ozmo::collector::sar
