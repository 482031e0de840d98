#include "tools/atomic_write.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/files.h"
#include "support/temp_dir.h"

namespace ozmo::tools {
namespace {

using testsupport::readFile;

// The new content replaces the old whole, through a new temporary file: a leftover under its name goes
// first, and a link planted there is never written through.
TEST(WriteFileAtomically, ReplacesTheFileThroughANewTemporary) {
  testsupport::TempDir dir;
  const std::string path = dir.Write("index", "old\n");
  const std::string temp = path + ".tmp";
  const std::string victim = dir.Write("victim", "precious\n");
  struct Case {
    std::string name;
    std::function<void()> before;
  };
  const Case cases[] = {
      {"nothing there", [] {}},
      {"a leftover", [&] { dir.Write("index.tmp", "half of a crashed wri"); }},
      {"a planted link", [&] { std::filesystem::create_symlink(victim, temp); }},
  };
  for (const Case& c : cases) {
    c.before();
    const std::string content = "new content after " + c.name + "\n";
    ASSERT_TRUE(WriteFileAtomically(path, temp, 0644, content)) << c.name;
    EXPECT_EQ(readFile(path), content) << c.name;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(temp))) << c.name;
    EXPECT_EQ(readFile(victim), "precious\n") << c.name;
  }
}

// A failed step leaves the old file as it was and no temporary, and says which step failed.
TEST(WriteFileAtomically, AFailureLeavesTheOldFileAndNoTemporary) {
  testsupport::TempDir dir;
  const std::string file = dir.Write("index", "old\n");
  auto failed = WriteFileAtomically(file, file + ".tmp", 0644, [](int fd) -> Result<void> {
    (void)!::write(fd, "part", 4);
    return Fail("no more body");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "no more body");
  EXPECT_EQ(readFile(file), "old\n");
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // A non-empty directory cannot be replaced by a file.
  const std::string busy = dir.Join("busy");
  std::filesystem::create_directory(busy);
  dir.Write("busy/keep", "");
  auto refused = WriteFileAtomically(busy, busy + ".tmp", 0644, "whole\n");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Contains("rename " + busy + ".tmp: ")) << refused.error().text();
  EXPECT_TRUE(std::filesystem::exists(busy + "/keep"));
  EXPECT_FALSE(std::filesystem::exists(busy + ".tmp"));

  auto unopened = WriteFileAtomically(dir.Join("missing/index"), dir.Join("missing/index.tmp"), 0644, "x");
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().Contains("open " + dir.Join("missing/index.tmp") + ": "))
      << unopened.error().text();
}

}  // namespace
}  // namespace ozmo::tools
