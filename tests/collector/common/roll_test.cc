#include "collector/common/roll.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <limits>

#include "support/files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "tools/log.h"

namespace ozmo::collector::common {
namespace {

using testsupport::LogCapture;
using testsupport::readFile;

// Collection cycles ten seconds apart leave the mask at 0 after the second call, so every later call
// looks up the size.
TEST(RollGate, SettlesAtMaskZeroForSlowWrites) {
  RollController ctl;
  struct Step {
    std::int64_t now;
    bool too_soon;
    std::int64_t mask_after;
  };
  const Step steps[] = {{10'000, false, 3}, {20'000, false, 0}, {30'000, false, 0}, {40'000, false, 0}};
  for (const auto& s : steps) {
    EXPECT_EQ(isTooSoon(s.now, ctl), s.too_soon) << s.now;
    EXPECT_EQ(ctl.mask, s.mask_after) << s.now;
  }
  EXPECT_EQ(ctl.invocationCounter, 4);
}

// A burst less than 100 ms apart grows the mask 0, 1, 3, 7, ... and lets through exactly the calls whose
// counter has all mask bits set; a pause of more than 800 ms shifts it back by two bits.
TEST(RollGate, BurstGrowsMaskAndPauseShrinksIt) {
  RollController ctl;
  std::int64_t now = 10'000;
  (void)isTooSoon(now, ctl);
  (void)isTooSoon(now += 10'000, ctl);
  ASSERT_EQ(ctl.mask, 0);

  std::vector<std::int64_t> masks = {ctl.mask};
  for (int i = 0; i < 300; ++i) {
    const std::int64_t count = ctl.invocationCounter;
    const std::int64_t mask = ctl.mask;
    const bool too_soon = isTooSoon(++now, ctl);
    ASSERT_EQ(too_soon, (count & mask) != mask) << "count " << count << " mask " << mask;
    if (ctl.mask != masks.back()) masks.push_back(ctl.mask);
  }
  // Growth stops once checks come more than 100 ms apart (128 calls 1 ms apart).
  EXPECT_EQ(masks, (std::vector<std::int64_t>{0, 1, 3, 7, 15, 31, 63, 127}));

  // The next unmatched call after a pause checks the size and relaxes the gate.
  ASSERT_NE(ctl.invocationCounter & ctl.mask, ctl.mask);
  EXPECT_FALSE(isTooSoon(now + 801, ctl));
  EXPECT_EQ(ctl.mask, 127 >> 2);
}

TEST(RollGate, MaskStopsAt0x1FFFF) {
  RollController ctl;
  ctl.mask = 0;
  for (int i = 0; i < (1 << 19); ++i) (void)isTooSoon(5, ctl);  // all within the same millisecond
  EXPECT_EQ(ctl.mask, 0x1FFFF);
}

class RollFile : public ::testing::Test {
 protected:
  void SetUp() override { path_ = dir_.Join("default-x"); }
  void makeFile(std::int64_t size) { std::filesystem::resize_file(dir_.Write("default-x", ""), size); }

  testsupport::TempDir dir_;
  std::string path_;
};

TEST_F(RollFile, RollsAtTheLimitNotBelow) {
  struct Case {
    std::int64_t size;
    bool rolled;
  };
  for (const Case& c : {Case{1000, true}, Case{999, false}, Case{1500, true}}) {
    std::filesystem::remove(path_ + ".1");
    makeFile(c.size);
    rolloverIfNeeded(path_, path_ + ".1", 1000);
    EXPECT_EQ(std::filesystem::exists(path_), !c.rolled) << c.size;
    EXPECT_EQ(std::filesystem::exists(path_ + ".1"), c.rolled) << c.size;
  }
}

TEST_F(RollFile, SecondRollReplacesTheRolledCopy) {
  dir_.Write("default-x", "first generation");
  rolloverIfNeeded(path_, path_ + ".1", 1);
  dir_.Write("default-x", "second");
  rolloverIfNeeded(path_, path_ + ".1", 1);
  EXPECT_EQ(readFile(path_ + ".1"), "second");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST(RollHardCap, FourTimesTheLimitWithAFloorAndNoOverflow) {
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::pair<std::int64_t, std::int64_t> cases[] = {{1, kMinRollHardCap},
                                                         {6144, kMinRollHardCap},
                                                         {20971520, 4 * 20971520},
                                                         {max / 4 + 1, max},
                                                         {max, max}};
  for (auto [limit, cap] : cases) EXPECT_EQ(RollHardCap(limit), cap) << limit;
}

TEST_F(RollFile, FailuresAreLoggedAndMissingFileIsSilent) {
  LogCapture cap;
  rolloverIfNeeded(path_, path_ + ".1", 1);  // no file yet
  EXPECT_EQ(cap.Text(), "");
  auto missing = getFileSize(path_);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(tools::ErrorKind::kNotFound));
  EXPECT_TRUE(missing.error().Contains("No such file or directory"));

  // Any other failure to look up the size is told.
  const std::string elsewhere = dir_.Write("elsewhere", "data");
  std::filesystem::create_symlink(elsewhere, path_);
  rolloverIfNeeded(path_, path_ + ".1", 1);
  EXPECT_NE(cap.Text().find("get file[" + path_ + "] size wrong, error : open " + path_), std::string::npos)
      << cap.Text();
  std::filesystem::remove(path_);

  dir_.Write("default-x", "data");
  std::filesystem::create_directory(path_ + ".1");
  dir_.Write("default-x.1/keep", "");  // a non-empty directory cannot be replaced by a file
  rolloverIfNeeded(path_, path_ + ".1", 1);
  EXPECT_NE(cap.Text().find("rename wrong : rename " + path_), std::string::npos) << cap.Text();
  EXPECT_TRUE(std::filesystem::exists(path_));
}

TEST(RollBySize, BadArgumentsWarnAndDoNothing) {
  testsupport::TempDir dir;
  std::string path = dir.Write("default-y", "0123456789");
  struct Case {
    std::string full, rolled;
    std::int64_t limit;
    std::string warning;
  };
  const Case cases[] = {
      {"", path + ".1", 1, "full path file name is blank"},
      {path, "", 1, "rolled full path file name is blank"},
      {path, path + ".1", 0, "rolling file size wrong:0"},
      {path, path + ".1", -5, "rolling file size wrong:-5"},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    RollBySizeIfNeeded(c.full, c.rolled, c.limit);
    EXPECT_NE(cap.Text().find(c.warning), std::string::npos) << cap.Text();
    EXPECT_TRUE(std::filesystem::exists(path));
  }
}

TEST(RollBySize, FirstCallOfAPathChecksAndKeepsItsController) {
  testsupport::TempDir dir;
  std::string path = dir.Write("default-z", "0123456789");
  RollBySizeIfNeeded(path, path + ".1", 10);
  EXPECT_TRUE(std::filesystem::exists(path + ".1"));
  RollController& ctl = rollControllerFor(path);
  EXPECT_EQ(&ctl, &rollControllerFor(path));
  std::lock_guard lock(ctl.lock);
  EXPECT_EQ(ctl.invocationCounter, 1);
  EXPECT_EQ(ctl.mask, 3);
}

}  // namespace
}  // namespace ozmo::collector::common
