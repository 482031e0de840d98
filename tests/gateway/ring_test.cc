#include "gateway/ring.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace ozmo::gateway {
namespace {

TEST(Ring, TwoSlotsAlternateAndRestartPastTenThousand) {
  Ring r(2);
  std::vector<uint32_t> got;
  for (int i = 1; i <= 10002; ++i) {
    const uint32_t slot = r.Next();
    if (i <= 4 || i >= 9999) got.push_back(slot);
  }
  // Gets 1-4, then 9999, 10000, 10001 (resets the counter) and 10002.
  EXPECT_EQ(got, (std::vector<uint32_t>{1, 0, 1, 0, 1, 0, 0, 1}));
  EXPECT_EQ(r.Index(), 1u);
}

TEST(Ring, ConcurrentCallersEachTakeTheirOwnTurn) {
  constexpr int kThreads = 4, kCalls = 6000;
  Ring r(2);
  std::atomic<int> per_slot[2] = {0, 0};
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kCalls; ++i) {
        const uint32_t slot = r.Next();
        if (slot > 1) {
          bad.fetch_add(1);
        } else {
          per_slot[slot].fetch_add(1);
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(bad.load(), 0);

  // No turn is lost or shared: the totals and the counter are those of the same calls made one by one.
  Ring one_by_one(2);
  int want[2] = {0, 0};
  for (int i = 0; i < kThreads * kCalls; ++i) ++want[one_by_one.Next()];
  EXPECT_EQ(per_slot[0].load(), want[0]);
  EXPECT_EQ(per_slot[1].load(), want[1]);
  EXPECT_EQ(r.Index(), one_by_one.Index());
}

}  // namespace
}  // namespace ozmo::gateway
