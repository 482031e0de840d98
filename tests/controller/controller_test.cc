/*
 * Tests the controller that starts and stops a group of services, first by direct calls and then
 * through "switch" commands sent by a test server. Fake services write what they do into a shared
 * Journal, which the tests compare with the expected order. A walk over the group can still be
 * running when the call that asked for it returns, so tests call WaitIdle before reading the
 * journal or the service states. Replies, log lines and the events sent to the server are checked
 * alongside.
 */
#include "controller/controller.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "controller/handler.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/transport_fixture.h"

namespace ozmo::controller {
namespace {

using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using testsupport::Agent;
using testsupport::Eventually;
using testsupport::FakeGateway;
using testsupport::kWait;
using testsupport::LogCapture;

// Registration order, which is also the start order; stops run through it backwards. Tests reach
// logstash as index 1, so reordering the names changes which service they make fail.
const std::vector<std::string> kNames = {"config.check", "logstash", "collector.network", "collector.sar"};

// What the fake services did, in order: "start logstash", "stop collector.sar", ...
class Journal {
 public:
  // Locked because entries can come from a walk or from a command's own thread while the test
  // thread reads.
  void Add(std::string entry) {
    std::lock_guard lock(mu_);
    entries_.push_back(std::move(entry));
  }
  // Empties the journal as it reads, so each check sees only what happened since the previous
  // Take.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu_);
    return std::exchange(entries_, {});
  }

 private:
  std::mutex mu_;
  std::vector<std::string> entries_;
};

// Start and Stop go to lifecycle_, which was given this object and calls back into DoStart and
// DoStop. The journal is written in those callbacks, so it records the work actually carried out
// and not each request.
class FakeService final : public service::LifeCycle, public service::LifeCycle0 {
 public:
  FakeService(std::string name, Journal& journal) : name_(std::move(name)), journal_(journal) {}
  tools::Result<void> Start() override { return lifecycle_.Start(); }
  tools::Result<void> Stop() override { return lifecycle_.Stop(); }
  bool IsStopped() const { return lifecycle_.IsStopped(); }
  tools::Result<void> DoStart() override {
    // Recorded before the failure is returned, so a failing start still appears in the journal at
    // its place in the order.
    journal_.Add("start " + name_);
    if (!fail_start.empty()) return tools::Fail(fail_start);
    return {};
  }
  tools::Result<void> DoStop() override {
    journal_.Add("stop " + name_);
    if (!fail_stop.empty()) return tools::Fail(fail_stop);
    return {};
  }
  std::string fail_start, fail_stop;  // Set before the service is used.

 private:
  const std::string name_;
  Journal& journal_;
  service::Controller lifecycle_{this};
};

// Four services registered in start-up's order.
struct Services {
  // The controller receives raw pointers and the services stay owned by this struct. Holding them
  // through unique_ptr keeps their addresses fixed while the vector grows.
  explicit Services(Controller& controller) {
    for (const auto& name : kNames) {
      all.push_back(std::make_unique<FakeService>(name, journal));
      controller.Register(name, all.back().get());
    }
  }
  FakeService& operator[](size_t i) { return *all[i]; }
  bool AllStopped() const {
    return std::all_of(all.begin(), all.end(), [](const auto& s) { return s->IsStopped(); });
  }
  // Not the opposite of AllStopped: with one of the four services stopped, both return false.
  bool AllRunning() const {
    return std::none_of(all.begin(), all.end(), [](const auto& s) { return s->IsStopped(); });
  }
  // Declared before the services, so it is destroyed after them and the reference each one holds
  // stays valid for its lifetime.
  Journal journal;
  std::vector<std::unique_ptr<FakeService>> all;
};

// Takes the names by value and edits the copy, leaving kNames unchanged: "stop" and "logstash"
// give "stop logstash".
std::vector<std::string> Prefixed(const std::string& verb, std::vector<std::string> names) {
  for (auto& n : names) n = verb + " " + n;
  return names;
}

TEST(ControllerTest, RegisterKeepsTheFirstOfAName) {
  // The argument is the gateway port. The transport is not started in this test, so nothing has to
  // listen there.
  Agent agent(1);
  ASSERT_TRUE(agent.transport);
  auto controller = Controller::NewController(*agent.transport);
  EXPECT_TRUE(controller->IsStopped());
  LogCapture logs;
  Services services(*controller);
  Journal other;
  // Uses another object with its own journal, so the pointer returned by Find tells which
  // registration was kept.
  FakeService second("logstash-2", other);
  controller->Register("logstash", &second);
  EXPECT_EQ(controller->Names(), kNames);
  EXPECT_EQ(controller->Find("logstash"), &services[1]);
  EXPECT_EQ(controller->Find("nosuch"), nullptr);
  // The capture began before the first registration, so a count of one means the refused duplicate
  // did not log a registration of its own.
  EXPECT_EQ(logs.Count("[Controller] register logstash service to controller"), 1u);
}

TEST(ControllerTest, GroupStartsInOrderAndShutdownStopsInReverse) {
  Agent agent(1);
  ASSERT_TRUE(agent.transport);
  auto controller = Controller::NewController(*agent.transport);
  Services services(*controller);
  // Makes the second of four services fail, so the walk still has two to start after the error.
  services[1].fail_start = "no index file";
  LogCapture logs;
  ASSERT_TRUE(controller->Start());
  ASSERT_TRUE(controller->WaitIdle(kWait));
  EXPECT_FALSE(controller->IsStopped());
  EXPECT_EQ(services.journal.Take(), Prefixed("start", kNames));  // A failure does not end the walk.
  EXPECT_EQ(logs.Count("[Controller] start logstash service failed, err: no index file"), 1u);
  EXPECT_EQ(logs.Count("[Controller] start collector.sar service successfully."), 1u);

  ASSERT_TRUE(controller->Shutdown());
  ASSERT_TRUE(controller->WaitIdle(kWait));
  EXPECT_TRUE(controller->IsStopped());
  // Logstash is stopped too although its start failed: a failed start does not exempt a service
  // from the later stop.
  EXPECT_EQ(services.journal.Take(),
            Prefixed("stop", {"collector.sar", "collector.network", "logstash", "config.check"}));
  EXPECT_TRUE(services.AllStopped());
}

// Walks raced for one lock, so a stop asked for right after a start could run first and leave services
// running after shutdown. Four quick switches must end as the last one says, each walk whole.
TEST(ControllerTest, WalksRunInTheOrderAskedFor) {
  Agent agent(1);
  ASSERT_TRUE(agent.transport);
  // Repeated because a wrong order would depend on thread timing and might not show in a single
  // round.
  for (int round = 0; round < 20; ++round) {
    auto controller = Controller::NewController(*agent.transport);
    Services services(*controller);
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(controller->Shutdown());
    ASSERT_TRUE(controller->Start());
    ASSERT_TRUE(controller->Shutdown());
    // Waits only after all four requests, so that walks can pile up behind one another.
    ASSERT_TRUE(controller->WaitIdle(kWait));
    EXPECT_TRUE(services.AllStopped()) << round;
    std::vector<std::string> want;
    for (const char* verb : {"start", "stop", "start", "stop"}) {
      auto walk = Prefixed(verb, kNames);
      // The third letter tells the verbs apart, 'a' in "start" and 'o' in "stop", and only stop
      // walks are reversed. Four walks over four services give 16 entries, and comparing them as
      // one list also shows two walks that interleave.
      if (verb[2] == 'o') std::reverse(walk.begin(), walk.end());
      want.insert(want.end(), walk.begin(), walk.end());
    }
    ASSERT_EQ(services.journal.Take(), want) << round;
  }
}

// A Response document as the server received it.
transport::Response Decode(const tools::Result<std::string>& reply) {
  // Uses EXPECT because ASSERT needs a function returning void. On failure a default Response is
  // returned and the caller's own checks go on.
  EXPECT_TRUE(reply) << reply.error().text();
  if (!reply) return {};
  auto r = transport::DecodeResponse(*reply);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : transport::Response{};
}

class SwitchTest : public testsupport::DevServerFixture {
 protected:
  void SetUp() override {
    DevServerFixture::SetUp();
    Agent& agent = StartAgent();
    controller_ = Controller::NewController(*agent.transport);
    services_ = std::make_unique<Services>(*controller_);
    ASSERT_TRUE(controller_->Start());
    ASSERT_TRUE(controller_->WaitIdle(kWait));
    // Drops the four start entries made during set-up, so each test begins with running services
    // and an empty journal.
    services_->journal.Take();
  }
  void TearDown() override {
    // The controller holds pointers to the services and was built on the agent's transport, so it
    // goes first, then the services, and the fixture last.
    controller_.reset();
    services_.reset();
    DevServerFixture::TearDown();
  }

  transport::Response Switch(const devserver::StringMap& params) {
    auto response = Decode(server_->CallAgent("switch", params, "", kWait));
    // The reply can arrive before the group has been switched. Waiting here lets callers read the
    // journal and the service states straight away.
    EXPECT_TRUE(controller_->WaitIdle(kWait));
    return response;
  }

  // The (event, reason) pairs the server has received.
  std::vector<std::pair<std::string, std::string>> Events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : Records("agentEvent")) out.emplace_back(r["params"]["event"], r["params"]["reason"]);
    return out;
  }

  std::unique_ptr<Controller> controller_;
  std::unique_ptr<Services> services_;
};

TEST_F(SwitchTest, NamedStopThenStartSwitchesTheWholeGroup) {
  auto stopped = Switch({{"cmd", "stop"}, {"name", "logstash"}});
  EXPECT_EQ(stopped.Code, 200);
  EXPECT_TRUE(stopped.Success);
  EXPECT_EQ(stopped.Result, "success");
  // The named service first, on the command's own thread, then the group in reverse.
  EXPECT_THAT(services_->journal.Take(), ElementsAre("stop logstash", "stop collector.sar",
                                                     "stop collector.network", "stop config.check"));
  EXPECT_TRUE(controller_->IsStopped());
  // The event travels separately from the command's reply, so its arrival has to be waited for.
  ASSERT_TRUE(WaitRecords("agentEvent", 1));
  EXPECT_THAT(Events(), ElementsAre(std::pair<std::string, std::string>{
                            "stop", "stop logstash service by server command executed successfully."}));

  // The same pattern with the start order: logstash first, then the other three as registered.
  auto started = Switch({{"cmd", "start"}, {"name", "logstash"}});
  EXPECT_EQ(started.Code, 200);
  EXPECT_THAT(services_->journal.Take(), ElementsAre("start logstash", "start config.check",
                                                     "start collector.network", "start collector.sar"));
  EXPECT_TRUE(services_->AllRunning());
  ASSERT_TRUE(WaitRecords("agentEvent", 2));
  EXPECT_EQ(Events()[1], (std::pair<std::string, std::string>{
                             "start", "start logstash service by server command executed successfully."}));
}

TEST_F(SwitchTest, AllStopsEveryService) {
  // "_all" is not a registered name; it switches the group without singling out a service, and the
  // event text then names no service and no outcome.
  auto response = Switch({{"cmd", "stop"}, {"name", "_all"}});
  EXPECT_EQ(response.Code, 200);
  EXPECT_TRUE(services_->AllStopped());
  ASSERT_TRUE(WaitRecords("agentEvent", 1));
  EXPECT_THAT(Events(), ElementsAre(std::pair<std::string, std::string>{
                            "stop", "stop command that comes from server"}));

  response = Switch({{"cmd", "start"}, {"name", "_all"}});
  EXPECT_EQ(response.Code, 200);
  EXPECT_TRUE(services_->AllRunning());
  ASSERT_TRUE(WaitRecords("agentEvent", 2));
  EXPECT_EQ(Events()[1].second, "start command that comes from server");
}

TEST_F(SwitchTest, RefusedCommandsChangeNothing) {
  struct Case {
    devserver::StringMap params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"cmd", "restart"}, {"name", "logstash"}}, "not find switch command: restart"},
      {{{"name", "logstash"}}, "not find switch command: "},
      {{{"cmd", "start"}}, "service name is empty"},
      {{{"cmd", "stop"}, {"name", ""}}, "service name is empty"},
      {{{"cmd", "stop"}, {"name", "nosuch"}}, "can not find the service"},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    auto response = Switch(c.params);
    // Each refusal carries the same code, so the error text is what tells the cases apart.
    EXPECT_EQ(response.Code, 517) << c.error;
    EXPECT_FALSE(response.Success);
    EXPECT_EQ(response.Error, c.error);
    EXPECT_TRUE(response.Result.is_null());
  }
  // Switch has already waited for the controller to be idle, so an empty journal also rules out a
  // walk that was merely late.
  EXPECT_TRUE(services_->journal.Take().empty());
  EXPECT_TRUE(services_->AllRunning());
  // The log names the unknown service, while the reply to the server says only that it cannot be
  // found.
  EXPECT_EQ(logs.Count("Stop service err: cannot find the service:nosuch"), 1u);
  EXPECT_EQ(logs.Count("Start service err: service name is empty"), 1u);
  EXPECT_EQ(logs.Count("send stop event"), 0u);
  EXPECT_TRUE(Records("agentEvent").empty());
}

TEST_F(SwitchTest, FailingNamedServiceStillReportsAndSwitchesTheGroup) {
  (*services_)[1].fail_stop = "disk busy";
  // The reply carries the named service's own error, and the switch goes on: the remaining
  // services are stopped, and the failing one counts as stopped too.
  auto response = Switch({{"cmd", "stop"}, {"name", "logstash"}});
  EXPECT_EQ(response.Code, 517);
  EXPECT_EQ(response.Error, "disk busy");
  EXPECT_TRUE(services_->AllStopped());
  ASSERT_TRUE(WaitRecords("agentEvent", 1));
  EXPECT_THAT(Events(), ElementsAre(std::pair<std::string, std::string>{
                            "stop", "stop logstash service by server command executed failed. disk busy."}));
}

TEST(ControllerEventTest, UndeliveredEventLeavesOneWarning) {
  FakeGateway gateway;
  // Only the event is refused, with 510. Other calls succeed and receive a cid so that the
  // transport can start, and messages that are not calls get no answer.
  gateway.SetResponder([](int, const gateway::ZgwMessage& m) {
    if (m.MessageType() != gateway::kMessageTypeCall) return FakeGateway::Action::Silent();
    if (m.HandlerName() == "agentEvent")
      return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, "", 510, "timeout"));
    return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, R"({"Success":true,"Result":{"cid":"c-1"}})"));
  });
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  ASSERT_TRUE(agent.transport->Start());
  auto controller = Controller::NewController(*agent.transport);
  Services services(*controller);
  ASSERT_TRUE(controller->Start());
  // Opened after the start, so the counts below cover the stop alone.
  LogCapture logs;
  ASSERT_TRUE(controller->StopWithReason("cpu over limit"));
  // Checked without waiting, so this line must be logged before StopWithReason returns; the
  // outcome of the send arrives later and is waited for below.
  EXPECT_EQ(logs.Count("[Controller] send stop event to server, reason: cpu over limit"), 1u);
  ASSERT_TRUE(controller->WaitIdle(kWait));
  EXPECT_TRUE(services.AllStopped());
  ASSERT_TRUE(logs.WaitFor("[Controller] send stop event with cpu over limit reason to server error"));
  controller.reset();  // Joins the event task: nothing more comes.
  // Counted only after the join, so exactly one warning means the refused event was not reported a
  // second time.
  EXPECT_EQ(logs.Count("[Controller] send stop event with cpu over limit reason to server error call error "
                       "[510:timeout]."),
            1u);
  EXPECT_EQ(logs.Count("reason to server successfully"), 0u);
}

}  // namespace
}  // namespace ozmo::controller
