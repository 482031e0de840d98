#include "devserver/control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <functional>
#include <thread>

#include "devserver/options.h"
#include "fake_agent.h"
#include "server_fixture.h"

namespace ozmo::devserver {
namespace {

using gateway::ZgwMessage;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ConnectRequest;
using testsupport::FakeAgent;

constexpr std::string_view kPong = R"({"Code":200,"Success":true,"Error":"","Result":"success"})";

class Control : public testsupport::ServerFixture {
 protected:
  // Finishes the connect handshake before returning, so the server already knows this vpc id and
  // ip when a command follows. The handshake is itself a request, which the status test counts. A
  // failure is recorded but does not end the test here.
  std::unique_ptr<FakeAgent> Agent(const std::string& vpc_id = "vpc-a", const std::string& ip = "10.0.0.5") {
    auto agent = std::make_unique<FakeAgent>(vpc_id, ip);
    EXPECT_TRUE(agent->Dial(server_->port()));
    EXPECT_EQ(agent->CallJson("connect", ConnectRequest(vpc_id, ip))["Success"], true);
    return agent;
  }

  // Runs the command line `args` as the second invocation would.
  int Run(std::vector<std::string> args) {
    args.push_back("--control-port=" + std::to_string(server_->control_port()));
    auto inv = ParseCommandLine(args);
    EXPECT_TRUE(inv) << inv.error().text();
    // Tests run several commands and some compare the whole output, so text left from an earlier
    // command must go first.
    out_.str("");
    err_.str("");
    return RunControlCommand(static_cast<uint16_t>(inv->control_port), inv->command, out_, err_);
  }

  // Runs `args` while `agent` takes one server call, answered by `answer` (which edits the message into
  // the reply, or returns false to stay silent); the call as received lands in `received`.
  int RunAnswering(FakeAgent& agent, const std::vector<std::string>& args, ZgwMessage& received,
                   const std::function<bool(ZgwMessage&)>& answer) {
    // The agent has to listen while Run blocks in this thread, hence the second thread. Receive
    // gives up after kReadLimit, so the join below returns even when no call arrives.
    std::thread serving([&] {
      auto call = agent.Receive();
      if (!call) return;
      received = *call;
      // The reply is the received call edited in place, so ids, handler name and identity stay
      // those of the request. The copy in `received` is taken first and keeps the request
      // direction.
      call->SetMessageDirection(gateway::kDirectionResponse);
      if (answer(*call)) agent.Send(*call);
    });
    const int code = Run(args);
    // Only after the join may the caller read `received`, which the other thread writes without a
    // lock.
    serving.join();
    return code;
  }

  std::ostringstream out_;
  std::ostringstream err_;
};

TEST_F(Control, CommandsReachTheAgentAndPrintItsResponse) {
  StartServer();
  auto agent = Agent();
  struct Case {
    std::vector<std::string> args;
    std::string handler;
    StringMap params;
    std::string reply;
    int exit_code;
  };
  // The params column shows how words become parameters: "switch stop logstash" gives cmd and
  // name, upgrade adds a type that was not typed, and call splits "a=b" at the equals sign and
  // keeps "empty=" as an empty value. The 517 reply is delivered and printed like the others, yet
  // exits with 1 because its Success is false.
  const std::vector<Case> cases = {
      {{"ping"}, "ping", {}, std::string(kPong), 0},
      {{"switch", "stop", "logstash"},
       "switch",
       {{"cmd", "stop"}, {"name", "logstash"}},
       std::string(kPong),
       0},
      {{"switch", "start", "nope"},
       "switch",
       {{"cmd", "start"}, {"name", "nope"}},
       R"({"Code":517,"Success":false,"Error":"can not find the service","Result":null})",
       1},
      {{"upgrade", "1.6.0", "0123456789abcdef0123456789abcdef"},
       "upgrade",
       {{"version", "1.6.0"}, {"md5", "0123456789abcdef0123456789abcdef"}, {"type", "OZMO_AGENT"}},
       R"({"Code":200,"Success":true,"Error":"","Result":{"currVersion":"1.5.0","status":"2"}})",
       0},
      {{"call", "custom", "a=b", "empty="}, "custom", {{"a", "b"}, {"empty", ""}}, std::string(kPong), 0},
  };
  for (const auto& c : cases) {
    ZgwMessage received;
    const int code = RunAnswering(*agent, c.args, received, [&](ZgwMessage& m) {
      m.SetBody(c.reply);
      return true;
    });
    EXPECT_EQ(code, c.exit_code) << c.args[0] << " " << err_.str();
    EXPECT_EQ(out_.str(), c.reply + "\n") << c.args[0];
    EXPECT_EQ(received.HandlerName(), c.handler);
    EXPECT_EQ(received.MessageType(), gateway::kMessageTypeCall);
    EXPECT_EQ(received.MessageDirection(), gateway::kDirectionRequest);
    EXPECT_EQ(received.ClientVpcId(), "vpc-a") << "addressed with the agent's own identity";
    json body = json::parse(received.Body());
    EXPECT_EQ(body["params"], json(c.params)) << c.args[0];
    // The request id stands twice in a call, in the body's headers and in the gateway header, and
    // both must agree.
    EXPECT_EQ(body["headers"]["rid"], received.OuterReqId());
  }
  StopServer();
  EXPECT_THAT(printed_, HasSubstr("<- switch cmd=\"stop\" name=\"logstash\""));
  EXPECT_THAT(printed_, HasSubstr(std::string("ping reply ") + std::string(kPong)));
}

// Each step fails at a later or different point: no agent, an error code, silence, an unreadable
// body, an unknown cid, no server. The first needs to run before an agent connects and the last
// after the server stops.
TEST_F(Control, FailuresExitOne) {
  StartServer();
  EXPECT_EQ(Run({"ping"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("no agent connected"));

  auto agent = Agent();
  ZgwMessage received;
  // The body still holds the request's own JSON, so the failure has to be found through the inner
  // code.
  EXPECT_EQ(RunAnswering(*agent, {"ping"}, received,
                         [](ZgwMessage& m) {
                           m.SetInnerCode(gateway::kInnerCodeNoHandler);
                           m.SetInnerMsg("can not get client handler by handlerName");
                           return true;
                         }),
            1);
  EXPECT_THAT(err_.str(), HasSubstr("inner code 8034: can not get client handler by handlerName"));

  // The agent does take the call off its stream before staying silent, so the next step does not
  // receive this one.
  EXPECT_EQ(RunAnswering(*agent, {"ping", "--timeout=300ms"}, received, [](ZgwMessage&) { return false; }),
            1);
  EXPECT_THAT(err_.str(), HasSubstr("no reply from the agent within 300 ms"));

  EXPECT_EQ(RunAnswering(*agent, {"ping"}, received,
                         [](ZgwMessage& m) {
                           m.SetBody("not json");
                           return true;
                         }),
            1);
  EXPECT_THAT(err_.str(), HasSubstr("not a Response document"));

  // Plain Run is enough, since no call may reach the connected agent: a cid that matches nobody
  // does not fall back to it.
  EXPECT_EQ(Run({"ping", "--cid=dev-0000000000000000"}), 1);
  EXPECT_THAT(err_.str(), HasSubstr("no connected agent has cid dev-0000000000000000"));

  // Run asks server_ for the port, so this step saves the port before the stop and builds its
  // command by hand. The direct call does not empty err_ either, which is why a substring is
  // looked for.
  const uint16_t port = server_->control_port();
  StopServer();
  ControlCommand ping;
  ping.handler = "ping";
  EXPECT_EQ(RunControlCommand(port, ping, out_, err_), 1);
  EXPECT_THAT(err_.str(), HasSubstr("cannot reach the control endpoint"));
}

// A page of any site sent "switch stop" to the agent through the endpoint (a no-cors fetch of text/plain)
// and could read /status under a name rebound to 127.0.0.1: the web view's checks hold here too.
TEST_F(Control, ABrowserPageCannotDriveTheEndpoint) {
  StartServer();
  auto agent = Agent();
  const std::string port = std::to_string(server_->control_port());
  httplib::Client http("127.0.0.1", server_->control_port());
  const std::string stop = R"({"handler":"switch","params":{"cmd":"stop","name":"collector.sar"}})";
  const std::string refuse = R"({"fault":"refuse"})";
  const httplib::Headers evil_origin{{"Origin", "http://evil.example"}};
  const httplib::Headers evil_host{{"Host", "evil.example:" + port}};
  struct Case {
    const char* name;
    std::function<httplib::Result()> send;
    int status;
  };
  const Case cases[] = {
      {"call as text", [&] { return http.Post("/call", stop, "text/plain"); }, 415},
      {"call as a form", [&] { return http.Post("/call", stop, "application/x-www-form-urlencoded"); }, 415},
      {"call from a page", [&] { return http.Post("/call", evil_origin, stop, "application/json"); }, 403},
      {"call to a rebound name", [&] { return http.Post("/call", evil_host, stop, "application/json"); },
       403},
      {"fault as text", [&] { return http.Post("/faults", refuse, "text/plain"); }, 415},
      {"fault from a page", [&] { return http.Post("/faults", evil_origin, refuse, "application/json"); },
       403},
      {"status of a rebound name", [&] { return http.Get("/status", evil_host); }, 403},
      {"faults of a rebound name", [&] { return http.Get("/faults", evil_host); }, 403},
      {"status",
       [&] {
         return http.Get("/status", {{"Host", "localhost:" + port}});
       },
       200},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, c.status) << c.name << ": " << res->body;
  }
  EXPECT_EQ(server_->Faults()["mode"], "normal");

  // The first call the agent sees is the one sent from its own origin: none of the refused ones got there.
  ZgwMessage received;
  std::thread serving([&] {
    auto call = agent->Receive();
    if (!call) return;
    received = *call;
    call->SetMessageDirection(gateway::kDirectionResponse);
    call->SetBody(std::string(kPong));
    agent->Send(*call);
  });
  auto own = http.Post("/call", {{"Origin", "http://127.0.0.1:" + port}}, R"({"handler":"ping"})",
                       "application/json");
  serving.join();
  ASSERT_TRUE(own);
  EXPECT_EQ(own->status, 200) << own->body;
  EXPECT_EQ(received.HandlerName(), "ping");
}

TEST_F(Control, CidPicksTheAgentOtherwiseTheOneThatSpokeLast) {
  StartServer();
  auto first = Agent("vpc-a", "10.0.0.1");
  auto second = Agent("vpc-a", "10.0.0.2");
  ZgwMessage received;
  auto pong = [](ZgwMessage& m) {
    m.SetBody(std::string(kPong));
    return true;
  };
  // The second agent connected last, so a ping without a cid goes to it. Its reply makes it the
  // latest speaker again, so the next ping can reach the first agent only through the cid.
  EXPECT_EQ(RunAnswering(*second, {"ping"}, received, pong), 0);
  EXPECT_EQ(RunAnswering(*first, {"ping", "--cid", CidFor("vpc-a", "10.0.0.1")}, received, pong), 0);
  EXPECT_EQ(received.ClientIp(), gateway::IpToNumber("10.0.0.1"));
}

TEST_F(Control, StatusListsAgentsAndCounts) {
  StartServer();
  auto agent = Agent();
  EXPECT_EQ(agent->CallJson("heartbeat", json::object())["Success"], true);
  EXPECT_EQ(Run({"status"}), 0);
  json status = json::parse(out_.str());
  ASSERT_EQ(status["agents"].size(), 1u);
  const json& a = status["agents"][0];
  EXPECT_EQ(a["cid"], CidFor("vpc-a", "10.0.0.5"));
  EXPECT_EQ(a["handshakes"], 1);
  EXPECT_EQ(a["heartbeats"], 1);
  // Two requests: the connect made in Agent and the heartbeat above.
  EXPECT_EQ(a["requests"], 2);
  EXPECT_EQ(a["connections"].size(), 1u);
  EXPECT_EQ(status["connections"][0]["cid"], a["cid"]);
}

TEST_F(Control, FaultVerbsSwitchTheServerAndReadingsPrintJson) {
  StartServer();
  EXPECT_EQ(Run({"refuse", "sarLog"}), 0) << err_.str();
  json state = json::parse(out_.str());
  EXPECT_EQ(state["mode"], "refuse");
  EXPECT_EQ(state["handlers"], json({"sarLog"}));
  EXPECT_EQ(server_->Faults(), state);
  EXPECT_EQ(Run({"delay", "20"}), 0);
  EXPECT_EQ(Run({"faults"}), 0);
  state = json::parse(out_.str());
  EXPECT_EQ(state["mode"], "refuse") << "a delay leaves the mode";
  EXPECT_EQ(state["delayMs"], 20);
  EXPECT_EQ(Run({"normal"}), 0);
  EXPECT_EQ(json::parse(out_.str())["delayMs"], 0);

  auto agent = Agent();
  json push = {{"headers", {{"did", "dev-x"}}}, {"params", {{"size", "1"}, {"msgs", R"(["t1 a"])"}}}};
  // This push succeeds only because "normal" ended the refusal of sarLog set above.
  EXPECT_EQ(agent->CallJson("sarLog", push)["Success"], true);
  EXPECT_EQ(Run({"shipping"}), 0);
  EXPECT_EQ(json::parse(out_.str())[0]["last"], "t1 a");

  // A fault the endpoint does not know (the command line never builds one) is its 400.
  ControlCommand bad;
  bad.set_fault = true;
  bad.fault.fault = "explode";
  EXPECT_EQ(RunControlCommand(server_->control_port(), bad, out_, err_), 1);
  EXPECT_THAT(err_.str(), HasSubstr("unknown fault \"explode\""));
}

TEST_F(Control, CallsReachAHostByTheCidItWasGivenLast) {
  StartServer();
  auto agent = Agent();
  EXPECT_EQ(Run({"new-cid"}), 0);
  json reply = agent->CallJson("connect", ConnectRequest("vpc-a", "10.0.0.5"));
  const std::string given = reply["Result"]["cid"];
  // Were both cids equal, the ping below would prove nothing about the newer one.
  ASSERT_NE(given, CidFor("vpc-a", "10.0.0.5"));
  ZgwMessage received;
  EXPECT_EQ(RunAnswering(*agent, {"ping", "--cid", given}, received,
                         [](ZgwMessage& m) {
                           m.SetBody(std::string(kPong));
                           return true;
                         }),
            0)
      << err_.str();
}

}  // namespace
}  // namespace ozmo::devserver
