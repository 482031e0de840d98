#include "collector/sar/module.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

namespace ozmo::collector::sar {
namespace {

// Kernel tables made of many records (interfaces, disks, mounts) hand out about one page per read, however
// much room the read offers: a short read is not the end of the file. The process's own memory map, with
// its per-mapping details, is such a table, and larger than a page.
TEST(SourceFile, ReadsAKernelTableOfSeveralPagesWhole) {
  constexpr char kPath[] = "/proc/self/smaps";
  std::ifstream in(kPath);
  const std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (whole.size() < 4 * 4096) GTEST_SKIP() << kPath << " is too small to span several reads";

  sourceFile file(kPath);
  for (int cycle = 0; cycle < 2; ++cycle) {
    auto content = file.read();
    ASSERT_TRUE(content) << content.error().text();
    // The map may change a little between the reads, never by half.
    EXPECT_GT(content->size(), whole.size() / 2) << "cycle " << cycle;
  }
  std::string out;
  ASSERT_TRUE(readFile(kPath, out));
  EXPECT_GT(out.size(), whole.size() / 2);
}

}  // namespace
}  // namespace ozmo::collector::sar
