#include "devserver/server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <set>
#include <thread>

#include "fake_agent.h"
#include "server_fixture.h"
#include "support/eventually.h"

namespace ozmo::devserver {
namespace {

using gateway::ZgwMessage;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ConnectRequest;
using testsupport::FakeAgent;

// Adds the agent side to ServerFixture. Agents are locals of the test bodies, so they are gone
// before TearDown stops the server.
class DevServer : public testsupport::ServerFixture {
 protected:
  // StartServer must have run, since the port is read from server_; the system picked it, the
  // fixture having asked for port 0. The vpc_id and ip are what Handshake tells the server, while
  // the socket itself runs over loopback, so one test can play several hosts. A failed dial is
  // only recorded and the agent still returned, because ASSERT macros cannot be used in a function
  // that returns a value.
  std::unique_ptr<FakeAgent> Agent(const std::string& vpc_id = "vpc-a", const std::string& ip = "10.0.0.5",
                                   bool tls = false) {
    auto agent = std::make_unique<FakeAgent>(vpc_id, ip);
    EXPECT_TRUE(agent->Dial(server_->port(), tls));
    return agent;
  }

  // Returns the cid from Result, or an empty string if there is none in it. Use it only where the
  // handshake should succeed: it expects Code 200, and value() throws when Result is null, as it
  // is in a refusal. Tests of refused handshakes use CallJson instead.
  std::string Handshake(FakeAgent& agent) {
    json reply = agent.CallJson("connect", ConnectRequest(agent.vpc_id(), agent.ip()));
    EXPECT_EQ(reply["Code"], 200) << reply;
    EXPECT_EQ(reply["Success"], true) << reply;
    return reply["Result"].value("cid", "");
  }
};

TEST_F(DevServer, ConnectGivesOneCidPerHostAcrossHandshakesAndRestarts) {
  StartServer();
  auto agent = Agent();
  auto request =
      agent->Message(gateway::kMessageTypeCall, "connect", ConnectRequest("vpc-a", "10.0.0.5").dump());
  ASSERT_TRUE(agent->Send(request));
  auto reply = agent->Receive();
  ASSERT_TRUE(reply);
  // The agent matches the reply by its sync id, so the header comes back as sent apart from the direction.
  EXPECT_EQ(reply->getSyncId(), request.getSyncId());
  EXPECT_EQ(reply->MessageType(), gateway::kMessageTypeCall);
  EXPECT_EQ(reply->MessageDirection(), gateway::kDirectionResponse);
  EXPECT_EQ(reply->OuterReqId(), request.OuterReqId());
  EXPECT_EQ(reply->ConnectionId(), 1u);
  EXPECT_EQ(reply->InnerCode(), gateway::kInnerCodeSuccess);
  json body = json::parse(reply->Body());
  const std::string cid = body["Result"]["cid"];
  // The cid is taken from the reply itself, so this line checks the shape: exactly these four
  // members, and nothing but cid in Result.
  EXPECT_EQ(body, (json{{"Code", 200}, {"Success", true}, {"Error", ""}, {"Result", {{"cid", cid}}}}));
  EXPECT_THAT(cid, ::testing::StartsWith("dev-"));

  auto second = Agent();
  EXPECT_EQ(Handshake(*second), cid) << "a second connection of the same host";
  // The temporary agent lives to the end of the full expression, which keeps its connection open
  // during the handshake.
  EXPECT_NE(Handshake(*Agent("vpc-a", "10.0.0.6")), cid) << "another host";
  EXPECT_NE(Handshake(*Agent("vpc-b", "10.0.0.5")), cid) << "another VPC";

  agent.reset();
  second.reset();
  // Stops the first server and starts a second with the same output directory. The cid has to
  // match because it is worked out from the VPC and the address (see CidFor), not handed out by a
  // counter.
  StartServer();
  EXPECT_EQ(Handshake(*Agent()), cid) << "after a restart";
  StopServer();
  EXPECT_THAT(
      printed_,
      HasSubstr("connect vpcId=\"vpc-a\" ip=10.0.0.5 pid=42 v=1.5.0 host=\"box\" mode=host -> cid " + cid));
}

TEST_F(DevServer, EchoesGatewayHeartbeats) {
  StartServer();
  auto agent = Agent();
  // Two rounds, because the printed line checked below carries a count: the second beat must show
  // as #2.
  for (int i = 0; i < 2; ++i) {
    ZgwMessage hb = agent->Message(gateway::kMessageTypeHeartbeat, "HB", "HBMSGBODY");
    ASSERT_TRUE(agent->Send(hb));
    auto echo = agent->Receive();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->MessageDirection(), gateway::kDirectionResponse);
    // Everything else unchanged: compare the wire forms with the direction put back.
    echo->SetMessageDirection(gateway::kDirectionRequest);
    EXPECT_EQ(echo->Encode().bytes, hb.Encode().bytes);
  }
  StopServer();
  EXPECT_THAT(printed_, HasSubstr("gateway heartbeat #2"));
  EXPECT_TRUE(RequestRecords().empty()) << "gateway heartbeats are no calls";
}

TEST_F(DevServer, LogPushesLandInTheirLinesFiles) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  struct Case {
    std::string handler;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"sarLog", {"cpu 1 2 3", "with \"quotes\" and \\ and \u00e9"}},
      {"processLog", {"pid=1 init"}},
      {"networkLog", {"tcp 127.0.0.1:1 -> 127.0.0.1:2", "line\nwith a break"}},
      {"sarLog", {"cpu 4 5 6"}},
  };
  for (const auto& c : cases) {
    // The lines are wrapped twice: dumped to JSON text, which then becomes a string inside the
    // request. Quotes and backslashes are thus escaped at both levels, and the server has to undo
    // both. "size" is sent as text because a param that is not a string is refused.
    json request = {{"headers", {{"did", cid}, {"cid", cid}}},
                    {"params", {{"size", std::to_string(c.lines.size())}, {"msgs", json(c.lines).dump()}}}};
    // Log pushes travel gzip-compressed both ways.
    auto reply = agent->Call(c.handler, request, gateway::kVersionGzipBoth);
    ASSERT_TRUE(reply) << c.handler;
    EXPECT_EQ(json::parse(reply->Body())["Success"], true) << c.handler;
  }
  // The fourth push goes to the same file as the first, after its two lines, so pushes append and
  // keep their order.
  EXPECT_THAT(FileLines("sarLog.lines"),
              ::testing::ElementsAre("cpu 1 2 3", "with \"quotes\" and \\ and \u00e9", "cpu 4 5 6"));
  EXPECT_THAT(FileLines("processLog.lines"), ::testing::ElementsAre("pid=1 init"));
  // The break inside the log line is written as a backslash and an n, which keeps one log line on
  // one line of the file. The single backslash in the sarLog line above is written as it came.
  EXPECT_THAT(FileLines("networkLog.lines"),
              ::testing::ElementsAre("tcp 127.0.0.1:1 -> 127.0.0.1:2", "line\\nwith a break"));
  StopServer();
  EXPECT_THAT(printed_, HasSubstr("sarLog did=" + cid + " lines=1 (total 3)"));
}

TEST_F(DevServer, RecordsOneLinePerCallWithHeadersParamsAndSummary) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  const json with_cid = {{"headers", {{"cid", cid}}}};
  EXPECT_EQ(agent->CallJson("heartbeat", with_cid)["Success"], true);
  // Sent without headers on purpose: the server falls back on the cid of the earlier handshake and
  // says so in the summary of record 2.
  EXPECT_EQ(agent->CallJson("heartbeat", json::object())["Success"], true);
  EXPECT_EQ(
      agent->CallJson("agentEvent", {{"params", {{"event", "stop"}, {"reason", "cpu too high"}}}})["Code"],
      200);
  EXPECT_EQ(agent->CallJson("upgradeCallback", {{"params",
                                                 {{"status", "0"},
                                                  {"oldVersion", "1.5.0"},
                                                  {"newVersion", "1.6.0"},
                                                  {"currVersion", "1.5.0"},
                                                  {"message", "download failed"},
                                                  {"type", "OZMO_AGENT"}}}})["Success"],
            true);
  EXPECT_EQ(agent->CallJson("close", with_cid)["Success"], true);

  const auto records = RequestRecords();
  // One record per call in the order of the calls, handshake included, so the indexes below are 0
  // for connect, 1 and 2 for the heartbeats, 3 for agentEvent, 4 for upgradeCallback and 5 for
  // close.
  ASSERT_EQ(records.size(), 6u);
  std::vector<std::string> handlers;
  for (const auto& r : records) handlers.push_back(r["handler"]);
  EXPECT_THAT(handlers, ::testing::ElementsAre("connect", "heartbeat", "heartbeat", "agentEvent",
                                               "upgradeCallback", "close"));
  const json& event = records[3];
  EXPECT_EQ(event["params"], (json{{"event", "stop"}, {"reason", "cpu too high"}}));
  // The reason is quoted because it contains spaces; "stop" needs no quotes.
  EXPECT_EQ(event["summary"], "event=stop reason=\"cpu too high\"");
  // The agentEvent call carried no headers either, so this cid too comes from the handshake.
  EXPECT_EQ(event["cid"], cid);
  EXPECT_EQ(event["connection"], records[0]["connection"]);
  EXPECT_EQ(event["success"], true);
  EXPECT_GT(event["time"].get<int64_t>(), 1600000000);
  EXPECT_EQ(records[1]["headers"], (json{{"cid", cid}}));
  EXPECT_EQ(records[1]["summary"], "#1 cid=" + cid);
  EXPECT_EQ(records[2]["summary"], "#2 cid=" + cid + " (no cid header)");
  EXPECT_THAT(records[4]["summary"].get<std::string>(), HasSubstr("status=0 old=1.5.0 new=1.6.0"));
  EXPECT_EQ(records[0]["params"].size(), 18u);
}

TEST_F(DevServer, AnswersBadCallsAndKeepsTheConnection) {
  StartServer();
  auto agent = Agent();
  // A handler nobody knows is answered at the message level: the inner code says so and the body
  // comes back as it was sent. The bad bodies below do reach a handler and get a JSON reply with a
  // Code instead.
  auto unknown = agent->CallRaw("noSuchHandler", R"({"params":{}})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->InnerCode(), gateway::kInnerCodeNoHandler);
  EXPECT_EQ(unknown->Body(), R"({"params":{}})");

  struct Case {
    std::string handler;
    std::string body;
    int code;
  };
  // The two codes tell the stages apart. 513 means the body is not an object holding maps of
  // strings; 601 means the body was readable but the text in "msgs" is not an array of strings.
  const std::vector<Case> cases = {
      {"heartbeat", "not json", 513},
      {"heartbeat", "[1,2]", 513},
      {"heartbeat", R"({"params":{"n":1}})", 513},
      {"sarLog", R"({"params":{"size":"1","msgs":"not json"}})", 601},
      {"sarLog", R"({"params":{"size":"1","msgs":"[1]"}})", 601},
  };
  for (const auto& c : cases) {
    auto reply = agent->CallRaw(c.handler, c.body);
    ASSERT_TRUE(reply) << c.body;
    json body = json::parse(reply->Body());
    EXPECT_EQ(body["Code"], c.code) << c.body;
    EXPECT_EQ(body["Success"], false) << c.body;
    EXPECT_FALSE(body["Error"].get<std::string>().empty()) << c.body;
  }
  // peek gives end of file for a missing file and for an empty one, so either passes.
  EXPECT_FALSE(std::ifstream(OutPath("sarLog.lines")).peek() != EOF) << "refused pushes write no lines";
  EXPECT_FALSE(Handshake(*agent).empty()) << "the connection still serves";
  const auto records = RequestRecords();
  // One unknown handler, five bad bodies and one handshake: refused calls are recorded as well.
  // The handshake comes last here, so record 0 is the unknown handler and record 1 the first bad
  // body.
  ASSERT_EQ(records.size(), 7u);
  EXPECT_EQ(records[0]["innerCode"], 8034);
  EXPECT_TRUE(records[1].contains("error"));
}

TEST_F(DevServer, GarbageClosesOnlyThatConnection) {
  StartServer();
  // The second entry needs its explicit length of 6, since the text starts with a zero byte and
  // would otherwise be empty.
  const std::vector<std::string> garbage = {
      std::string(200, '\xff'),                        // Lengths far beyond the limits.
      std::string("\x00\x00\x00\x05\x00\x00", 6),      // A message cut short, then the end of the stream.
      std::string(63, '\0') + std::string(1000, 'x'),  // An empty message, then bytes that decode as garbage.
  };
  for (const auto& bytes : garbage) {
    auto agent = Agent();
    ASSERT_TRUE(agent->SendRaw(bytes));
    // Ends the sending side only, so replies can still be read. Without it the server could go on
    // waiting for the rest of the message that was cut short.
    agent->ShutdownWrite();
    // The server reads what it can and closes; whatever it sent first, the stream ends.
    for (int i = 0; i < 10 && agent->Receive(); ++i) {
    }
    EXPECT_TRUE(agent->ClosedByPeer());
  }
  EXPECT_FALSE(Handshake(*Agent()).empty()) << "the server still serves";
}

TEST_F(DevServer, ServesAsManyConnectionsAsTheLimitAllows) {
  ServerOptions options;
  options.max_connections = 2;
  StartServer(options);
  auto first = Agent("vpc-a");
  auto second = Agent("vpc-b");
  EXPECT_FALSE(Handshake(*first).empty());
  EXPECT_FALSE(Handshake(*second).empty());
  auto third = Agent("vpc-c");  // The dial is accepted by the kernel, then closed by the server.
  EXPECT_FALSE(third->Receive());
  EXPECT_TRUE(third->ClosedByPeer());
  second.reset();  // Its slot frees once the server has seen it close.
  // The server notices the closed connection in its own time, so an early attempt may still be
  // turned away. Each attempt dials a new agent, and that agent is destroyed when the attempt
  // ends.
  EXPECT_TRUE(testsupport::Eventually([&] {
    auto again = Agent("vpc-d");
    // CallJson and not Handshake, whose own checks would fail the test on an attempt that came too
    // early.
    return again->CallJson("connect", ConnectRequest("vpc-d", "10.0.0.5")).is_object();
  }));
  StopServer();  // What it printed is read once it has stopped.
  EXPECT_THAT(printed_, HasSubstr("2 connections are open"));
}

// 20,000 handshakes of distinct hosts grew the table of agents (and /status) without bound; it keeps as
// many as the connections, dropping the offline agent seen longest ago first and never an online one.
TEST_F(DevServer, AgentsTableIsBoundedAndDropsTheOldestOfflineAgentsFirst) {
  ServerOptions options;
  options.max_connections = 3;
  StartServer(options);
  auto cids = [&] {
    std::set<std::string> out;
    const json status = server_->Status();
    for (const auto& a : status["agents"]) out.insert(a["cid"].get<std::string>());
    return out;
  };
  auto a = Agent("vpc-a");
  auto b = Agent("vpc-b");
  Handshake(*a);
  Handshake(*b);
  // One connection names many hosts, as a fleet behind one address or a flood would.
  for (int i = 1; i <= 6; ++i) {
    const std::string vpc = "vpc-" + std::to_string(i);
    ASSERT_EQ(a->CallJson("connect", ConnectRequest(vpc, "10.0.0.5"))["Success"], true);
  }
  EXPECT_EQ(cids(), (std::set<std::string>{CidFor("vpc-a", "10.0.0.5"), CidFor("vpc-b", "10.0.0.5"),
                                           CidFor("vpc-6", "10.0.0.5")}));
  a.reset();
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->Status()["connections"].size() == 1; }));
  auto c = Agent("vpc-c");
  Handshake(*c);
  // vpc-a went offline before vpc-6 was last seen, so it goes first.
  EXPECT_EQ(cids(), (std::set<std::string>{CidFor("vpc-b", "10.0.0.5"), CidFor("vpc-6", "10.0.0.5"),
                                           CidFor("vpc-c", "10.0.0.5")}));
}

// A log push of `lines` under `did`, as the agent sends it.
json Push(FakeAgent& agent, const std::string& handler, const std::string& did,
          const std::vector<std::string>& lines) {
  // The did is the caller's choice and not taken from a handshake, so a test can push under an id
  // that is not the current one. No cid header is sent.
  json request = {{"headers", {{"did", did}}},
                  {"params", {{"size", std::to_string(lines.size())}, {"msgs", json(lines).dump()}}}};
  return agent.CallJson(handler, request, gateway::kVersionGzipBoth);
}

// Builds a command for SetFault. An empty handler set means the fault applies to all calls,
// connect included, as the refuse test shows. The fields not set here keep their defaults, so a
// delay must have its ms filled in by the caller.
FaultCommand Fault(std::string fault, std::set<std::string> handlers = {}, int64_t count = 0) {
  FaultCommand c;
  c.fault = std::move(fault);
  c.handlers = std::move(handlers);
  c.count = count;
  return c;
}

TEST_F(DevServer, CountsShippedLinesAndRepeatsPerDidAndHandler) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  EXPECT_EQ(Push(*agent, "sarLog", cid, {"t1 a", "t2 b"})["Success"], true);
  EXPECT_EQ(Push(*agent, "sarLog", cid, {"t2 b", "t3 c"})["Success"], true);
  EXPECT_EQ(Push(*agent, "networkLog", "dev-other", {"t1 a"})["Success"], true);
  EXPECT_EQ(Push(*agent, "sarLog", cid, {"t4 d"})["Success"], true);
  EXPECT_EQ(agent->CallJson("sarLog", {{"headers", {{"did", cid}}}, {"params", {{"msgs", "[1]"}}}})["Code"],
            601);
  const json shipping = server_->Shipping();
  ASSERT_EQ(shipping.size(), 2u) << shipping;
  const json& sar = shipping[0]["did"] == cid ? shipping[0] : shipping[1];
  EXPECT_EQ(sar, (json{{"did", cid},
                       {"handler", "sarLog"},
                       {"pushes", 3},
                       {"received", 5},
                       {"duplicates", 1},
                       {"unanswered", 0},
                       {"last", "t4 d"}}));
  EXPECT_EQ(server_->Status()["shipping"], shipping);
  StopServer();
  EXPECT_THAT(printed_, HasSubstr("did=dev-other lines=1 (total 1) (did is not the current cid " + cid));
}

TEST_F(DevServer, RefusedCallsAnswerSuccessFalseAndTakeNoLines) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  server_->SetFault(Fault("refuse", {"sarLog"}));
  json refused = Push(*agent, "sarLog", cid, {"t1 a"});
  // The answer is complete and well formed, with all four members, so the agent sees a failed call
  // and not a broken connection.
  EXPECT_EQ(refused,
            (json{{"Code", 500}, {"Success", false}, {"Error", kRefusedError}, {"Result", nullptr}}));
  EXPECT_EQ(agent->CallJson("heartbeat", json::object())["Success"], true) << "other handlers are served";
  // No handlers named, so connect is refused too. The new command replaces the earlier one, which
  // named only sarLog.
  server_->SetFault(Fault("refuse"));
  EXPECT_EQ(agent->CallJson("connect", ConnectRequest("vpc-a", "10.0.0.5"))["Success"], false);
  server_->SetFault(Fault("normal"));
  EXPECT_EQ(Push(*agent, "sarLog", cid, {"t2 b"})["Success"], true);

  EXPECT_THAT(FileLines("sarLog.lines"), ::testing::ElementsAre("t2 b"));
  // Only the line pushed after the return to normal counts; the refused one is in neither the file
  // nor the totals.
  EXPECT_EQ(server_->Shipping()[0]["received"], 1);
  const auto records = RequestRecords();
  // Connect, refused push, heartbeat, refused connect, push. A refused call is recorded with the
  // name of the fault, and a call that was served has no "fault" member at all.
  ASSERT_EQ(records.size(), 5u);
  EXPECT_EQ(records[1]["fault"], "refuse");
  EXPECT_EQ(records[1]["success"], false);
  EXPECT_FALSE(records[2].contains("fault"));
  // The counter outlives the mode: it still shows both refusals after the switch to normal.
  EXPECT_EQ(server_->Faults()["refused"], 2);
}

TEST_F(DevServer, HeldCallsStayUnansweredWhileTheConnectionLives) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  // Hold applies to calls, and a gateway heartbeat is not one. Its echo arriving first shows that
  // the call before it got no answer, so the test need not wait for a time-out.
  server_->SetFault(Fault("hold"));
  ASSERT_TRUE(agent->Send(agent->Message(gateway::kMessageTypeCall, "heartbeat", "{}")));
  // The echo of a gateway heartbeat sent after the held call is the next thing to arrive.
  ASSERT_TRUE(agent->Send(agent->Message(gateway::kMessageTypeHeartbeat, "HB", "HBMSGBODY")));
  auto next = agent->Receive();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->MessageType(), gateway::kMessageTypeHeartbeat);
  server_->SetFault(Fault("normal"));
  auto reply = agent->CallRaw("heartbeat", "{}");
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->MessageType(), gateway::kMessageTypeCall);
  // Success here belongs to the second call: leaving hold does not release what was held. A
  // delayed answer is different and is released by the change of mode.
  EXPECT_EQ(json::parse(reply->Body())["Result"], "success") << "the held call is never answered";
  EXPECT_EQ(RequestRecords()[1]["fault"], "hold");
  EXPECT_EQ(server_->Faults()["held"], 1);
}

TEST_F(DevServer, DropsTheConnectionsOfCallsForAsManyTimesAsAsked) {
  StartServer();
  // Two drops, for sarLog only. The heartbeat in each round is served and does not use up the
  // count.
  server_->SetFault(Fault("drop", {"sarLog"}, 2));
  for (int i = 0; i < 2; ++i) {
    // A new agent for each round, because the drop takes the whole connection with it and not just
    // the call.
    auto agent = Agent();
    EXPECT_EQ(agent->CallJson("heartbeat", json::object())["Success"], true) << "other handlers are served";
    ASSERT_TRUE(agent->Send(agent->Message(gateway::kMessageTypeCall, "sarLog", "{}")));
    EXPECT_TRUE(agent->ClosedByPeer()) << i;
  }
  auto agent = Agent();
  EXPECT_EQ(Push(*agent, "sarLog", "dev-x", {"t1 a"})["Success"], true);
  // After the second drop the server went back to normal by itself; the test never asked for it.
  // The push above could be served only because of that.
  EXPECT_EQ(server_->Faults()["mode"], "normal");
  EXPECT_EQ(server_->Faults()["dropped"], 2);
  EXPECT_THAT(FileLines("sarLog.lines"), ::testing::ElementsAre("t1 a"));
  StopServer();
  EXPECT_THAT(printed_, HasSubstr("closed (dropped by the fault switch)"));
}

TEST_F(DevServer, DelayedAnswersComeOnceTheSwitchIsNormal) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  FaultCommand delay = Fault("delay");
  delay.ms = 60000;
  server_->SetFault(delay);
  ASSERT_TRUE(agent->Send(agent->Message(gateway::kMessageTypeCall, "heartbeat", "{}")));
  // Waits until the server has counted the call as delayed. If the mode changed before the call
  // was handled, it would be answered at once and the test would show nothing about releasing.
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->Faults()["delayed"] == 1; }));
  // Well before the minute is up (the agent's read waits far less), the change releases the answer.
  server_->SetFault(Fault("normal"));
  auto reply = agent->Receive();
  ASSERT_TRUE(reply);
  EXPECT_EQ(json::parse(reply->Body())["Success"], true);
  // The handshake and the delayed call. The delay holds back the answer, not the work, so the
  // record is already written.
  EXPECT_EQ(RequestRecords().size(), 2u) << "a delayed call is served before its answer waits";
}

// A push the server took and stopped before answering: its lines are counted and kept apart as unanswered,
// since the agent rightly sends them again; an answered one is not.
TEST_F(DevServer, PushTakenButNotAnsweredIsCountedApart) {
  StartServer();
  auto agent = Agent();
  const std::string cid = Handshake(*agent);
  auto push = [&](const std::vector<std::string>& lines) {
    json request = {{"headers", {{"did", cid}}}, {"params", {{"msgs", json(lines).dump()}}}};
    return agent->Message(gateway::kMessageTypeCall, "sarLog", request.dump());
  };
  ASSERT_TRUE(agent->Send(push({"t1 answered"})));
  ASSERT_TRUE(agent->Receive());
  FaultCommand delay = Fault("delay");
  delay.ms = 60000;
  server_->SetFault(delay);
  ASSERT_TRUE(agent->Send(push({"t2 a", "t3 b"})));
  ASSERT_TRUE(testsupport::Eventually([&] { return server_->Faults()["delayed"] == 1; }));
  server_->Stop();
  EXPECT_THAT(FileLines("sarLog.lines"), ::testing::ElementsAre("t1 answered", "t2 a", "t3 b"));
  EXPECT_THAT(FileLines("sarLog.unanswered.lines"), ::testing::ElementsAre("t2 a", "t3 b"));
  EXPECT_EQ(server_->Shipping()[0]["unanswered"], 2) << server_->Shipping();
}

TEST_F(DevServer, NewCidOnEveryHandshakeWhileSwitchedOn) {
  StartServer();
  auto agent = Agent();
  const std::string lasting = Handshake(*agent);
  server_->SetFault(Fault("new-cid"));
  const std::string first = Handshake(*agent);
  const std::string second = Handshake(*agent);
  EXPECT_THAT(first, ::testing::StartsWith("dev-"));
  // A made-up cid has the same length as a lasting one: "dev-" and sixteen hex digits, twenty
  // characters in all.
  EXPECT_EQ(first.size(), lasting.size());
  EXPECT_NE(first, lasting);
  EXPECT_NE(second, first);
  EXPECT_EQ(agent->CallJson("heartbeat", {{"headers", {{"cid", second}}}})["Success"], true);
  const json status = server_->Status();
  // Three handshakes with three cids are still one agent, since agents are told apart by host.
  // "givenCid" is the last one handed out, while "cid" stays the one derived from the host, and
  // the switch to normal brings that one back.
  ASSERT_EQ(status["agents"].size(), 1u) << "still one host";
  EXPECT_EQ(status["agents"][0]["givenCid"], second);
  EXPECT_EQ(status["agents"][0]["cid"], lasting);
  server_->SetFault(Fault("normal"));
  EXPECT_EQ(Handshake(*agent), lasting);
  const auto records = RequestRecords();
  // Records 0 to 2 are the three handshakes, so the heartbeat is record 3. Its cid is compared
  // with the one given last, not with the lasting one, or the summary would carry a note.
  EXPECT_EQ(records[3]["summary"], "#1 cid=" + second) << "the cid then current, without a note";
}

TEST_F(DevServer, StopEndsWaitingCallsAndConnections) {
  StartServer();
  auto agent = Agent();
  Handshake(*agent);
  // Starts out holding a value, so the failure checked below can only have been stored by the
  // call.
  tools::Result<std::string> result = std::string();
  // CallAgent blocks until there is an answer, a time-out or a stop, hence the thread. Its limit
  // of 20 seconds is twice the 10 allowed below, so waiting for it would fail the test.
  std::thread caller([&] { result = server_->CallAgent("ping", {}, "", std::chrono::seconds(20)); });
  // The call reaches the fake agent, which never answers; Stop must not wait for the time-out.
  auto call = agent->Receive();
  ASSERT_TRUE(call);
  EXPECT_EQ(call->HandlerName(), "ping");
  const auto begin = std::chrono::steady_clock::now();
  // Stop is called directly and not through StopServer, which would also destroy the server while
  // the other thread is still inside CallAgent. TearDown calls Stop again later, so a second call
  // must do no harm.
  server_->Stop();
  // Joining comes before the reads of result, which the other thread writes.
  caller.join();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(10));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), kErrStopping);
  EXPECT_TRUE(agent->ClosedByPeer());
}

// A self-signed certificate for localhost, written as PEM files.
bool writeSelfSigned(const std::string& cert_path, const std::string& key_path) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  bool ok = key != nullptr && cert != nullptr;
  if (ok) {
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Valid from now for 3600 seconds, long enough for a test run.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"),
                               -1, -1, 0);
    // Issuer and subject are the same name and the certificate is signed with its own key, which
    // is what makes it self-signed. Signing comes last because the signature covers the fields set
    // before it.
    X509_set_issuer_name(cert, name);
    // X509_sign returns the size of the signature, and 0 when it fails.
    ok = X509_sign(cert, key, EVP_sha256()) > 0;
  }
  if (ok) {
    FILE* c = std::fopen(cert_path.c_str(), "w");
    FILE* k = std::fopen(key_path.c_str(), "w");
    ok = c != nullptr && k != nullptr && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    // Each file is closed only if it was opened, since fclose must not be given a null pointer.
    // Closing also flushes, so the files are complete when the server loads them.
    if (c != nullptr) std::fclose(c);
    if (k != nullptr) std::fclose(k);
  }
  // Reached on success and failure alike; both free functions accept null.
  X509_free(cert);
  EVP_PKEY_free(key);
  return ok;
}

TEST_F(DevServer, ServesTls) {
  const std::string cert = dir_.Join("cert.pem");
  const std::string key = dir_.Join("key.pem");
  ASSERT_TRUE(writeSelfSigned(cert, key));
  ServerOptions options;
  options.tls_cert = cert;
  options.tls_key = key;
  StartServer(options);
  auto agent = Agent("vpc-a", "10.0.0.5", /*tls=*/true);
  const std::string cid = Handshake(*agent);
  // The id equals the one computed directly, so TLS changes the transport and not who the agent
  // is.
  EXPECT_EQ(cid, CidFor("vpc-a", "10.0.0.5"));
  ASSERT_TRUE(agent->Send(agent->Message(gateway::kMessageTypeHeartbeat, "HB", "HBMSGBODY")));
  auto echo = agent->Receive();
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Body(), "HBMSGBODY");

  // A plain client on the TLS port is turned away without harm.
  auto plain = Agent();
  // The dial itself works, being plain TCP; the failure shows only when the call gets no reply.
  // The next line then uses the first agent's TLS connection to show that it was not disturbed.
  EXPECT_FALSE(plain->CallRaw("heartbeat", "{}"));
  EXPECT_EQ(agent->CallJson("heartbeat", json::object())["Success"], true);
}

TEST(DevServerStart, RefusesBadSettings) {
  testsupport::TempDir dir;
  std::ostringstream out;
  struct Case {
    std::string name;
    ServerOptions options;
    std::string error;
  };
  ServerOptions half_tls;
  half_tls.tls_cert = dir.Join("cert.pem");
  ServerOptions missing_files;
  missing_files.tls_cert = dir.Join("none.pem");
  missing_files.tls_key = dir.Join("none.key");
  ServerOptions bad_host;
  bad_host.host = "not an address";
  ServerOptions bad_out;
  // The output directory is placed under a regular file, so it cannot be created, whoever runs the
  // test.
  bad_out.out_dir = dir.Write("a-file", "x") + "/sub";
  // Copies each case, because the loop fills in the options before use.
  for (auto c : std::vector<Case>{{"cert without key", half_tls, "--tls-cert and --tls-key go together"},
                                  {"missing files", missing_files, "tls: cannot load certificate"},
                                  {"bad host", bad_host, "listen not an address:0"},
                                  {"output under a file", bad_out, "create output directory"}}) {
    // A port picked by the system and no control port keep the cases from failing over a port in
    // use. The 0 also shows up in the expected text "not an address:0".
    c.options.port = 0;
    c.options.control_port = -1;
    // Sends output to the temporary directory and not to the default path under the working
    // directory. The last case has set its own path and must keep it.
    if (c.options.out_dir == kDefaultOutDir) c.options.out_dir = dir.Join("out");
    Server server(c.options, out);
    // Bad settings are reported by Start through its result; constructing the server with them
    // raises no error.
    auto ok = server.Start();
    ASSERT_FALSE(ok) << c.name;
    EXPECT_THAT(ok.error().text(), HasSubstr(c.error)) << c.name;
  }
}

}  // namespace
}  // namespace ozmo::devserver
