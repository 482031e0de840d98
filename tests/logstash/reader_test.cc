#include "logstash/reader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace ozmo::logstash {
namespace {

struct Read {
  std::vector<std::string> lines;
  // Stays 0 when no line came back, whatever offset the reading began at.
  int64_t end = 0;  // The reader's offset after the last line.
};

Read readAll(const std::string& path, int64_t offset, int64_t size) {
  FileInfo info;
  info.size = size;
  auto reader = NewFileReader(path, info, offset);
  EXPECT_TRUE(reader.has_value()) << reader.ErrorText();
  Read out;
  for (auto line = (*reader)->readLine(); line; line = (*reader)->readLine()) {
    out.lines.push_back(*line);
    // Taken only after a returned line, so an unfinished tail does not count: "a\nbb" gives 2, not
    // 4.
    out.end = (*reader)->offset();
  }
  return out;
}

TEST(LogFileReaderTest, Lines) {
  // Longer than three blocks, so the line has to be joined from several reads.
  const std::string long_line(3 * kReadBlockSize + 17, 'x');
  struct Case {
    const char* name;
    std::string content;
    int64_t offset;
    int64_t size;  // -1: the content's size.
    std::vector<std::string> lines;
    int64_t end;
  } cases[] = {
      {"plain", "a\nbb\n", 0, -1, {"a", "bb"}, 5},
      {"unfinished last line is not returned", "a\nbb", 0, -1, {"a"}, 2},
      {"CR LF and a CR inside a line are dropped", "a\r\nb\rc\r\n", 0, -1, {"a", "bc"}, 8},
      {"empty lines come back empty", "\n\r\nz\n", 0, -1, {"", "", "z"}, 5},
      {"from an offset", "a\nbb\n", 2, -1, {"bb"}, 5},
      {"line begun below the size is finished from the block", "a\nbb\ncc\n", 0, 3, {"a", "bb"}, 5},
      {"no line starts at the size", "a\nbb\n", 0, 2, {"a"}, 2},
      {"file shorter than its status", "a\n", 0, 100, {"a"}, 2},
      {"offset past the end", "a\n", 10, 2, {}, 0},
      {"line over several blocks",
       long_line + "\nq\n",
       0,
       -1,
       {long_line, "q"},
       static_cast<int64_t>(long_line.size()) + 3},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    auto path = dir.Write("f", c.content);
    // With size 3, "a\nbb\ncc\n" gives "bb", which starts at 2, but not "cc", which starts at 5.
    auto got = readAll(path, c.offset, c.size < 0 ? static_cast<int64_t>(c.content.size()) : c.size);
    EXPECT_EQ(got.lines, c.lines) << c.name;
    EXPECT_EQ(got.end, c.end) << c.name;
  }
}

// A line begun below the size whose line feed lies beyond the block in hand is left for the next pass.
TEST(LogFileReaderTest, LineCutAtTheSizeAcrossABlockIsNotReturned) {
  testsupport::TempDir dir;
  // With its line feed this fills all but one byte of the first block. That byte is the first 'b',
  // so the second line starts just below the size and its line feed falls in the next block.
  std::string first(kReadBlockSize - 2, 'a');
  auto path = dir.Write("f", first + "\nbbbb\n");
  auto got = readAll(path, 0, static_cast<int64_t>(kReadBlockSize));
  EXPECT_EQ(got.lines, std::vector<std::string>{first});
}

TEST(LogFileReaderTest, OpenAndReadErrors) {
  testsupport::TempDir dir;
  FileInfo info;
  info.size = 10;
  auto missing = NewFileReader(dir.Join("missing"), info, 0);
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Contains("open ")) << missing.ErrorText();

  // Only a regular file is read: not a directory, nor a file through a link.
  auto file = dir.Write("file", "secret\n");
  ASSERT_EQ(::symlink(file.c_str(), dir.Join("link").c_str()), 0);
  for (const std::string& path : {dir.path(), dir.Join("link")}) {
    auto reader = NewFileReader(path, info, 0);
    EXPECT_FALSE(reader.has_value()) << path;
  }
}

}  // namespace
}  // namespace ozmo::logstash
