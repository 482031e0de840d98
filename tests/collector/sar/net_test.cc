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

std::string dev(std::string_view lines) {
  return "Inter-|   Receive |  Transmit\n face |bytes packets errs drop fifo frame compressed "
         "multicast|bytes "
         "packets errs drop fifo colls carrier compressed\n" +
         std::string(lines);
}

// Each interface is differenced on its own, over the interfaces in both samples: one that appears must
// not add its whole history, one that goes must not hide the others' traffic, and a counter that went
// down (reset) gives 0 for that interface, not a wrapped number near 1.8e18.
TEST(NetModule, DifferencesPerInterface) {
  struct Case {
    const char* name;
    std::string first, second, want;
  };
  const Case cases[] = {
      {"interface appears", dev("eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"),
       dev("eth0: 200 2 0 0 0 0 0 0 400 4 0 0 0 0 0 0\n"
           "veth9: 900000000 9000 5 5 0 0 0 0 900000000 9000 5 5 0 0 0 0\n"),
       "traffic:bytin=10.00,bytout=20.00,pktin=0.10,pktout=0.20,pkterr=0.00,pktdrp=0.00"},
      {"interface goes",
       dev("eth0: 100 1 0 0 0 0 0 0 200 2 0 0 0 0 0 0\n"
           "veth9: 900000000 9000 5 5 0 0 0 0 900000000 9000 5 5 0 0 0 0\n"),
       dev("eth0: 1100 11 1 0 0 0 0 0 58200 52 0 2 0 0 0 0\n"),
       "traffic:bytin=100.00,bytout=5800.00,pktin=1.00,pktout=5.00,pkterr=0.10,pktdrp=0.20"},
      {"counters reset on one",
       dev("eth0: 5000 50 0 0 0 0 0 0 5000 50 0 0 0 0 0 0\n"
           "ens3: 100 1 0 0 0 0 0 0 100 1 0 0 0 0 0 0\n"),
       dev("eth0: 10 1 0 0 0 0 0 0 10 1 0 0 0 0 0 0\n"
           "ens3: 200 2 0 0 0 0 0 0 300 3 0 0 0 0 0 0\n"),
       "traffic:bytin=10.00,bytout=20.00,pktin=0.10,pktout=0.20,pkterr=0.00,pktdrp=0.00"},
      {"unselected ones ignored",
       dev("lo: 1 1 0 0 0 0 0 0 1 1 0 0 0 0 0 0\n"
           "eth0: 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
       dev("lo: 99999 99 0 0 0 0 0 0 99999 99 0 0 0 0 0 0\n"
           "eth0: 10 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0\n"),
       "traffic:bytin=1.00,bytout=0.00,pktin=0.00,pktout=0.00,pkterr=0.00,pktdrp=0.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::Tree tree;
    tree.Put("proc/net/dev", c.first);
    NetModule net(tree.proc());
    ASSERT_TRUE(net.collect());
    EXPECT_EQ(net.sar().value(), "");
    tree.Put("proc/net/dev", c.second);
    ASSERT_TRUE(net.collect());
    EXPECT_EQ(net.sar().value(), c.want);
  }
}

}  // namespace
}  // namespace ozmo::collector::sar
