#include "transport/transport.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "devserver/records.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/transport_fixture.h"
#include "tools/metrics.h"

namespace ozmo::transport {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testsupport::Agent;
using testsupport::Eventually;
using testsupport::FakeGateway;
using testsupport::kWait;
using testsupport::LogCapture;

// A running adapter with a fixed answer that counts its calls.
class Fixed : public RequestHandler {
 public:
  explicit Fixed(std::string result) : result_(std::move(result)) {}
  Response Handle(const Request&) override {
    ++calls;
    return Response{200, true, "", result_};
  }
  // Atomic because Handle may run on another thread than the test that reads the count.
  std::atomic<int> calls{0};

 private:
  std::string result_;
};

// Answers every call with `body` (connect and the rest alike), gateway heartbeats with their echo.
FakeGateway::Responder AnswerWith(std::function<std::string()> body, uint32_t code = 0,
                                  std::string msg = "ok") {
  return [body = std::move(body), code, msg](int, const gateway::ZgwMessage& m) {
    // Answers sent by the agent arrive here too, and replying to an answer would make no sense, so
    // they are only received.
    if (m.MessageDirection() != gateway::kDirectionRequest) return FakeGateway::Action::Silent();
    // Heartbeats are handled before body, code and msg come into play, so a scripted failure does
    // not touch them.
    if (m.MessageType() == gateway::kMessageTypeHeartbeat)
      return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, m.Body()));
    // The body is produced anew for each message, so a callable that captures by reference gives
    // the value of that moment.
    return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, body(), code, msg));
  };
}

// The process's call counters of "connect": calls, failures.
std::pair<double, double> ConnectCounts() {
  const tools::metrics::Labels labels = {{"handler", "connect"}};
  return {tools::metrics::Get(tools::metrics::kCalls, labels).Value(),
          tools::metrics::Get(tools::metrics::kCallFailures, labels).Value()};
}

size_t CallsOf(const FakeGateway& gateway, const std::string& handler) {
  size_t n = 0;
  for (const auto& r : gateway.received(gateway::kMessageTypeCall, gateway::kDirectionRequest)) {
    // The comparison adds 1 or 0. Asking only for call requests keeps heartbeats and the agent's
    // own answers out of the count.
    n += r.message.HandlerName() == handler;
  }
  return n;
}

TEST(SplitEndpointTest, HostAndPort) {
  struct Case {
    std::string endpoint;
    std::string host;
    uint32_t port;
    std::string error;  // Part of the error; empty for success.
  };
  // A valid port is 1 to 65535, so 0 and 65536 are the nearest refusals. 99999999999 does not fit
  // 32 bits and must still be reported as out of range, not wrapped into some valid port. A sign,
  // a blank or a trailing letter makes the text not a decimal number.
  const std::vector<Case> cases = {
      {"gw.example:8443", "gw.example", 8443, ""},
      {"127.0.0.1:1", "127.0.0.1", 1, ""},
      {"host:abc", "", 0, "parse port \"abc\" of endpoint \"host:abc\": not a decimal number"},
      {"host:", "", 0, "not a decimal number"},
      {"host:-1", "", 0, "not a decimal number"},
      {"host:80x", "", 0, "not a decimal number"},
      {"host: 80", "", 0, "not a decimal number"},
      {"a:b:9", "", 0, "parse port \"b:9\""},  // Split at the first colon.
      {"host:0", "", 0, "out of range"},
      {"host:65536", "", 0, "out of range"},
      {"host:99999999999", "", 0, "out of range"},
      {"host", "", 0, std::string(kErrEndpointFormat)},
  };
  for (const auto& c : cases) {
    auto r = internal::SplitEndpoint(c.endpoint);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.endpoint << ": " << r.error().text();
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.endpoint;
      EXPECT_THAT(r.error().text(), HasSubstr(c.error)) << c.endpoint;
    }
  }
}

TEST(TransportNewTest, GatewayConfigurationFromConfigAndMetadata) {
  for (bool secure : {false, true}) {
    meta::Meta info;
    info.VpcId = "vpc-9";
    info.Ip = "10.1.2.3";
    gateway::ZgwClient client(testsupport::FastClient());
    config::TransportConfig config;
    config.Endpoint = "gw.example:8443";
    config.Secure = secure;
    config.CaFile = "/etc/ca.pem";
    auto t = Transport::New(config, TransportOptions{&client, &info});
    ASSERT_TRUE(t) << t.error().text();
    const gateway::ZgwConfig& c = client.Config();
    EXPECT_EQ(c.ClientVpcId, "vpc-9");
    EXPECT_EQ(c.ClientIp, "10.1.2.3");
    EXPECT_EQ(c.ClientProcessFlag, "OZMO_AGENT");
    EXPECT_EQ(c.GatewayIp, "gw.example");
    EXPECT_EQ(c.GatewayPort, 8443u);
    EXPECT_FALSE(c.LogDisabled);
    EXPECT_EQ(c.TlsFlag, secure);
    EXPECT_EQ(c.CaFile, "/etc/ca.pem");
    EXPECT_TRUE(info.Cid().empty());  // No handshake yet.
  }
}

TEST(TransportNewTest, RefusalsLeaveNoTransport) {
  struct Case {
    std::string endpoint;
    std::string vpc;
    std::string error;
  };
  // The first two rows fail on the endpoint. The last has a valid endpoint, so it gets further and
  // fails on the blank VPC id.
  const std::vector<Case> cases = {
      {"host:abc", "vpc-1", "parse port \"abc\""},
      {"host", "vpc-1", std::string(kErrEndpointFormat)},
      {"host:80", "", "vpcId can not be blank"},
  };
  for (const auto& c : cases) {
    meta::Meta info;
    info.VpcId = c.vpc;
    info.Ip = "10.1.2.3";
    gateway::ZgwClient client(testsupport::FastClient());
    config::TransportConfig config;
    config.Endpoint = c.endpoint;
    auto t = Transport::New(config, TransportOptions{&client, &info});
    ASSERT_FALSE(t) << c.endpoint;
    // A result of 0 means that the text starts with the expected part. This is stricter than
    // containing it, so a prefix added to the message fails the test.
    EXPECT_EQ(t.error().text().find(c.error), 0u) << t.error().text();
    EXPECT_FALSE(client.Inited());
  }
}

using TransportDevServerTest = testsupport::DevServerFixture;

TEST_F(TransportDevServerTest, HandshakeSendsEighteenParamsAndSetsCid) {
  // The capture has to exist before the agent starts, or the success line counted below could be
  // missed.
  LogCapture logs;
  Agent& agent = StartAgent();
  // The development server derives the cid from the VPC id and address, so the expected value can
  // be computed here instead of being read from the answer.
  const std::string cid = devserver::CidFor(testsupport::kVpc, testsupport::kIp);
  EXPECT_EQ(agent.info.Cid(), cid);
  // Logged before Start returns; the handshakes of the connections dialled meanwhile add their own.
  EXPECT_GE(logs.Count("Start transport service successfully."), 1u);

  // The first handshake goes out before any cid is known; a request built afterwards carries it.
  ASSERT_TRUE(WaitRecords("connect", 1));
  const nlohmann::json first = Records("connect")[0];
  const auto params = first["params"].get<std::map<std::string, std::string>>();
  std::vector<std::string> keys;
  for (const auto& [k, v] : params) keys.push_back(k);
  // The match ignores order but is otherwise exact: a missing parameter fails it and so does an
  // extra one.
  EXPECT_THAT(keys,
              UnorderedElementsAreArray({"vpcId", "ip", "pid", "type", "instanceId", "namespace", "deviceId",
                                         "deviceType", "uptime", "startupMode", "v", "agentMode", "cpuNum",
                                         "cpuModel", "memSize", "osVersion", "gpu", "disk"}));
  EXPECT_EQ(params.at("vpcId"), testsupport::kVpc);
  EXPECT_EQ(params.at("ip"), testsupport::kIp);
  EXPECT_EQ(params.at("pid"), agent.info.Pid);
  EXPECT_EQ(params.at("type"), "OZMO_AGENT");
  EXPECT_EQ(params.at("instanceId"), testsupport::kHost);
  EXPECT_EQ(params.at("deviceId"), testsupport::kHost);
  EXPECT_EQ(params.at("deviceType"), "0");
  EXPECT_EQ(params.at("namespace"), "ns-1");
  EXPECT_EQ(params.at("startupMode"), "host");
  EXPECT_EQ(params.at("agentMode"), "normal");
  EXPECT_EQ(params.at("v"), "1.5.0");
  // Parameters are texts, so the disk information travels as JSON inside a string and has to be
  // parsed a second time.
  EXPECT_TRUE(nlohmann::json::parse(params.at("disk")).is_object());

  const auto headers = first["headers"].get<std::map<std::string, std::string>>();
  EXPECT_EQ(headers.at("FR"), "C");
  EXPECT_EQ(headers.at("pid"), agent.info.Pid);
  EXPECT_EQ(headers.at("uid"), "");
  EXPECT_EQ(headers.at("zdv"), "");
  EXPECT_EQ(headers.at("type"), "OZMO_AGENT");
  EXPECT_EQ(headers.at("v"), "1.5.0");
  // The rid header repeats the request id of the surrounding gateway message, which lets the two
  // be matched.
  EXPECT_EQ(headers.at("rid"), first["outerReqId"]);
  EXPECT_EQ(headers.count("cid"), 0u);

  Request request = NewRequest(agent.info);
  auto response = agent.transport->Invoke(NewUri("heartbeat", NoCompress, agent.info), request);
  ASSERT_TRUE(response) << response.error().text();
  EXPECT_TRUE(response->Success);
  ASSERT_TRUE(WaitRecords("heartbeat", 1));
  EXPECT_EQ(Records("heartbeat")[0]["headers"]["cid"], cid);

  agent_.reset();  // Waits for the handshakes still running: one line for each.
  // With the agent gone neither number can grow any more, so equality can be asked for here, where
  // the check after the start could only ask for at least one.
  EXPECT_EQ(logs.Count("Start transport service successfully."), Records("connect").size());
}

TEST_F(TransportDevServerTest, ShutdownSendsCloseAndWaits) {
  Agent& agent = StartAgent();
  // Capturing begins after the start, so the lines counted below belong to the shutdown.
  LogCapture logs;
  ASSERT_TRUE(agent.transport->Shutdown());
  EXPECT_EQ(logs.Count("Agent closing"), 1u);
  EXPECT_EQ(logs.Count("Agent closed"), 1u);
  ASSERT_TRUE(WaitRecords("close", 1));
  const nlohmann::json close = Records("close")[0];
  EXPECT_EQ(close["headers"]["cid"], agent.info.Cid());
  EXPECT_TRUE(close["params"].empty());
  // The topology call is logged from the close task, which may lag behind Shutdown, so its line is
  // waited for and not just counted.
  EXPECT_TRUE(logs.WaitFor("Invoking topology service"));
  agent_.reset();  // Joins the close task.
  // Finding no error line proves something only once the task has ended, which is why the agent is
  // destroyed first.
  EXPECT_EQ(logs.Count("Invoking topology service err"), 0u);
  EXPECT_EQ(logs.Count("Invoking topology service failed"), 0u);
}

TEST_F(TransportDevServerTest, FirstHandlerOfANameStays) {
  Agent& agent = StartAgent();
  auto first = std::make_shared<Fixed>("first");
  auto second = std::make_shared<Fixed>("second");
  agent.transport->RegisterHandler("echo", NewCommonHandler(first));
  // Registering a name again is not an error. The call below shows that the later handler is
  // ignored: first counts 1 and second 0.
  agent.transport->RegisterHandler("echo", NewCommonHandler(second));
  auto reply = server_->CallAgent("echo", {{"any", "thing"}}, "", kWait);
  ASSERT_TRUE(reply) << reply.error().text();
  EXPECT_EQ(*reply, R"({"Code":200,"Success":true,"Error":"","Result":"first"})");
  EXPECT_EQ(first->calls, 1);
  EXPECT_EQ(second->calls, 0);
}

TEST_F(TransportDevServerTest, DebugRoutePostsTheJsonBodyToTheHandler) {
  diag::Router router;
  Agent& agent = StartAgent(/*debugging=*/true, &router);
  auto fixed = std::make_shared<Fixed>("pong");
  // In debug mode, registering a handler also adds a route named after it to the router, here
  // /echo.
  agent.transport->RegisterHandler("echo", NewCommonHandler(fixed));
  diag::Listener listener(router);
  // Port 0 lets the system pick a free port, so parallel runs do not collide; Port() tells which
  // one it was.
  ASSERT_TRUE(listener.Start("127.0.0.1", 0));

  httplib::Client http("127.0.0.1", listener.Port());
  auto posted = http.Post("/echo", R"({"params":{"x":"1"}})", "application/json");
  ASSERT_TRUE(posted);
  EXPECT_EQ(posted->status, 200);
  EXPECT_EQ(posted->body, R"({"Code":200,"Success":true,"Error":"","Result":"pong"})");

  // The body must decode as a request before the handler sees it. The decode error comes back as
  // the response text.
  auto bad = http.Post("/echo", "not json", "application/json");
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad->body, HasSubstr("not JSON"));

  // The form a web page can send unasked reaches no handler.
  auto form = http.Post("/echo", httplib::Params{{"body", R"({"params":{}})"}});
  ASSERT_TRUE(form);
  // 415 is the HTTP status for an unsupported media type: the route refuses the form because of
  // its content type, although the field holds valid JSON.
  EXPECT_EQ(form->status, 415);
  // Of the three posts only the first got through, so the count also proves that the two refused
  // ones never reached the handler.
  EXPECT_EQ(fixed->calls, 1);
  listener.Stop();
}

TEST_F(TransportDevServerTest, NoDebugRouteOutsideDebugMode) {
  diag::Router router;
  Agent& agent = StartAgent(/*debugging=*/false, &router);
  agent.transport->RegisterHandler("echo", NewCommonHandler(std::make_shared<Fixed>("x")));
  // The router was passed in and the handler registered, so the missing route is due to the debug
  // flag alone.
  EXPECT_FALSE(router.Find("/echo"));
}

TEST(TransportHandshakeTest, AnswersThatFailTheHandshakeLeaveCidAlone) {
  struct Case {
    const char* name;
    std::string body;
    uint32_t inner_code;
    std::string error;  // Start of the error text.
    bool call_failed;   // The call itself failed, or was answered Success false.
  };
  const std::vector<Case> cases = {
      {"refused", R"({"Code":500,"Success":false,"Error":"no such vpc"})", 0,
       "connect server failed, no such vpc", true},
      {"null result", R"({"Code":200,"Success":true,"Error":"","Result":null})", 0, "response is error",
       false},
      {"text result", R"({"Code":200,"Success":true,"Result":"ok"})", 0, "response is error", false},
      {"no cid", R"({"Code":200,"Success":true,"Result":{"id":"x"}})", 0, std::string(kErrNoCid), false},
      {"number cid", R"({"Code":200,"Success":true,"Result":{"cid":42}})", 0, std::string(kErrNoCid), false},
      {"empty cid", R"({"Code":200,"Success":true,"Result":{"cid":""}})", 0, std::string(kErrNoCid), false},
      {"not JSON", "<html>busy</html>", 0, "decode response: not JSON", true},
      {"Success of the wrong type", R"({"Success":"true","Result":{"cid":"c"}})", 0, "decode response", true},
      {"server inner code", "", 510, "call error [510:timeout]", true},
  };
  for (const auto& c : cases) {
    FakeGateway gateway;
    gateway.SetResponder(AnswerWith([&] { return c.body; }, c.inner_code, c.inner_code ? "timeout" : "ok"));
    LogCapture logs;
    Agent agent(gateway.port());
    ASSERT_TRUE(agent.transport);
    agent.info.SetCid("old-cid");
    const auto [calls, failures] = ConnectCounts();
    auto started = agent.transport->Start();
    ASSERT_FALSE(started) << c.name;
    // The handshake went past the counters: failed handshakes show in /metrics.
    EXPECT_GT(ConnectCounts().first, calls) << c.name;
    EXPECT_EQ(ConnectCounts().second > failures, c.call_failed) << c.name;
    EXPECT_EQ(started.error().text().find(c.error), 0u) << c.name << ": " << started.error().text();
    EXPECT_GE(logs.Count("Connection to server failed, err:"), 1u) << c.name;
    EXPECT_EQ(agent.info.Cid(), "old-cid") << c.name;
  }
}

TEST(TransportHandshakeTest, LowerCaseMembersAreRead) {
  FakeGateway gateway;
  gateway.SetResponder(
      AnswerWith([] { return std::string(R"({"code":200,"success":true,"result":{"cid":"c-9"}})"); }));
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  const auto [calls, failures] = ConnectCounts();
  auto started = agent.transport->Start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(*started, agent.transport.get());
  EXPECT_EQ(agent.info.Cid(), "c-9");
  EXPECT_GT(ConnectCounts().first, calls);
  EXPECT_EQ(ConnectCounts().second, failures);
}

// One byte that is not UTF-8 in the connect answer made the whole document "not JSON", which ended the
// agent at start-up; such bytes read as U+FFFD.
TEST(TransportHandshakeTest, ConnectAnswerWithInvalidUtf8Succeeds) {
  FakeGateway gateway;
  gateway.SetResponder(AnswerWith([] {
    // The 0xFF stands alone. C3 opens a two-byte sequence but is followed by the closing quote,
    // which must be kept when C3 is replaced, or the JSON string would never end.
    return std::string("{\"Code\":200,\"Success\":true,\"Result\":{\"cid\":\"c-\xff\",\"note\":\"\xC3\"}}");
  }));
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  auto started = agent.transport->Start();
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_EQ(agent.info.Cid(), "c-\xEF\xBF\xBD");
}

// The inventory runs programs (lsb_release, lspci) and was gathered for every handshake, so a server that
// dropped each one kept the agent starting them. It is gathered once and again only after its interval.
TEST(TransportHandshakeTest, InventoryIsGatheredOncePerRefreshInterval) {
  // Three handshakes of Start, and those of the new connections' tasks.
  auto handshakes = [](milliseconds refresh, std::string& last_os) {
    FakeGateway gateway;
    gateway.SetResponder(
        AnswerWith([] { return std::string(R"({"Code":200,"Success":true,"Result":{"cid":"c-1"}})"); }));
    // Declared outside the agent's block because the inventory callback captures it by reference
    // and may run as long as the agent lives. Atomic because handshakes can run on several
    // threads.
    std::atomic<int> gathered{0};
    {
      Agent agent(gateway.port(), testsupport::FastClient(), false, nullptr, milliseconds(100),
                  [&](TransportOptions& o) {
                    o.inventory_refresh = refresh;
                    o.inventory = [&] {
                      const int n = ++gathered;
                      // The running number in the OS text marks each gathering, so a connect
                      // request shows which one it was built from.
                      return Inventory{"4", "model", "8", "os " + std::to_string(n), "gpu", "disk"};
                    };
                  });
      EXPECT_TRUE(agent.transport);
      // The loop tests the pointer itself because EXPECT_TRUE does not stop on failure, and the
      // ASSERT macros cannot be used in a lambda that returns a value.
      for (int i = 0; i < 3 && agent.transport; ++i) EXPECT_TRUE(agent.transport->Start());
    }
    // Read only after the agent is destroyed, when no handshake of its own is left running. The
    // gateway outlives the agent, so its record is still there.
    for (const auto& r : gateway.received(gateway::kMessageTypeCall, gateway::kDirectionRequest)) {
      if (r.message.HandlerName() != "connect") continue;
      auto request = DecodeRequest(r.message.Body());
      EXPECT_TRUE(request) << request.error().text();
      if (!request) continue;
      // The size is checked before the lookups, because operator[] on a map inserts an empty entry
      // for a missing key.
      EXPECT_EQ(request->Params.size(), 18u);
      EXPECT_EQ(request->Params["cpuNum"], "4");
      last_os = request->Params["osVersion"];
    }
    return gathered.load();
  };
  std::string last_os;
  // With the normal interval all handshakes share one gathering, so even the last request carries
  // "os 1".
  EXPECT_EQ(handshakes(kInventoryRefresh, last_os), 1);
  EXPECT_EQ(last_os, "os 1");
  // With an interval of zero the three calls to Start alone give three gatherings. Tasks of new
  // connections may add more, hence no exact number.
  EXPECT_GE(handshakes(milliseconds(0), last_os), 3);  // Refreshed every time.
  EXPECT_NE(last_os, "os 1");
}

TEST(TransportHandshakeTest, RepeatsOnEveryNewConnection) {
  FakeGateway gateway;
  std::atomic<int> handshakes{0};
  gateway.SetResponder([&](int, const gateway::ZgwMessage& m) {
    if (m.MessageType() != gateway::kMessageTypeCall) return FakeGateway::Action::Silent();
    nlohmann::json answer = {{"Code", 200}, {"Success", true}, {"Result", nullptr}};
    // Numbering the cids lets the test see which handshake was the last to store one. Other calls
    // succeed with a null Result.
    if (m.HandlerName() == "connect") answer["Result"] = {{"cid", "cid-" + std::to_string(++handshakes)}};
    return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, answer.dump()));
  });
  LogCapture logs;
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  ASSERT_TRUE(agent.transport->Start());
  // Start dials one slot, whose handshake dials the other, whose handshake finds both open: three in all.
  ASSERT_TRUE(gateway.WaitFor([&] { return gateway.accepted() == 2 && CallsOf(gateway, "connect") == 3; }));
  // All three answered on the agent's side too, so none is retried after the close below.
  ASSERT_TRUE(Eventually([&] { return logs.Count("Start transport service successfully.") == 3; }));
  ASSERT_EQ(handshakes, 3);

  // A lost connection is dialled again by a later call, and the new one brings a handshake. Until the
  // agent has seen the close, a call may still go to the old connection and be retried on the other.
  ASSERT_TRUE(gateway.CloseConnection(0));
  // Bounded so that a transport that never dials again fails the check below instead of hanging:
  // 50 rounds of 20 ms are about one second of pauses, plus the calls. Their results are dropped
  // because a call may fail on the closed connection, and only the redial matters here.
  for (int i = 0; i < 50 && gateway.accepted() < 3; ++i) {
    Request request = NewRequest(agent.info);
    (void)agent.transport->Invoke(NewUri("heartbeat", NoCompress, agent.info), request);
    if (gateway.accepted() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Only the closed slot is dialled again, so one connection and one handshake are added: 2 + 1 =
  // 3 accepted and 3 + 1 = 4 connects.
  ASSERT_TRUE(gateway.WaitFor([&] { return gateway.accepted() == 3 && CallsOf(gateway, "connect") == 4; }));
  std::string last_connect;
  for (const auto& r : gateway.received(gateway::kMessageTypeCall, gateway::kDirectionRequest)) {
    // Each match overwrites the one before, so the last recorded connect request remains.
    if (r.message.HandlerName() == "connect") last_connect = r.message.Body();
  }
  auto request = DecodeRequest(last_connect);
  ASSERT_TRUE(request) << request.error().text();
  EXPECT_EQ(request->Params.size(), 18u);        // The whole inventory again.
  EXPECT_EQ(request->Headers.count("cid"), 1u);  // Built after the first handshakes.
  // The gateway counts the request before the agent has processed the answer, so the new cid may
  // appear a little later.
  ASSERT_TRUE(Eventually([&] { return agent.info.Cid() == "cid-4"; }));
}

TEST(TransportServerCallTest, ParamsThatAreNotTextsAreAnswered8035) {
  FakeGateway gateway;
  gateway.SetResponder(AnswerWith([] { return std::string(R"({"Success":true,"Result":{"cid":"c-1"}})"); }));
  Agent agent(gateway.port());
  ASSERT_TRUE(agent.transport);
  // Start comes first because the call below is sent over connection 0, which has to be open by
  // then.
  ASSERT_TRUE(agent.transport->Start());
  auto fixed = std::make_shared<Fixed>("x");
  agent.transport->RegisterHandler("switch", NewCommonHandler(fixed));

  gateway::ZgwMessage call;
  // A number of the test's own choosing, by which the agent's answer is found among the recorded
  // messages.
  call.SetReqId(777);
  call.SetMessageType(gateway::kMessageTypeCall);
  call.SetMessageDirection(gateway::kDirectionRequest);
  call.SetServerName("ozmo");
  call.SetHandlerName("switch");
  call.SetOuterReqId("server-1");
  call.SetVersion(gateway::kVersionPlain);
  // The name is the number 7 and not a string, so the body is valid JSON but not a valid request.
  call.SetBody(R"({"params":{"cmd":"stop","name":7}})");
  ASSERT_TRUE(gateway.Send(0, call));
  // Searches the record afresh on each call and yields nothing until the answer has arrived, so it
  // serves both as the condition to wait for and as access to the message.
  auto reply = [&]() -> std::optional<gateway::ZgwMessage> {
    for (const auto& r : gateway.received(gateway::kMessageTypeCall, gateway::kDirectionResponse)) {
      if (r.message.ReqId() == 777) return r.message;
    }
    return std::nullopt;
  };
  ASSERT_TRUE(gateway.WaitFor([&] { return reply().has_value(); }));
  // The refusal is reported in the inner code and message of the gateway answer, where the caller
  // finds it without decoding a response body.
  EXPECT_EQ(reply()->InnerCode(), 8035u);
  EXPECT_THAT(reply()->InnerMsg(), HasSubstr("executing client handler wrong : "));
  EXPECT_THAT(reply()->InnerMsg(), HasSubstr("\"name\" is not a string"));
  // Decoding fails before the handler is reached, so a handler can rely on its parameters being
  // strings.
  EXPECT_EQ(fixed->calls, 0);
}

TEST(TransportShutdownTest, ReturnsWhileTheCloseCallHangs) {
  FakeGateway gateway;
  // Only the handshake is answered. The agent can start normally, while its close call gets no
  // reply at all.
  gateway.SetResponder([](int, const gateway::ZgwMessage& m) {
    if (m.MessageType() == gateway::kMessageTypeCall && m.HandlerName() == "connect") {
      return FakeGateway::Action::Reply(
          FakeGateway::ReplyTo(m, R"({"Success":true,"Result":{"cid":"c-1"}})"));
    }
    return FakeGateway::Action::Silent();
  });
  LogCapture logs;
  // Two reply waits, far beyond the shutdown's own wait, so that the close call is still waiting when
  // Shutdown has returned, however slow the machine.
  gateway::ZgwClientOptions options = testsupport::FastClient();
  // Two waits of 2000 ms keep the close call pending for about four seconds.
  options.reply_wait = milliseconds(2000);
  // Held by pointer so that the agent can be destroyed in the middle of the test, while logs,
  // declared earlier, is still capturing.
  auto agent = std::make_unique<Agent>(gateway.port(), options);
  ASSERT_TRUE(agent->transport);
  ASSERT_TRUE(agent->transport->Start());
  ASSERT_TRUE(agent->transport->Shutdown());
  EXPECT_EQ(logs.Count("Agent closed"), 1u);
  // The close call waits for two replies that never come; its warning follows only when it gives up.
  EXPECT_EQ(logs.Count("Invoking topology service err"), 0u);
  // Destroying the agent waits for the close task, so the warning has been written by the time it
  // is counted. Without this the count would depend on timing.
  agent.reset();
  EXPECT_EQ(logs.Count("Invoking topology service err: request timeout"), 1u);
}

}  // namespace
}  // namespace ozmo::transport
