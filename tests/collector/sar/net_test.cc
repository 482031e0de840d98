#include "collector/sar/net.h"

#include <gtest/gtest.h>

#include "sar_testutil.h"

namespace ozmo::collector::sar {
namespace {

TEST(NetModule, SelectsEthernetLikeInterfaces) {
  for (const char* name : {"eth0", "ens33", "enp0s3", "em1", "veth1a2b", "venet0"}) {
    EXPECT_TRUE(isSelectedInterface(name)) << name;
  }
  for (const char* name : {"lo", "docker0", "bond0", "wlp2s0", "ifb0"}) {
    EXPECT_FALSE(isSelectedInterface(name)) << name;
  }
}

// Totals that went down (an interface removed, counters reset) give 0 for the interval, not a wrapped
// number near 1.8e18.
TEST(NetModule, TotalsThatWentDownGiveZero) {
  testsupport::Tree tree;
  netModule net(tree.proc());
  ASSERT_TRUE(net.collect());
  EXPECT_EQ(net.sar().value(), "");
  tree.Put("proc/net/dev", "  eth0: 100 1 0 0 0 0 0 0 3000 30 0 1 0 0 0 0\n");
  ASSERT_TRUE(net.collect());
  EXPECT_EQ(net.sar().value(),
            "traffic:bytin=0.00,bytout=70.00,pktin=0.00,pktout=0.70,pkterr=0.00,pktdrp=0.00");
}

}  // namespace
}  // namespace ozmo::collector::sar
