#include "tools/serial_worker.h"

#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>
#include <vector>

namespace ozmo::tools {
namespace {

// Jobs run one at a time, in the order posted, on one thread that is not the poster's; the end runs the
// jobs still queued (held back here behind a gate until just before it), a job's own posts included.
TEST(SerialWorkerTest, RunsInOrderOnItsThreadAndTheEndRunsWhatIsQueued) {
  constexpr int kJobs = 1000;
  std::vector<int> order;  // Written only by the worker's thread; read after the join.
  std::set<std::thread::id> threads;
  std::promise<void> gate;
  {
    SerialWorker worker("test-serial");
    worker.Post([&, opened = gate.get_future().share()] { opened.wait(); });
    for (int i = 0; i < kJobs; ++i) {
      worker.Post([&, i] {
        order.push_back(i);
        threads.insert(std::this_thread::get_id());
        if (i == kJobs - 1) worker.Post([&] { order.push_back(kJobs); });
      });
    }
    gate.set_value();
  }
  ASSERT_EQ(order.size(), static_cast<size_t>(kJobs + 1));
  for (int i = 0; i <= kJobs; ++i) ASSERT_EQ(order[i], i);
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_NE(*threads.begin(), std::this_thread::get_id());
}

}  // namespace
}  // namespace ozmo::tools
