#include "service/periodic.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

#include "support/eventually.h"
#include "support/log_capture.h"

namespace ozmo::service {
namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;

TEST(Periodic, TasksCycleUntilStopAndRestartOnAFreshRun) {
  testsupport::LogCapture logs;
  std::atomic<int> fast{0}, slow{0};
  Periodic periodic({.stop_log = "thing stop",
                     .tasks = {{.period = milliseconds(1), .cycle = [&] { ++fast; }, .done_log = "fast done"},
                               {.period = milliseconds(2), .cycle = [&] { ++slow; }}}});
  EXPECT_TRUE(periodic.IsStopped());
  ASSERT_TRUE(periodic.Start().has_value());
  EXPECT_FALSE(periodic.IsStopped());
  ASSERT_TRUE(Eventually([&] { return fast >= 3 && slow >= 2; }));

  ASSERT_TRUE(periodic.Stop().has_value());
  EXPECT_TRUE(periodic.IsStopped());
  const int after_stop = fast + slow;
  EXPECT_EQ(logs.Count("thing stop"), 1u);
  EXPECT_EQ(logs.Count("fast done"), 1u);  // the task had ended when Stop returned
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(fast + slow, after_stop);

  ASSERT_TRUE(periodic.Start().has_value());
  ASSERT_TRUE(Eventually([&] { return fast + slow > after_stop; }));
  ASSERT_TRUE(periodic.Stop().has_value());
  EXPECT_EQ(logs.Count("fast done"), 2u);
  EXPECT_TRUE(periodic.Stop().has_value());  // Stopping a stopped one is harmless.
  EXPECT_EQ(logs.Count("thing stop"), 2u);
}

TEST(Periodic, FirstCycleComesAtOnceOnlyWhenAsked) {
  for (bool at_once : {true, false}) {
    SCOPED_TRACE(at_once);
    std::atomic<int> cycles{0};
    Periodic periodic(
        {.tasks = {
             {.period = std::chrono::hours(1), .cycle = [&] { ++cycles; }, .first_cycle_at_once = at_once}}});
    ASSERT_TRUE(periodic.Start().has_value());
    if (at_once) {
      ASSERT_TRUE(Eventually([&] { return cycles == 1; }));
    }
    ASSERT_TRUE(periodic.Stop().has_value());  // does not wait for the hour
    EXPECT_EQ(cycles, at_once ? 1 : 0);
  }
}

TEST(Periodic, AFailedStartCheckIsReturnedAndLaunchesNothing) {
  std::atomic<int> cycles{0};
  int checks = 0;
  Periodic periodic(
      {.start_checks = [&]() -> tools::Result<void> {
         ++checks;
         return tools::Fail("no clock");
       },
       .tasks = {{.period = milliseconds(1), .cycle = [&] { ++cycles; }, .first_cycle_at_once = true}}});
  auto started = periodic.Start();
  ASSERT_FALSE(started.has_value());
  EXPECT_EQ(started.error().text(), "no clock");
  // A task launched despite the failed check would cycle at once, so a few milliseconds are enough
  // for it to show.
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(cycles, 0);
  // Counted as running, like any lifecycle whose start failed: a second Start does not check again.
  EXPECT_TRUE(periodic.Start().has_value());
  EXPECT_EQ(checks, 1);
  EXPECT_TRUE(periodic.Stop().has_value());
}

TEST(Periodic, AThrowingCycleEndsItsTaskThroughTheGuardAndSparesTheOthers) {
  struct Case {
    std::string label;
    std::string logged;
  };
  for (const Case& c : {Case{"thing", "panic happens, thing:  "}, Case{"", "==> "}}) {
    SCOPED_TRACE(c.label);
    testsupport::LogCapture logs;
    std::atomic<int> throws{0}, other{0};
    Periodic periodic({.tasks = {{.period = milliseconds(1),
                                  .cycle =
                                      [&] {
                                        ++throws;
                                        throw std::runtime_error("boom");
                                      },
                                  .guard_label = c.label,
                                  .done_log = "thrower done"},
                                 {.period = milliseconds(1), .cycle = [&] { ++other; }}}});
    ASSERT_TRUE(periodic.Start().has_value());
    ASSERT_TRUE(logs.WaitFor(c.logged));
    const int seen = other;
    ASSERT_TRUE(Eventually([&] { return other > seen + 2; }));
    EXPECT_EQ(throws, 1);
    EXPECT_FALSE(periodic.IsStopped());
    ASSERT_TRUE(periodic.Stop().has_value());
    EXPECT_FALSE(logs.Has("thrower done"));
  }
}

TEST(Periodic, DestructionJoinsARunningTaskWithoutTheStopStep) {
  testsupport::LogCapture logs;
  std::atomic<int> cycles{0};
  {
    Periodic periodic(
        {.stop_log = "thing stop", .tasks = {{.period = milliseconds(1), .cycle = [&] { ++cycles; }}}});
    ASSERT_TRUE(periodic.Start().has_value());
    ASSERT_TRUE(Eventually([&] { return cycles > 0; }));
  }
  const int seen = cycles;
  std::this_thread::sleep_for(milliseconds(5));
  EXPECT_EQ(cycles, seen);
  EXPECT_FALSE(logs.Has("thing stop"));
}

}  // namespace
}  // namespace ozmo::service
