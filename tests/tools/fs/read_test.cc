#include "tools/fs/read.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "support/temp_dir.h"

namespace ozmo::tools::fs {
namespace {

// Kernel tables made of many records (interfaces, disks, mounts) hand out about one page per read, however
// much room the read offers: a short read is not the end of the file. The process's own memory map, with
// its per-mapping details, is such a table, and larger than a page.
TEST(KeptFile, ReadsAKernelTableOfSeveralPagesWhole) {
  constexpr char kPath[] = "/proc/self/smaps";
  std::ifstream in(kPath);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (whole.size() < 4 * 4096) GTEST_SKIP() << kPath << " is too small to span several reads";

  KeptFile file(kPath);
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto content = file.Read();
    ASSERT_TRUE(content) << content.error().text();
    // The map may change a little between the reads, never by half.
    EXPECT_GT(content->size(), whole.size() / 2) << "cycle " << cycle;
  }
  std::string out;
  ASSERT_TRUE(ReadWhole(Default(), kPath, out));
  EXPECT_GT(out.size(), whole.size() / 2);
}

TEST(KeptFile, RereadsFromTheStartKeepsTheLimitAndReopensAfterAFailure) {
  testsupport::TempDir dir;
  KeptFile file(dir.Join("table"));
  auto missing = file.Read();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text().rfind("open " + dir.Join("table") + ": ", 0), 0u)
      << missing.error().text();

  dir.Write("table", "0123456789");
  for (int i = 0; i < 2; ++i) {
    auto content = file.Read();
    ASSERT_TRUE(content) << content.error().text();
    EXPECT_EQ(*content, "0123456789");
  }
  EXPECT_EQ(file.Read(4, /*head=*/true).value(), "0123");
  auto over = file.Read(4);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "read " + dir.Join("table") + ": more than 4 bytes");

  std::string out = "stale";
  EXPECT_TRUE(ReadWhole(Default(), dir.Join("table"), out, 10));
  EXPECT_EQ(out, "0123456789");
  auto whole = ReadWhole(Default(), dir.Join("table"), out, 9);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().text(), "read " + dir.Join("table") + ": more than 9 bytes");
}

}  // namespace
}  // namespace ozmo::tools::fs
