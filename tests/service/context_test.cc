#include "service/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stop_token>
#include <thread>
#include <vector>

namespace ozmo::service {
namespace {

using namespace std::chrono_literals;
using Clock = Context::Clock;

TEST(ContextTest, WaitForTimesOutWhileNotCancelled) {
  Context ctx;
  EXPECT_FALSE(ctx.Done());
  EXPECT_FALSE(ctx.WaitFor(20ms));
  EXPECT_FALSE(ctx.WaitFor(0ms));
  EXPECT_FALSE(ctx.WaitFor(-5ms));
  EXPECT_FALSE(ctx.WaitUntil(Clock::now() - 1s));
  EXPECT_FALSE(ctx.Done());
}

TEST(ContextTest, CancelFromAnotherThreadWakesEveryWaiter) {
  Context ctx;
  std::vector<std::future<bool>> waiters;
  for (int i = 0; i < 3; ++i)
    waiters.push_back(std::async(std::launch::async, [&] { return ctx.WaitFor(10s); }));
  // "Forever" must not overflow into a deadline in the past.
  waiters.push_back(std::async(std::launch::async, [&] { return ctx.WaitFor(Clock::duration::max()); }));
  auto plain = std::async(std::launch::async, [&] { ctx.Wait(); });

  std::this_thread::sleep_for(20ms);  // Let them block; the result does not depend on it.
  ctx.Cancel();
  for (auto& w : waiters) EXPECT_TRUE(w.get());
  plain.get();
  EXPECT_TRUE(ctx.Done());
}

TEST(ContextTest, CancelIsIdempotentAndRunsStopCallbacksOnce) {
  Context ctx;
  int calls = 0;
  std::stop_callback before(ctx.token(), [&] { calls++; });
  ctx.Cancel();
  ctx.Cancel();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ctx.Done());
  EXPECT_TRUE(ctx.WaitFor(0ms));
  EXPECT_TRUE(ctx.WaitFor(1h));  // Returns at once.
  ctx.Wait();
  // A callback registered after cancellation runs at once, so a late task still tears down its socket.
  bool late = false;
  std::stop_callback after(ctx.token(), [&] { late = true; });
  EXPECT_TRUE(late);
}

TEST(TickerTest, TicksUntilCancelledAndNeverEarly) {
  constexpr auto kPeriod = 20ms;
  Context ctx;
  const auto begin = Clock::now();
  Ticker ticker(ctx, kPeriod);
  std::atomic<int> ticks{0};
  std::jthread worker([&] {
    while (ticker.Wait()) ticks++;
  });
  // Bounded wait for a few ticks, then stop the worker.
  for (int i = 0; i < 1000 && ticks < 3; ++i) std::this_thread::sleep_for(10ms);
  ctx.Cancel();
  worker.join();
  const auto elapsed = Clock::now() - begin;
  EXPECT_GE(ticks.load(), 3);
  // Tick n falls due n periods after the start, so no more ticks than periods have passed.
  EXPECT_LE(ticks.load(), elapsed / kPeriod);
}

TEST(TickerTest, MissedTicksCollapseIntoOne) {
  constexpr auto kPeriod = 20ms;
  Context ctx;
  Ticker ticker(ctx, kPeriod);
  std::this_thread::sleep_for(10 * kPeriod);  // The owner is busy for about ten periods.
  const auto before = Clock::now();
  ASSERT_TRUE(ticker.Wait());  // The backlog, delivered as one tick.
  ASSERT_TRUE(ticker.Wait());
  ASSERT_TRUE(ticker.Wait());
  // Replaying the backlog would return all three at once; after a collapse the later two wait for
  // successive scheduled ticks, both after `before`.
  EXPECT_GE(Clock::now() - before, kPeriod);
}

TEST(TickerTest, CancelledContextEndsWaitEvenWhenATickIsDue) {
  Context ctx;
  Ticker ticker(ctx, 20ms);
  std::this_thread::sleep_for(40ms);
  ctx.Cancel();
  EXPECT_FALSE(ticker.Wait());
  EXPECT_FALSE(ticker.Wait());
}

TEST(TickerTest, NonPositivePeriodDoesNotCrashOrSpin) {
  for (auto period : {Clock::duration::zero(), Clock::duration(-1s)}) {
    Context ctx;
    const auto before = Clock::now();
    Ticker ticker(ctx, period);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(ticker.Wait());
    EXPECT_GE(Clock::now() - before, 3 * kMinTickerPeriod);
  }
}

}  // namespace
}  // namespace ozmo::service
