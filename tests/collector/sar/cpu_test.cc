#include "collector/sar/cpu.h"

#include <gtest/gtest.h>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

using testsupport::Tree;

// Collects one sample from a stat file holding `line` and renders it.
tools::Result<std::string> sample(CpuModule& cpu, const Tree& tree, const std::string& line) {
  tree.Put("proc/stat", line + "\ncpu0 0 0 0 0 0 0 0 0\n");
  if (auto c = cpu.collect(); !c) return tools::Fail(c.error());
  return cpu.sar();
}

// With equal totals the section is missing and the next sample is compared with the older previous one.
TEST(CpuModule, EqualTotalsKeepTheOlderPreviousSample) {
  Tree tree;
  CpuModule cpu(tree.proc());
  EXPECT_EQ(sample(cpu, tree, "cpu  100 0 0 100 0 0 0 0").value(), "");
  auto same = sample(cpu, tree, "cpu  100 0 0 100 0 0 0 0");
  ASSERT_FALSE(same);
  EXPECT_EQ(same.error().text(), kErrCpuTotalNotAbove0);
  EXPECT_EQ(sample(cpu, tree, "cpu  150 0 0 150 0 0 0 0").value(),
            "cpu:user=50.00,sys=0.00,wait=0.00,hirq=0.00,sirq=0.00,util=50.00");
}

// A counter that went down (a CPU taken offline lowers the aggregate) adds nothing to the interval instead
// of a negative share; nice and steal count only through util.
TEST(CpuModule, CounterThatWentDownContributesNothing) {
  Tree tree;
  CpuModule cpu(tree.proc());
  //                 user nice sys idle iowait irq softirq steal
  (void)sample(cpu, tree, "cpu  1000 100 100 5000 100 0 0 100");
  EXPECT_EQ(sample(cpu, tree, "cpu  1100 150 100 4000 150 0 0 100").value(),
            "cpu:user=50.00,sys=0.00,wait=25.00,hirq=0.00,sirq=0.00,util=75.00");
}

TEST(CpuModule, NoSampleNoSection) {
  Tree tree;
  CpuModule cpu(tree.proc());
  EXPECT_EQ(cpu.sar().error().text(), kErrCpuNoData);
  EXPECT_EQ(parseStat("intr 1 2\n").error().text(), "no cpu line");
}

}  // namespace
}  // namespace ozmo::collector::sar
