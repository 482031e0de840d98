#include "monitor/monitor.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"
#include "support/log_capture.h"
#include "support/transport_fixture.h"

namespace ozmo::monitor {
namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;
using testsupport::LogCapture;

// What the monitor asked of the controller, in order: "stop <reason>", "start <reason>".
struct Calls {
  std::mutex mu;
  std::vector<std::string> list;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    list.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so the caller can compare it while the monitor's task goes
  // on adding.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return list;
  }
};

class FakeSwitch final : public Switch {
 public:
  // Keeps a reference, so the Calls object has to outlive the monitor that owns this switch. The
  // tests declare it before the monitor for that reason.
  explicit FakeSwitch(Calls& calls) : calls_(calls) {}
  void StopWithReason(const std::string& reason) override { calls_.Add("stop " + reason); }
  void StartWithReason(const std::string& reason) override { calls_.Add("start " + reason); }

 private:
  Calls& calls_;
};

// Gives the scripted actions one per cycle, then nothing; counts the cycles.
class ScriptedChecker final : public Checker {
 public:
  ScriptedChecker(std::deque<MonitorAction> script, std::atomic<int>& cycles)
      : script_(std::move(script)), cycles_(cycles) {}
  MonitorAction check() override {
    ++cycles_;
    if (script_.empty()) return {};
    MonitorAction a = script_.front();
    script_.pop_front();
    return a;
  }

 private:
  std::deque<MonitorAction> script_;
  std::atomic<int>& cycles_;
};

const MonitorAction kStop{true, false, kCpuStopReason};
const MonitorAction kStart{false, true, ""};

TEST(MonitorTest, KubernetesModesNeverRunTheChecksNorCallTheController) {
  for (const char* mode : {"k8s", "mc_k8s", "k8s_helm", "mc_k8s_helm"}) {
    SCOPED_TRACE(mode);
    LogCapture logs;
    Calls calls;
    std::atomic<int> cycles = 0;
    Monitor m(std::make_unique<ScriptedChecker>(std::deque<MonitorAction>{kStop}, cycles),
              std::make_unique<FakeSwitch>(calls), {.period = milliseconds(1), .agent_mode = mode});
    m.Start();
    std::this_thread::sleep_for(milliseconds(20));  // Room for a task that should not exist.
    EXPECT_EQ(logs.Count("Not run resource monitor in k8s"), 1u);
    EXPECT_FALSE(logs.Has("starting monitor:"));
    EXPECT_EQ(cycles, 0);
    EXPECT_TRUE(calls.Get().empty());
    EXPECT_FALSE(m.State().running);
  }
}

TEST(MonitorTest, FirstCycleRunsAtOnceAndActionsReachTheControllerWithTheirReasons) {
  LogCapture logs;
  Calls calls;
  std::atomic<int> cycles = 0;
  // A period far beyond the test: only the first cycle can run.
  Monitor m(std::make_unique<ScriptedChecker>(std::deque<MonitorAction>{kStop}, cycles),
            std::make_unique<FakeSwitch>(calls), {.period = std::chrono::hours(1), .agent_mode = "host"});
  m.Start();
  m.Start();  // A second start adds no task.
  ASSERT_TRUE(Eventually([&] { return !calls.Get().empty(); }));
  EXPECT_EQ(calls.Get(), std::vector<std::string>{"stop monitor exception[stop because of cpu], stop"});
  EXPECT_EQ(cycles, 1);
  EXPECT_TRUE(logs.Has("starting monitor:"));
  const MonitorState state = m.State();
  EXPECT_TRUE(state.running);
  EXPECT_TRUE(state.services_stopped);
  EXPECT_EQ(state.last_reason, "monitor exception[stop because of cpu], stop");
}

TEST(MonitorTest, CyclesRepeatAndAStartKeepsItsBracketsEmpty) {
  Calls calls;
  std::atomic<int> cycles = 0;
  Monitor m(std::make_unique<ScriptedChecker>(std::deque<MonitorAction>{kStop, {}, {}, kStart}, cycles),
            std::make_unique<FakeSwitch>(calls), {.period = milliseconds(2), .agent_mode = "host"});
  m.Start();
  ASSERT_TRUE(Eventually([&] { return cycles >= 6; }));
  EXPECT_EQ(calls.Get(), (std::vector<std::string>{"stop monitor exception[stop because of cpu], stop",
                                                   "start recover[], start"}));
  EXPECT_FALSE(m.State().services_stopped);
  EXPECT_EQ(m.State().last_reason, "recover[], start");
}

TEST(MonitorTest, GetMonitorInstanceKeepsTheFirstController) {
  testsupport::Agent agent(1);  // Never started: the monitor below is not either.
  ASSERT_TRUE(agent.transport);
  auto first = controller::Controller::NewController(*agent.transport);
  auto second = controller::Controller::NewController(*agent.transport);
  Monitor& m = GetMonitorInstance(*first);
  EXPECT_EQ(&GetMonitorInstance(*second), &m);
  EXPECT_FALSE(m.State().running);
}

}  // namespace
}  // namespace ozmo::monitor
