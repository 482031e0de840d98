// The self-monitor end to end against the development server: real heartbeats into the history, the
// default checker, the service controller and its agent events, with short periods.
#include <gtest/gtest.h>

#include <algorithm>

#include "controller/controller.h"
#include "heartbeat/heartbeat.h"
#include "monitor/monitor.h"
#include "support/transport_fixture.h"

namespace ozmo::monitor {
namespace {

using std::chrono::milliseconds;
using testsupport::Eventually;

// A switchable service that only keeps its state.
class Idle final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  // Start and Stop go through the lifecycle helper, which tracks the state, while the hooks do no
  // work of their own. The test can therefore tell from IsStopped() whether the controller reached
  // the service.
  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }
  tools::Result<void> DoStart() override { return {}; }
  tools::Result<void> DoStop() override { return {}; }

 private:
  service::Controller lifecycle_{this};
};

class MonitorAgainstDevServer : public testsupport::DevServerFixture {
 protected:
  size_t Events(const std::string& event, const std::string& reason) const {
    auto all = Records("agentEvent");
    return std::count_if(all.begin(), all.end(), [&](const nlohmann::json& r) {
      return r["params"].value("event", "") == event && r["params"].value("reason", "") == reason;
    });
  }
  // The heartbeats the server answered after its last refusal and before the first start event, in the
  // order they arrived. Each is recorded before it is answered, and the event is sent only after the
  // monitor saw the answers, so every success it counted is among them.
  size_t HeartbeatsAnsweredBeforeTheStart() const {
    size_t answered = 0;
    for (const auto& line : FileLines("requests.jsonl")) {
      auto r = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!r.is_object()) continue;
      const std::string handler = r.value("handler", "");
      if (handler == "agentEvent" && r["params"].value("event", "") == "start") break;
      if (handler == "heartbeat") answered = r.contains("fault") ? 0 : answered + 1;
    }
    return answered;
  }
};

TEST_F(MonitorAgainstDevServer, RefusedHeartbeatsStopTheServicesOnceAndThreeSuccessesStartThem) {
  auto& agent = StartAgent();
  ASSERT_TRUE(agent.transport);
  HbHistory hb(heartbeat::kSnapshotCapacity);
  CpuHistory cpu(collector::process::kSnapshotCapacity);
  MemHistory mem(collector::process::kSnapshotCapacity);
  StopFlags flags;
  // Heartbeats well apart and a monitor that looks often: a start after too few successes comes before
  // the next heartbeat, where the count below sees it.
  auto beat = heartbeat::Heartbeat::New(milliseconds(100), *agent.transport, &hb);
  ASSERT_TRUE(beat);
  auto services = controller::Controller::NewController(*agent.transport);
  Idle logstash, sar;
  services->Register("logstash", &logstash);
  services->Register("collector.sar", &sar);
  ASSERT_TRUE(services->Start());
  ASSERT_TRUE(services->WaitIdle(testsupport::kWait));

  Monitor m(std::make_unique<DefaultChecker>(cpu, mem, hb, flags),
            std::make_unique<ControllerSwitch>(*services),
            {.period = milliseconds(10), .agent_mode = "host"});
  server_->SetFault({.fault = std::string(devserver::kFaultRefuse), .handlers = {"heartbeat"}});
  ASSERT_TRUE((*beat)->Start());
  m.Start();

  const std::string stop_reason = "monitor exception[stop because of heartbeat], stop";
  ASSERT_TRUE(Eventually([&] { return Events("stop", stop_reason) == 1; }));
  ASSERT_TRUE(Eventually([&] { return logstash.IsStopped() && sar.IsStopped(); }));
  // Twelve more refusals, and as many monitor cycles: no second stop.
  const size_t refused = Records("heartbeat").size();
  ASSERT_TRUE(WaitRecords("heartbeat", refused + 12));
  EXPECT_EQ(Records("agentEvent").size(), 1u);

  server_->SetFault({.fault = std::string(devserver::kFaultNormal)});
  ASSERT_TRUE(Eventually([&] { return Events("start", "recover[], start") == 1; }));
  ASSERT_TRUE(Eventually([&] { return !logstash.IsStopped() && !sar.IsStopped(); }));
  EXPECT_EQ(Records("agentEvent").size(), 2u);
  EXPECT_EQ(m.State().last_reason, "recover[], start");
  EXPECT_GE(HeartbeatsAnsweredBeforeTheStart(), 3u);

  (void)(*beat)->Stop();
}

}  // namespace
}  // namespace ozmo::monitor
