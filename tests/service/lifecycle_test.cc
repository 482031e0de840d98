#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ozmo::service {
namespace {

using namespace std::chrono_literals;

// A service that records what its controller asks of it. With `launch_worker` each run starts a task that
// sleeps on the run's context, as the real services do.
class FakeService final : public LifeCycle0 {
 public:
  explicit FakeService(bool launch_worker = false) : launch_worker_(launch_worker) {}
  ~FakeService() override {
    (void)ctl.Stop();
    for (auto& w : workers_) w.join();
  }

  tools::Result<void> DoStart() override {
    starts++;
    contexts.push_back(ctl.Ctx());
    if (launch_worker_) {
      workers_.emplace_back([this, ctx = ctl.Ctx()] {
        ctx->Wait();
        std::lock_guard lock(mu_);
        ended_++;
        cv_.notify_all();
      });
    }
    if (start_error) return tools::Fail(*start_error);
    return {};
  }
  tools::Result<void> DoStop() override {
    stops++;
    if (stop_error) return tools::Fail(*stop_error);
    return {};
  }

  // Waits, bounded, until `n` workers have ended; false if they did not.
  bool WaitEnded(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return ended_ >= n; });
  }
  int Ended() {
    std::lock_guard lock(mu_);
    return ended_;
  }

  int starts = 0;
  int stops = 0;
  std::vector<std::shared_ptr<Context>> contexts;  // The context seen by each DoStart.
  std::optional<std::string> start_error;
  std::optional<std::string> stop_error;
  Controller ctl{this};

 private:
  const bool launch_worker_;
  std::mutex mu_;
  std::condition_variable cv_;
  int ended_ = 0;  // Guarded by mu_.
  std::vector<std::thread> workers_;
};

struct SequenceCase {
  const char* ops;  // 's' = Start, 't' = Stop.
  int starts;
  int stops;
  bool stopped;
};

TEST(ControllerTest, SequenceTable) {
  const SequenceCase cases[] = {
      {"", 0, 0, true},     {"s", 1, 0, false},    {"ss", 1, 0, false}, {"t", 0, 0, true},
      {"tt", 0, 0, true},   {"st", 1, 1, true},    {"stt", 1, 1, true}, {"sts", 2, 1, false},
      {"stst", 2, 2, true}, {"ssts", 2, 1, false}, {"tst", 1, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops);
    FakeService svc;
    for (const char* op = c.ops; *op; ++op) {
      auto r = *op == 's' ? svc.ctl.Start() : svc.ctl.Stop();
      EXPECT_TRUE(r.has_value()) << r.ErrorText();
    }
    EXPECT_EQ(svc.starts, c.starts);
    EXPECT_EQ(svc.stops, c.stops);
    EXPECT_EQ(svc.ctl.IsStopped(), c.stopped);
    // Every run had a context of its own; all but a running last one are cancelled.
    for (size_t i = 0; i < svc.contexts.size(); ++i) {
      ASSERT_NE(svc.contexts[i], nullptr);
      for (size_t j = 0; j < i; ++j) EXPECT_NE(svc.contexts[i], svc.contexts[j]);
      const bool last_running = i + 1 == svc.contexts.size() && !c.stopped;
      EXPECT_EQ(svc.contexts[i]->Done(), !last_running) << "run " << i;
    }
    if (svc.contexts.empty()) {
      EXPECT_FALSE(svc.ctl.Ctx());
    } else {
      EXPECT_EQ(svc.ctl.Ctx(), svc.contexts.back());
    }
  }
}

TEST(ControllerTest, FailedStartCountsAsRunning) {
  FakeService svc;
  svc.start_error = "port in use";
  auto r = svc.ctl.Start();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "port in use");
  EXPECT_FALSE(svc.ctl.IsStopped());

  // Running, so a second Start does nothing and succeeds.
  EXPECT_TRUE(svc.ctl.Start().has_value());
  EXPECT_EQ(svc.starts, 1);

  EXPECT_TRUE(svc.ctl.Stop().has_value());
  EXPECT_EQ(svc.stops, 1);
  EXPECT_TRUE(svc.contexts[0]->Done());
  EXPECT_TRUE(svc.ctl.IsStopped());
}

TEST(ControllerTest, FailedStopStillStops) {
  FakeService svc;
  svc.stop_error = "flush failed";
  ASSERT_TRUE(svc.ctl.Start().has_value());
  auto r = svc.ctl.Stop();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "flush failed");
  EXPECT_TRUE(svc.ctl.IsStopped());
  EXPECT_TRUE(svc.ctl.Stop().has_value());  // Nothing left to stop.
  EXPECT_EQ(svc.stops, 1);
}

TEST(ControllerTest, DirectActionsBypassState) {
  FakeService svc;
  EXPECT_TRUE(svc.ctl.DoStop().has_value());
  EXPECT_TRUE(svc.ctl.DoStart().has_value());
  EXPECT_EQ(svc.stops, 1);
  EXPECT_EQ(svc.starts, 1);
  EXPECT_TRUE(svc.ctl.IsStopped());  // No context was created.
}

TEST(ControllerTest, WorkerEndsOnStopAndRestartGetsFreshRun) {
  FakeService svc(/*launch_worker=*/true);
  ASSERT_TRUE(svc.ctl.Start().has_value());
  EXPECT_EQ(svc.Ended(), 0);

  ASSERT_TRUE(svc.ctl.Stop().has_value());
  ASSERT_TRUE(svc.WaitEnded(1));

  // The second run's worker waits on its own context, which the first Stop did not touch.
  ASSERT_TRUE(svc.ctl.Start().has_value());
  ASSERT_EQ(svc.contexts.size(), 2u);
  EXPECT_FALSE(svc.contexts[1]->WaitFor(30ms));
  EXPECT_EQ(svc.Ended(), 1);

  ASSERT_TRUE(svc.ctl.Stop().has_value());
  ASSERT_TRUE(svc.WaitEnded(2));
}

// Start and Stop from many threads: DoStart and DoStop never overlap and alternate, starting with DoStart.
TEST(ControllerTest, ConcurrentSwitchingIsSerialised) {
  class Strict final : public LifeCycle0 {
   public:
    tools::Result<void> DoStart() override { return enter(+1); }
    tools::Result<void> DoStop() override { return enter(-1); }
    std::atomic<int> inside{0};
    std::atomic<bool> overlap{false};
    std::atomic<bool> out_of_turn{false};
    std::atomic<int> balance{0};  // Starts minus stops.
    std::atomic<int> actions{0};

   private:
    tools::Result<void> enter(int step) {
      if (inside.fetch_add(1) != 0) overlap = true;
      const int b = balance.fetch_add(step) + step;
      if (b != 0 && b != 1) out_of_turn = true;
      actions++;
      inside.fetch_sub(1);
      return {};
    }
  };
  Strict svc;
  Controller ctl(&svc);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&ctl, t] {
        for (int i = 0; i < 500; ++i) {
          auto r = (i + t) % 2 ? ctl.Start() : ctl.Stop();
          (void)ctl.IsStopped();
          EXPECT_TRUE(r.has_value());
        }
      });
    }
  }
  EXPECT_FALSE(svc.overlap);
  EXPECT_FALSE(svc.out_of_turn);
  EXPECT_GT(svc.actions.load(), 0);
  EXPECT_EQ(ctl.IsStopped(), svc.balance == 0);
}

}  // namespace
}  // namespace ozmo::service
