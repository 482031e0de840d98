/*
 * Tests the periodic heartbeat, the history it fills and the answer to a server's ping. Most send
 * tests call sendHeartbeat directly against a FakeGateway whose reply is set through Answer, so
 * nothing depends on the ticker. Each send leaves one entry in a SnapshotList, either the test's
 * own or the process-wide one. The fixture tests run against a development server instead and
 * compare what the agent recorded with what the server received.
 */
#include "heartbeat/heartbeat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>

#include "heartbeat/handler.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/transport_fixture.h"

namespace ozmo::heartbeat {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testsupport::Agent;
using testsupport::Eventually;
using testsupport::FakeGateway;
using testsupport::kWait;
using testsupport::LogCapture;

std::vector<HBSnapshot> Entries(const SnapshotList& list) {
  std::vector<HBSnapshot> out;
  list.Foreach(
      [&](const HBSnapshot& s) -> tools::Result<void> {
        out.push_back(s);
        return {};
      },
      false);
  return out;
}

// Cut to whole seconds, the unit of the snapshot's Timestamp, so the bounds taken around a send
// can be compared with it directly.
int64_t UnixSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What the fake server answers to every call; the test may change it between calls.
struct Answer {
  std::mutex mu;
  std::string body;   // Guarded by mu.
  uint32_t code = 0;  // Inner code; guarded by mu.

  void Set(std::string b, uint32_t c = 0) {
    std::lock_guard lock(mu);
    body = std::move(b);
    code = c;
  }
  FakeGateway::Responder Responder() {
    // The callback keeps a pointer to this Answer, so an Answer is declared before its gateway and
    // thus destroyed after it.
    return [this](int, const gateway::ZgwMessage& m) {
      // Only calls get a reply; other message types are left unanswered.
      if (m.MessageType() != gateway::kMessageTypeCall) return FakeGateway::Action::Silent();
      std::lock_guard lock(mu);
      return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, body, code, "timeout"));
    };
  }
};

TEST(HeartbeatNewTest, RefusesPeriodsTheTickerCannotRun) {
  Agent agent(1);
  ASSERT_TRUE(agent.transport);
  const std::vector<std::pair<std::chrono::nanoseconds, std::string>> cases = {
      {std::chrono::nanoseconds(0), "got 0s"}, {-std::chrono::seconds(1), "got -1s"}};
  for (const auto& [period, got] : cases) {
    auto hb = Heartbeat::New(period, *agent.transport);
    ASSERT_FALSE(hb) << got;
    // Position 0 means that the message must begin with this text, not merely contain it.
    EXPECT_EQ(hb.error().text().find(kErrBadPeriod), 0u);
    EXPECT_THAT(hb.error().text(), HasSubstr(got));
  }
  EXPECT_TRUE(Heartbeat::New(std::chrono::seconds(5), *agent.transport));
}

TEST(PingHandlerTest, AnswersSuccessWhateverTheParams) {
  auto ping = GetPingHandler();
  LogCapture logs;
  for (const char* body : {"{}", R"({"params":{"anything":"at all"}})"}) {
    auto reply = ping->Handle(std::string(body));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
  }
  EXPECT_EQ(logs.Count("Receive server ping request"), 2u);
}

TEST(HistoryTest, ProcessListKeepsThe36Newest) {
  Answer answer;
  answer.Set(R"({"Code":500,"Success":false,"Error":"down"})");
  FakeGateway gateway;
  gateway.SetResponder(answer.Responder());
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  // Without a history argument the entries go to the process-wide list. Start is not called, so
  // the only sends are those made in the loop.
  auto hb = Heartbeat::New(std::chrono::hours(1), *agent.transport);
  ASSERT_TRUE(hb);
  for (int i = 0; i < 40; ++i) {
    // Sends 0 to 3 are refused and 4 to 39 succeed. That leaves 36 successes, just enough to push
    // out the four failures and whatever was in the list before.
    if (i == 4) answer.Set(R"({"Code":200,"Success":true})");
    (*hb)->sendHeartbeat();
  }
  auto entries = Entries(HBSnapshotList());
  ASSERT_EQ(entries.size(), kSnapshotCapacity);
  for (const auto& e : entries) EXPECT_TRUE(e.Success);  // The four failures were the oldest.
}

TEST(HeartbeatSendTest, FailuresAreRecordedAndLogged) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t inner_code;
    std::string logged;
  };
  // A send can fail in three ways here: the body says Success false, the reply carries an inner
  // code, or the body is not JSON. Each must leave a failed entry and one log line.
  const std::vector<Case> cases = {
      {"refused", R"({"Code":500,"Success":false,"Error":"down"})", 0,
       "[heartbeat] send failed. {Code:500 Success:false Error:down Result:null}"},
      {"server inner code", "", 510, "[heartbeat] send failed. call error [510:timeout]"},
      {"not a response", "<html>", 0, "[heartbeat] send failed. decode response: not JSON"},
      {"success", R"({"Code":200,"Success":true})", 0, ""},
  };
  for (const auto& c : cases) {
    Answer answer;
    answer.Set(c.body, c.inner_code);
    FakeGateway gateway;
    gateway.SetResponder(answer.Responder());
    Agent agent(gateway.port());
    ASSERT_TRUE(agent.transport);
    // A list of its own for each case, so that exactly one entry can be expected.
    SnapshotList history(kSnapshotCapacity);
    auto hb = Heartbeat::New(std::chrono::hours(1), *agent.transport, &history);
    ASSERT_TRUE(hb);
    LogCapture logs;
    const int64_t before = UnixSeconds();
    (*hb)->sendHeartbeat();
    const int64_t after = UnixSeconds();
    auto entries = Entries(history);
    ASSERT_EQ(entries.size(), 1u) << c.name;
    EXPECT_EQ(entries[0].Success, c.logged.empty()) << c.name;
    EXPECT_GE(entries[0].Timestamp, before);
    EXPECT_LE(entries[0].Timestamp, after);
    // The prefix is counted apart from the full text below, so an extra failure line with other
    // wording would also be noticed.
    EXPECT_EQ(logs.Count("[heartbeat] send failed."), c.logged.empty() ? 0u : 1u) << c.name;
    if (!c.logged.empty()) {
      EXPECT_EQ(logs.Count(c.logged), 1u) << c.name;
    }
  }
}

using HeartbeatDevServerTest = testsupport::DevServerFixture;

TEST_F(HeartbeatDevServerTest, BeatsEveryPeriodWithTheCid) {
  Agent& agent = StartAgent();
  SnapshotList history(kSnapshotCapacity);
  auto hb = Heartbeat::New(milliseconds(30), *agent.transport, &history);
  ASSERT_TRUE(hb);
  LogCapture logs;
  ASSERT_TRUE((*hb)->Start());
  EXPECT_EQ(logs.Count("[heartbeat] start successfully. cid: " + agent.info.Cid() +
                       ", ver: 1.5.0, vpcId: vpc-test"),
            1u);
  // At least three, not exactly three, because the ticker keeps running while the test polls.
  ASSERT_TRUE(Eventually([&] { return history.Size() >= 3; }));
  // Stopped before the history is read, so the entries checked are from finished beats.
  ASSERT_TRUE((*hb)->Stop());
  for (const auto& e : Entries(history)) EXPECT_TRUE(e.Success);
  // The server keeps its own records, so they are awaited separately from the agent's history.
  ASSERT_TRUE(WaitRecords("heartbeat", 3));
  for (const auto& r : Records("heartbeat")) {
    EXPECT_EQ(r["headers"]["cid"], agent.info.Cid());
    EXPECT_TRUE(r["params"].empty());
  }
}

TEST_F(HeartbeatDevServerTest, NothingRecordedBeforeTheFirstPeriod) {
  Agent& agent = StartAgent();
  SnapshotList history(kSnapshotCapacity);
  auto hb = Heartbeat::New(std::chrono::hours(1), *agent.transport, &history);
  ASSERT_TRUE(hb);
  ASSERT_TRUE((*hb)->Start());
  // 100 ms is far below the one-hour period, so an entry here could only come from a beat sent at
  // once by Start.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(history.Size(), 0u);
  EXPECT_TRUE(Records("heartbeat").empty());
}

TEST_F(HeartbeatDevServerTest, ServerPingIsAnswered) {
  Agent& agent = StartAgent();
  // Start is not called: creating the heartbeat is enough for pings to be answered.
  auto hb = Heartbeat::New(std::chrono::hours(1), *agent.transport);
  ASSERT_TRUE(hb);
  auto reply = server_->CallAgent("ping", {{"x", "y"}}, "", kWait);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
}

}  // namespace
}  // namespace ozmo::heartbeat
