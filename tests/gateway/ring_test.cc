#include "gateway/ring.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ozmo::gateway {
namespace {

TEST(Ring, TwoSlotsAlternateAndRestartPastTenThousand) {
  ring r(2);
  std::vector<uint32_t> got;
  for (int i = 1; i <= 10002; ++i) {
    const uint32_t slot = r.Next();
    if (i <= 4 || i >= 9999) got.push_back(slot);
  }
  // Gets 1-4, then 9999, 10000, 10001 (resets the counter) and 10002.
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 0, 1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(r.Index(), 1u);
}

TEST(Ring, ConcurrentUseStaysInRange) {
  ring r(2);
  std::vector<std::thread> threads;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 6000; ++i) {
        if (r.Next() > 1) bad.fetch_add(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_LE(r.Index(), kRingResetAbove + 4);
}

}  // namespace
}  // namespace ozmo::gateway
