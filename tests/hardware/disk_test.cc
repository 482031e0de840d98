/*
 * Checks disk figures worked out from block counts, from a path that cannot be read and from a
 * real directory, and their JSON form.
 */
#include "hardware/disk.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "support/temp_dir.h"

namespace ozmo::hardware {
namespace {

TEST(DiskTest, Figures) {
  DiskInfo d = DiskFromBlocks(10, 4, 64);
  EXPECT_EQ(d.All, 640u);
  EXPECT_EQ(d.Free, 256u);
  EXPECT_EQ(d.Used, 384u);
  EXPECT_EQ(d.Type, "");
  EXPECT_EQ(EncodeDiskInfo(d), R"({"type":"","all":640,"used":384,"free":256})");

  // A bogus report never wraps around.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // The product does not fit in 64 bits, so All stops at the maximum. Below, 5 free blocks out of
  // 1 give Used 0.
  DiskInfo odd = DiskFromBlocks(max, 2, 4096);
  EXPECT_EQ(odd.All, max);
  EXPECT_EQ(DiskFromBlocks(1, 5, 10).Used, 0u);
}

TEST(DiskTest, UnreadableGivesZeros) {
  EXPECT_EQ(GetDiskInfo("/nonexistent/path"), R"({"type":"","all":0,"used":0,"free":0})");
}

TEST(DiskTest, RealFileSystem) {
  testsupport::TempDir dir;
  DiskInfo d = DiskUsage(dir.path());
  EXPECT_GT(d.All, 0u);
  EXPECT_LE(d.Free, d.All);
  EXPECT_EQ(d.Used + d.Free, d.All);
}

}  // namespace
}  // namespace ozmo::hardware
