// Keeps the flag list of README.md equal to the usage text of the agent's flags. To regenerate the list
// after changing a flag, run this test with OZMO_UPDATE_README=1 in the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "config/config.h"
#include "tools/flags.h"

namespace ozmo::config {
namespace {

using tools::FlagSet;

constexpr char kReadme[] = OZMO_SOURCE_DIR "/README.md";
constexpr char kBegin[] = "<!-- flags:begin -->\n";
constexpr char kEnd[] = "<!-- flags:end -->\n";
constexpr char kFenceOpen[] = "```text\n";
constexpr char kFenceClose[] = "```\n";

std::string RealUsage() {
  Config c;
  FlagSet flags(kProgramName);
  RegisterFlags(flags, c);
  return flags.Usage();
}

// The offset of `marker` where it makes up a whole line of `text`, searching from `from`.
size_t FindLine(const std::string& text, const std::string& marker, size_t from) {
  for (size_t at = text.find(marker, from); at != std::string::npos; at = text.find(marker, at + 1)) {
    if (at == 0 || text[at - 1] == '\n') return at;
  }
  return std::string::npos;
}

TEST(ReadmeTest, FlagSectionMatchesTheUsageText) {
  std::ifstream in(kReadme, std::ios::binary);
  ASSERT_TRUE(in) << "cannot open " << kReadme;
  std::stringstream buffer;
  buffer << in.rdbuf();
  const std::string readme = buffer.str();

  size_t begin = FindLine(readme, kBegin, 0);
  ASSERT_NE(begin, std::string::npos) << "no line " << kBegin << "in " << kReadme;
  begin += sizeof(kBegin) - 1;
  size_t end = FindLine(readme, kEnd, begin);
  ASSERT_NE(end, std::string::npos) << "no line " << kEnd << "after the begin marker";
  const std::string usage = RealUsage();

  if (std::getenv("OZMO_UPDATE_README") != nullptr) {
    std::string updated = readme.substr(0, begin) + kFenceOpen + usage + kFenceClose + readme.substr(end);
    std::ofstream out(kReadme, std::ios::binary | std::ios::trunc);
    out << updated;
    ASSERT_TRUE(out.good()) << "cannot write " << kReadme;
    return;
  }

  const std::string region = readme.substr(begin, end - begin);
  size_t open = FindLine(region, kFenceOpen, 0);
  ASSERT_NE(open, std::string::npos) << "no ```text block between the markers";
  open += sizeof(kFenceOpen) - 1;
  size_t close = FindLine(region, kFenceClose, open);
  ASSERT_NE(close, std::string::npos) << "the ```text block is not closed";
  EXPECT_EQ(region.substr(open, close - open), usage)
      << "README.md's flag list is stale; rerun with OZMO_UPDATE_README=1 to regenerate it";
}

}  // namespace
}  // namespace ozmo::config
