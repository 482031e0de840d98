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

// With a record length the read that would return 0 is spared, but a read cut short before a record that
// did not fit its page must not pass for the end. The kernel's symbol table is such a table, of short
// records and many pages, and the same from read to read.
TEST(KeptFile, ARecordLengthEndsAShortReadOnlyWhereARecordWouldHaveFit) {
  constexpr char kPath[] = "/proc/kallsyms";
  constexpr size_t kHead = 64 * 1024;
  KeptFile plain(kPath);
  KeptFile spared(kPath, nullptr, /*max_record=*/1024);
  auto want = plain.Read(kHead, /*head=*/true);
  if (!want || want->size() < kHead) GTEST_SKIP() << kPath << " is missing or too small";
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto got = spared.Read(kHead, /*head=*/true);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, *want) << "cycle " << cycle;
  }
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

  // A regular file of several reads, with a record length: its first short read is its end.
  std::string lines;
  for (int i = 0; lines.size() < 10000; ++i) lines += std::to_string(i) + " 0 0 0\n";
  dir.Write("long", lines);
  KeptFile spared(dir.Join("long"), nullptr, /*max_record=*/1024);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(spared.Read().value(), lines);
}

}  // namespace
}  // namespace ozmo::tools::fs
