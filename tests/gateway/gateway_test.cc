#include "gateway/gateway.h"

#include <dirent.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include "gateway/errors.h"
#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/refused_port.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"

namespace ozmo::gateway {
namespace {

using std::chrono::milliseconds;
using ::testing::HasSubstr;
using testsupport::FakeGateway;

constexpr char kVpc[] = "vpc-1";
constexpr char kIp[] = "10.0.0.1";  // 167772161
constexpr char kFlag[] = "OZMO_AGENT";

// Short pauses, but long waits: a reply, dial or write that is merely slow (sanitizers, a loaded machine)
// must not turn into a retry. Tests that want a time-out shorten reply_wait themselves.
ZgwClientOptions Fast() {
  ZgwClientOptions o;
  o.reply_wait = milliseconds(10000);
  o.heartbeat_period = milliseconds(200);
  o.heartbeat_error_pause = milliseconds(50);
  o.dial_timeout = milliseconds(10000);
  o.tls_retry_pause = milliseconds(100);
  o.write_timeout = milliseconds(10000);
  o.heartbeat = false;  // Calls alone move the ring, so the slots are known.
  // Re-dials at once (a connection the server drops early is no failed dial) and every warning logged,
  // unless a test is about those.
  o.redial_backoff_min = milliseconds(1);
  o.redial_backoff_max = milliseconds(1);
  o.redial_stable = milliseconds(0);
  o.log_throttle = milliseconds(0);
  return o;
}

ZgwConfig ConfigFor(uint16_t port) {
  ZgwConfig c;
  c.ClientVpcId = kVpc;
  c.ClientIp = kIp;
  c.ClientProcessFlag = kFlag;
  c.GatewayIp = "127.0.0.1";
  c.GatewayPort = port;
  return c;
}

RpcMetadata Meta() { return RpcMetadata{"agentServer", "sarLog", kVersionPlain}; }

class FuncHandler : public ZgwHandler {
 public:
  explicit FuncHandler(std::function<tools::Result<std::string>(const std::string&)> f) : f_(std::move(f)) {}
  tools::Result<std::string> Handle(const std::string& body) override { return f_(body); }

 private:
  std::function<tools::Result<std::string>(const std::string&)> f_;
};

class ClientTest : public ::testing::Test {
 protected:
  // A client for `server`, initialised.
  std::unique_ptr<ZgwClient> Start(const FakeGateway& server, ZgwClientOptions o = Fast()) {
    auto c = std::make_unique<ZgwClient>(o);
    EXPECT_TRUE(c->Init(ConfigFor(server.port())));
    return c;
  }
  std::vector<FakeGateway::Received> Calls(const FakeGateway& s) const {
    return s.received(kMessageTypeCall, kDirectionRequest);
  }

  testsupport::LogCapture logs_;
};

TEST_F(ClientTest, InitCallAndAddHandlerErrors) {
  FakeGateway server;
  ZgwClient client(Fast());
  auto early = client.Call("r-1", Meta(), "x");
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().text(), "the client has not be inited");

  struct Case {
    std::function<void(ZgwConfig&)> change;
    const char* want;
  };
  const Case cases[] = {
      {[](ZgwConfig& c) { c.ClientIp.clear(); }, "ip can not be blank"},
      {[](ZgwConfig& c) { c.ClientProcessFlag.clear(); }, "processFlag can not be blank"},
      {[](ZgwConfig& c) { c.ClientVpcId.clear(); }, "vpcId can not be blank"},
  };
  for (const auto& c : cases) {
    ZgwConfig config = ConfigFor(server.port());
    c.change(config);
    auto r = client.Init(config);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  EXPECT_FALSE(client.Inited());
  ASSERT_TRUE(client.Init(ConfigFor(server.port())));
  auto dup = client.Init(ConfigFor(server.port()));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().text(), "dup init");

  auto blank = client.Call("", Meta(), "x");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "reqId can not be blank");
  EXPECT_EQ(server.accepted(), 0);  // Nothing was dialled for the refused calls.

  auto no_name = client.AddHandler("", std::make_shared<FuncHandler>(nullptr));
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error().text(), "handlerName can not be blank");
  auto no_handler = client.AddHandler("ping", nullptr);
  ASSERT_FALSE(no_handler);
  EXPECT_EQ(no_handler.error().text(), "hander can not be null");
}

TEST_F(ClientTest, FirstTwoCallsDialSlotOneThenZeroAndStartTheCallbackEach) {
  FakeGateway server;
  ZgwClient client(Fast());
  std::atomic<int> callbacks{0};
  client.SetNewConnectCallback([&] { callbacks.fetch_add(1); });
  ASSERT_TRUE(client.Init(ConfigFor(server.port())));
  for (const char* body : {"first", "second", "third"}) {
    auto r = client.Call("r-1", Meta(), body);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, body);
  }
  auto calls = Calls(server);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].message.ConnectionId(), 1u);
  EXPECT_EQ(calls[1].message.ConnectionId(), 0u);
  EXPECT_EQ(calls[2].message.ConnectionId(), 1u);
  EXPECT_NE(calls[0].conn, calls[1].conn);
  EXPECT_EQ(calls[0].conn, calls[2].conn);  // The open slot is reused.
  EXPECT_EQ(server.accepted(), 2);
  ASSERT_TRUE(server.WaitFor([&] { return callbacks.load() == 2; }));

  const std::string port = std::to_string(server.port());
  auto connects = logs_.Matching("success, connectionId : ");
  ASSERT_EQ(connects.size(), 2u);
  EXPECT_THAT(connects[0], HasSubstr("connect [127.0.0.1:" + port + "] success, connectionId : 1"));
  EXPECT_THAT(connects[1], HasSubstr("connect [127.0.0.1:" + port + "] success, connectionId : 0"));
  EXPECT_EQ(logs_.Count("start reader coroutine"), 2u);

  // The request as the server saw it.
  const ZgwMessage& m = calls[0].message;
  EXPECT_EQ(m.ReqId(), 1u);
  EXPECT_EQ(m.MessageType(), kMessageTypeCall);
  EXPECT_EQ(m.MessageDirection(), kDirectionRequest);
  EXPECT_EQ(m.Caller(), 0u);
  EXPECT_EQ(m.ClientIp(), 167772161u);
  EXPECT_EQ(m.ClientVpcId(), kVpc);
  EXPECT_EQ(m.ClientProcessFlag(), kFlag);
  EXPECT_EQ(m.ServerName(), "agentServer");
  EXPECT_EQ(m.HandlerName(), "sarLog");
  EXPECT_EQ(m.TimeoutMs(), 3000u);
  EXPECT_EQ(m.InnerCode(), 0u);
  EXPECT_EQ(m.InnerMsg(), "ok");
  EXPECT_EQ(m.OuterReqId(), "r-1");
  EXPECT_EQ(m.Version(), kVersionPlain);
}

TEST_F(ClientTest, SuccessfulCallLogsItsTimingMarks) {
  FakeGateway server;
  auto client = Start(server);
  tools::log::SetLevel(tools::log::Level::kDebug);
  auto r =
      client->Call("r-9", RpcMetadata{"agentServer", "sarLog", kVersionGzipBoth}, std::string(5000, 'z'));
  tools::log::SetLevel(tools::log::Level::kInfo);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, std::string(5000, 'z'));  // Compressed both ways and back.
  auto timing =
      logs_.Matching("time statistics [reqId:1, outerReqId:r-9, vpcId:vpc-1, processFlag:OZMO_AGENT");
  ASSERT_EQ(timing.size(), 1u);
  // Exactly the two marks of a successful call.
  EXPECT_THAT(timing[0],
              ::testing::ContainsRegex(R"(info:map\[after_call:[0-9]+ client_call_gateway:0\]\])"));
}

TEST_F(ClientTest, SilentServerTimesOutAfterTwoAttempts) {
  FakeGateway server;
  server.SetResponder([](int, const ZgwMessage&) { return FakeGateway::Action::Silent(); });
  ZgwClientOptions o = Fast();
  o.reply_wait = milliseconds(300);
  auto client = Start(server, o);
  auto r = client->Call("r-2", Meta(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "request timeout");
  // The second request was written, but the server may read it after the call gave up.
  ASSERT_TRUE(server.WaitFor([&] { return Calls(server).size() >= 2; }));
  auto calls = Calls(server);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].message.ReqId(), calls[1].message.ReqId());
  EXPECT_NE(calls[0].message.ConnectionId(), calls[1].message.ConnectionId());
  EXPECT_EQ(logs_.Count("gateway retry for timeout, reqId:1, outerReqId:r-2"), 1u);
  EXPECT_EQ(logs_.Count("gateway retry for timeout, reqId:2, outerReqId:r-2"), 1u);
  EXPECT_EQ(logs_.Count("a net error happens after some times of retry, reqId:2, outerReqId:r-2"), 1u);
}

TEST_F(ClientTest, InnerCodeIsABizErrorAfterOneAttempt) {
  FakeGateway server;
  server.SetResponder([](int, const ZgwMessage& m) {
    return FakeGateway::Action::Reply(FakeGateway::ReplyTo(m, "", 510, "timeout"));
  });
  auto client = Start(server);
  auto r = client->Call("r-3", Meta(), "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "call error [510:timeout]");
  EXPECT_EQ(Calls(server).size(), 1u);
  EXPECT_EQ(logs_.Count("a biz error happens, reqId:1, outerReqId:r-3"), 1u);
  EXPECT_EQ(logs_.Count("gateway retry"), 0u);
}

TEST_F(ClientTest, RefusedDialFailsAfterOneAttempt) {
  testsupport::RefusedPort refused;
  ZgwClient client(Fast());
  ASSERT_TRUE(client.Init(ConfigFor(refused.port())));
  auto r = client.Call("r-4", Meta(), "x");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().text(), HasSubstr("connect: connection refused"));
  EXPECT_EQ(logs_.Count("gateway retry"), 0u);
  EXPECT_EQ(logs_.Count("a net error happens after some times of retry, reqId:1, outerReqId:r-4"), 1u);
}

TEST_F(ClientTest, ServerClosingAConnectionFailsItsWaiterAtOnceAndTheSlotIsDialledAgain) {
  FakeGateway server;
  std::atomic<int> seen{0};
  server.SetResponder([&](int conn, const ZgwMessage& m) {
    if (seen.fetch_add(1) == 0) return FakeGateway::Action::Close();
    return FakeGateway::EchoResponder(conn, m);
  });
  ZgwClientOptions o = Fast();
  o.reply_wait = milliseconds(10000);  // A waiter that is not released would hold the test up visibly.
  ZgwClient client(o);
  std::atomic<int> callbacks{0};
  client.SetNewConnectCallback([&] { callbacks.fetch_add(1); });
  ASSERT_TRUE(client.Init(ConfigFor(server.port())));

  const auto start = std::chrono::steady_clock::now();
  auto r = client.Call("r-5", Meta(), "body");
  ASSERT_TRUE(r) << r.error().text();  // The retry went over slot 0.
  EXPECT_EQ(*r, "body");
  EXPECT_LT(std::chrono::steady_clock::now() - start, o.reply_wait);
  EXPECT_EQ(logs_.Count("gateway retry for connection close, reqId:1, outerReqId:r-5"), 1u);
  ASSERT_TRUE(logs_.WaitFor("exit read coroutine, error:EOF"));
  ASSERT_TRUE(logs_.WaitFor("close conn, connId : 1"));

  // The next call selects slot 1 again and dials a new connection, which starts the callback again.
  ASSERT_TRUE(server.WaitFor([&] { return client.Pool().lookup(1) == nullptr; }));
  auto again = client.Call("r-6", Meta(), "again");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(server.accepted(), 3);
  EXPECT_EQ(Calls(server).back().message.ConnectionId(), 1u);
  ASSERT_TRUE(server.WaitFor([&] { return callbacks.load() == 3; }));
}

// The first attempt times out; its reply comes while the retry waits, and the retry still gets its own.
TEST_F(ClientTest, LateReplyIsLoggedAndDropped) {
  FakeGateway server;
  const std::string dropped = "can not find channel by msgId:vpc-1-167772161-OZMO_AGENT-1, connId: 1";
  std::atomic<int> seen{0};
  server.SetResponder([&](int conn, const ZgwMessage& m) {
    if (seen.fetch_add(1) == 0) return FakeGateway::Action::Silent();
    // The retry, on the other connection: the late reply goes out first, and this answer only once the
    // client has dropped it.
    const auto first = server.received()[0];
    server.Send(first.conn, FakeGateway::ReplyTo(first.message, "late"));
    (void)logs_.WaitFor(dropped);
    return FakeGateway::EchoResponder(conn, m);
  });
  ZgwClientOptions o = Fast();
  o.reply_wait = milliseconds(4000);  // Runs out once, and leaves the retry's two round trips room.
  auto client = Start(server, o);
  auto r = client->Call("r-7", Meta(), "on time");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "on time");
  EXPECT_EQ(logs_.Count("gateway retry for timeout, reqId:1, outerReqId:r-7"), 1u);
  EXPECT_EQ(logs_.Count(dropped), 1u);
}

// A reply carrying the call's request id but another caller's identity is not the call's reply.
TEST_F(ClientTest, ReplyOfAnotherCallerWithTheSameRequestIdIsDropped) {
  FakeGateway server;
  const std::string dropped = "can not find channel by msgId:other-167772161-OZMO_AGENT-1, connId: 1";
  server.SetResponder([&](int conn, const ZgwMessage& m) {
    ZgwMessage forged = FakeGateway::ReplyTo(m, "forged");
    forged.SetClientVpcId("other");
    server.Send(conn, forged);
    return FakeGateway::EchoResponder(conn, m);
  });
  auto client = Start(server);
  auto r = client->Call("r-8", Meta(), "mine");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "mine");
  EXPECT_TRUE(logs_.WaitFor(dropped)) << logs_.Text();
}

TEST_F(ClientTest, ServerCallsAreServedByName) {
  FakeGateway server;
  auto client = Start(server);
  ASSERT_TRUE(client->AddHandler("echo", std::make_shared<FuncHandler>([](const std::string& b) {
                                   return tools::Result<std::string>("got:" + b);
                                 })));
  ASSERT_TRUE(client->AddHandler("fail", std::make_shared<FuncHandler>([](const std::string&) {
                                   return tools::Result<std::string>(tools::Fail("disk full"));
                                 })));
  ASSERT_TRUE(client->AddHandler(
      "throw", std::make_shared<FuncHandler>([](const std::string&) -> tools::Result<std::string> {
        throw std::runtime_error("boom");
      })));
  ASSERT_TRUE(client->Call("r-8", Meta(), "dial"));  // Opens slot 1.

  struct Case {
    std::string handler;
    uint32_t code;
    std::string msg;
    std::string body;
  };
  const Case cases[] = {
      {"echo", 0, "ok", "got:payload"},
      {"nope", 8034, "can not get client handler by handlerName", "payload"},
      {"fail", 8035, "executing client handler wrong : disk full", "payload"},
      {"throw", 8035, "executing client handler wrong : handler threw: boom", "payload"},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.handler);
    ZgwMessage call;
    call.SetReqId(++id);
    call.SetMessageType(kMessageTypeCall);
    call.SetMessageDirection(kDirectionRequest);
    call.SetCaller(7);
    call.SetClientIp(42);
    call.SetClientVpcId("server-vpc");
    call.SetServerName("agent");
    call.SetTimeoutMs(1234);
    call.SetClientProcessFlag("SERVER");
    call.SetConnectionId(1);
    call.SetHandlerName(c.handler);
    call.SetOuterReqId("outer-" + c.handler);
    call.SetVersion(kVersionGzipRequest);
    call.SetBody("payload");
    ASSERT_TRUE(server.Send(0, call));
    ASSERT_TRUE(server.WaitFor([&] {
      for (auto& r : server.received(kMessageTypeCall, kDirectionResponse)) {
        if (r.message.ReqId() == id) return true;
      }
      return false;
    }));
    ZgwMessage reply;
    for (auto& r : server.received(kMessageTypeCall, kDirectionResponse)) {
      if (r.message.ReqId() == id) reply = r.message;
    }
    EXPECT_EQ(reply.InnerCode(), c.code);
    EXPECT_EQ(reply.InnerMsg(), c.msg);
    EXPECT_EQ(reply.Body(), c.body);
    // Everything else is the request's.
    EXPECT_EQ(reply.Caller(), 7u);
    EXPECT_EQ(reply.ClientIp(), 42u);
    EXPECT_EQ(reply.ClientVpcId(), "server-vpc");
    EXPECT_EQ(reply.ServerName(), "agent");
    EXPECT_EQ(reply.TimeoutMs(), 1234u);
    EXPECT_EQ(reply.ClientProcessFlag(), "SERVER");
    EXPECT_EQ(reply.ConnectionId(), 1u);
    EXPECT_EQ(reply.HandlerName(), c.handler);
    EXPECT_EQ(reply.OuterReqId(), "outer-" + c.handler);
    EXPECT_EQ(reply.Version(), kVersionGzipRequest);
  }
  EXPECT_EQ(logs_.Count("can not get client handler by handlerName:nope, reqId:102, outerReqId:outer-nope"),
            1u);
  EXPECT_EQ(logs_.Count("executing client handler wrong, reqId:103, outerReqId:outer-fail disk full"), 1u);
}

TEST_F(ClientTest, ServerHeartbeatIsEchoedWithOnlyTheDirectionChanged) {
  FakeGateway server;
  auto client = Start(server);
  ASSERT_TRUE(client->Call("r-10", Meta(), "dial"));
  ZgwMessage hb;
  hb.SetReqId(77);
  hb.SetMessageType(kMessageTypeHeartbeat);
  hb.SetMessageDirection(kDirectionRequest);
  hb.SetCaller(3);
  hb.SetClientIp(9);
  hb.SetClientVpcId("v");
  hb.SetServerName("HBGATEWAY");
  hb.SetTimeoutMs(55);
  hb.SetClientProcessFlag("GW");
  hb.SetInnerCode(12);
  hb.SetInnerMsg("fine");
  hb.SetConnectionId(5);
  hb.SetHandlerName("HB");
  hb.SetOuterReqId("o");
  hb.SetVersion(9);
  hb.SetBody("HBMSGBODY");
  ASSERT_TRUE(server.Send(0, hb));
  ASSERT_TRUE(
      server.WaitFor([&] { return !server.received(kMessageTypeHeartbeat, kDirectionResponse).empty(); }));
  ZgwMessage echo = server.received(kMessageTypeHeartbeat, kDirectionResponse)[0].message;
  ZgwMessage want = hb;
  want.SetMessageDirection(kDirectionResponse);
  EXPECT_EQ(echo.Encode().bytes, want.Encode().bytes);
}

TEST_F(ClientTest, HeartbeatPassesVisitBothSlots) {
  FakeGateway server;
  ZgwClientOptions o = Fast();
  o.heartbeat = true;
  auto client = Start(server, o);
  // The first pass dials both slots; later ones follow the period.
  ASSERT_TRUE(
      server.WaitFor([&] { return server.received(kMessageTypeHeartbeat, kDirectionRequest).size() >= 4; }));
  auto hbs = server.received(kMessageTypeHeartbeat, kDirectionRequest);
  // The two connections deliver independently; order by reqId.
  std::sort(hbs.begin(), hbs.end(),
            [](const auto& a, const auto& b) { return a.message.ReqId() < b.message.ReqId(); });
  EXPECT_EQ(server.accepted(), 2);
  EXPECT_EQ(hbs[0].message.ConnectionId(), 1u);
  EXPECT_EQ(hbs[1].message.ConnectionId(), 0u);
  EXPECT_EQ(hbs[0].message.ReqId(), 1u);
  EXPECT_EQ(hbs[1].message.ReqId(), 2u);
  const ZgwMessage& m = hbs[0].message;
  EXPECT_EQ(m.ServerName(), "HBGATEWAY");
  EXPECT_EQ(m.HandlerName(), "HB");
  EXPECT_EQ(m.OuterReqId(), "noReqIdForHB");
  EXPECT_EQ(m.Body(), "HBMSGBODY");
  EXPECT_EQ(m.TimeoutMs(), 3000u);
  EXPECT_EQ(m.Version(), 1u);
  EXPECT_EQ(m.ClientVpcId(), kVpc);
  EXPECT_EQ(m.ClientIp(), 167772161u);
  // The server's answers to them are ignored: no warning about unknown messages.
  EXPECT_EQ(logs_.Count("unknown message"), 0u);
}

TEST_F(ClientTest, HeartbeatRedialsAnEmptySlotAfterAFailedGet) {
  testsupport::RefusedPort refused;
  ZgwClientOptions o = Fast();
  o.heartbeat = true;
  ZgwClient client(o);
  ASSERT_TRUE(client.Init(ConfigFor(refused.port())));
  EXPECT_TRUE(logs_.WaitFor("get connection error:dial tcp 127.0.0.1:", 2));
}

// A server that drops every connection at its first call used to be dialled and greeted hundreds of times
// a second. Each slot now waits a doubling delay before its next dial, calls in between fail at once, the
// repeating warning is held back, and once the server answers again it is reached within the longest delay.
TEST_F(ClientTest, ServerDroppingEveryConnectionIsRedialledWithBackoff) {
  FakeGateway server;
  std::atomic<bool> answering{false};
  server.SetResponder([&](int conn, const ZgwMessage& m) {
    if (!answering.load() && m.MessageType() == kMessageTypeCall) return FakeGateway::Action::Close();
    return FakeGateway::EchoResponder(conn, m);
  });
  ZgwClientOptions o = Fast();
  o.heartbeat = true;
  o.heartbeat_period = milliseconds(10);
  o.heartbeat_error_pause = milliseconds(10);
  o.redial_backoff_min = milliseconds(50);
  o.redial_backoff_max = milliseconds(400);
  o.redial_stable = milliseconds(60000);
  o.log_throttle = milliseconds(60000);
  ZgwClient client(o);
  // The handshake of every new connection, as the transport makes it.
  client.SetNewConnectCallback([&] { (void)client.Call("connect", Meta(), "hello"); });
  ASSERT_TRUE(client.Init(ConfigFor(server.port())));

  int fast_failures = 0;
  for (int i = 0; i < 300; ++i) {  // About 1.5 s of a caller that keeps trying.
    auto r = client.Call("r-storm", Meta(), "x");
    if (!r && r.error().text().rfind("no connection: slot ", 0) == 0) ++fast_failures;
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Delays of 50, 100, 200, 400, 400 ... ms (less a fifth at worst) allow a handful of dials per slot in
  // that time; without them there were hundreds.
  EXPECT_LE(server.accepted(), 2 * 10);
  EXPECT_GT(fast_failures, 0);
  EXPECT_LE(logs_.Count("get connection error:"), 1u);

  answering.store(true);
  const int dials = server.accepted();
  ASSERT_TRUE(server.WaitFor([&] { return static_cast<bool>(client.Call("r-back", Meta(), "x")); },
                             o.redial_backoff_max * 12 / 10 + milliseconds(5000)));
  EXPECT_LE(server.accepted(), dials + 2);
}

// Bytes that cannot be a message close the connection: its waiting call fails with "connection closed" at
// once, nothing of the bad record is dispatched, and the slot is dialled again by the next call.
TEST_F(ClientTest, UndecodableInputClosesTheConnection) {
  ZgwMessage valid;
  valid.SetReqId(1);
  valid.SetMessageType(kMessageTypeCall);
  valid.SetMessageDirection(kDirectionResponse);
  valid.SetClientVpcId(kVpc);
  valid.SetClientIp(167772161);
  valid.SetClientProcessFlag(kFlag);
  valid.SetOuterReqId("r-11");
  valid.SetBody("never delivered");
  const std::string whole = valid.Encode().bytes;
  std::string huge_string = whole.substr(0, 23) + std::string("\x7f\xff\xff\xff", 4);
  struct Case {
    const char* name;
    std::string bytes;
    bool close_after;
    const char* want_exit;
  };
  const Case cases[] = {
      {"random bytes", std::string("\xff\xfe\x13\x37garbage-garbage-garbage-garbage-garbage", 43), false,
       "body length"},
      {"string length above the bound", huge_string, false, "clientVpcId length"},
      {"cut mid-message", whole.substr(0, whole.size() - 5), true, "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testsupport::LogCapture logs;
    FakeGateway server;
    std::atomic<int> seen{0};
    server.SetResponder([&](int conn, const ZgwMessage& m) {
      if (seen.fetch_add(1) == 0) return FakeGateway::Action::Raw(c.bytes, c.close_after);
      return FakeGateway::EchoResponder(conn, m);
    });
    ZgwClientOptions o = Fast();
    o.reply_wait = milliseconds(10000);
    ZgwClient client(o);
    ASSERT_TRUE(client.Init(ConfigFor(server.port())));
    const auto start = std::chrono::steady_clock::now();
    auto r = client.Call("r-11", Meta(), "echo me");
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "echo me");
    EXPECT_LT(std::chrono::steady_clock::now() - start, o.reply_wait);
    EXPECT_EQ(logs.Count("gateway retry for connection close, reqId:1"), 1u);
    EXPECT_TRUE(logs.WaitFor("exit read coroutine, error:"));
    EXPECT_THAT(logs.Matching("exit read coroutine")[0], HasSubstr(c.want_exit));
    ASSERT_TRUE(server.WaitFor([&] { return server.open() == 1 && client.Pool().lookup(1) == nullptr; }));
    ASSERT_TRUE(client.Call("r-12", Meta(), "again"));
    EXPECT_EQ(server.accepted(), 3);
  }
}

TEST_F(ClientTest, TlsCallsVerifyTheServer) {
  testsupport::TempDir dir;
  const auto pki = testsupport::MakeTestPki(dir.path());
  struct Case {
    const char* name;
    std::string host;
    std::string ca;
    bool wrong_name_cert;
    const char* want_error;
  };
  const Case cases[] = {
      {"trusted ca", "127.0.0.1", pki.ca_file, false, nullptr},
      {"by name", "localhost", pki.ca_file, false, nullptr},
      {"unrelated ca", "127.0.0.1", pki.other_ca_file, false, "tls: failed to verify certificate"},
      {"wrong name", "127.0.0.1", pki.ca_file, true, "IP address mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeGateway::Options tls;
    tls.tls = true;
    tls.cert_file = c.wrong_name_cert ? pki.wrong_name_cert_file : pki.server_cert_file;
    tls.key_file = c.wrong_name_cert ? pki.wrong_name_key_file : pki.server_key_file;
    testsupport::LogCapture logs;
    FakeGateway server(tls);
    ZgwClient client(Fast());
    ZgwConfig config = ConfigFor(server.port());
    config.GatewayIp = c.host;
    config.TlsFlag = true;
    config.CaFile = c.ca;
    ASSERT_TRUE(client.Init(config));
    auto r = client.Call("r-13", Meta(), "secret");
    if (c.want_error == nullptr) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "secret");
      EXPECT_EQ(logs.Count("Get tls connection err"), 0u);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().text(), HasSubstr(c.want_error));
    // One warning, one retry, then the second error is the call's, after one attempt.
    EXPECT_EQ(logs.Count("Get tls connection err, tls: failed to verify certificate"), 1u);
    EXPECT_EQ(logs.Count("retry again"), 1u);
    EXPECT_EQ(server.accepted(), 2);
    EXPECT_EQ(logs.Count("gateway retry"), 0u);
  }
}

TEST_F(ClientTest, LoggingSwitchOffWritesToStandardOutput) {
  FakeGateway server;
  ZgwClient client(Fast());
  ZgwConfig config = ConfigFor(server.port());
  config.LogDisabled = true;
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(client.Init(config));
  ASSERT_TRUE(client.AddHandler("ping", std::make_shared<FuncHandler>(nullptr)));
  ASSERT_TRUE(client.Call("r-14", Meta(), "x"));
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("add handler ping\n"));
  EXPECT_THAT(out, HasSubstr("success, connectionId : 1\n"));
  EXPECT_EQ(logs_.Count("add handler"), 0u);
}

// Many callers, heartbeats and server heartbeats at once on both connections (run under TSan).
TEST_F(ClientTest, ConcurrentCallsEachGetTheirOwnReply) {
  FakeGateway server;
  ZgwClientOptions o = Fast();
  o.heartbeat = true;
  o.heartbeat_period = milliseconds(20);
  auto client = Start(server, o);
  constexpr int kThreads = 16;
  constexpr int kEach = 40;
  std::atomic<int> good{0};
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string body = "t" + std::to_string(t) + "-" + std::to_string(i);
        auto r = client->Call("c-" + body, Meta(), body);
        if (r && *r == body) good.fetch_add(1);
      }
    });
  }
  ZgwMessage hb;
  hb.SetMessageType(kMessageTypeHeartbeat);
  hb.SetMessageDirection(kDirectionRequest);
  for (int i = 0; i < 20; ++i) {
    hb.SetReqId(1000 + i);
    server.Send(i % 2, hb);
    std::this_thread::sleep_for(milliseconds(2));
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  EXPECT_EQ(logs_.Count("gateway retry"), 0u);
}

// Calls that find the stream busy leave their bytes to the task that is writing. When that write fails
// (here every write fails at once, as with a deadline already passed, which leaves the stream open), each
// such call must hear of it from its slot instead of waiting out its reply.
TEST_F(ClientTest, CallsQueuedBehindAFailingWriteGetItsError) {
  FakeGateway server;
  ZgwClientOptions o = Fast();
  o.write_timeout = milliseconds(0);
  o.write_timeout_per_64k = milliseconds(0);
  o.reply_wait = milliseconds(2000);  // Only a call that missed its error waits for it.
  auto client = Start(server, o);
  constexpr int kThreads = 16;
  constexpr int kEach = 50;
  std::mutex mu;
  std::vector<std::string> errors;
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto r = client->Call("c-" + std::to_string(t), Meta(), "body");
        std::lock_guard lock(mu);
        errors.push_back(r ? "sent" : r.error().text());
      }
    });
  }
  for (auto& t : callers) t.join();
  ASSERT_EQ(errors.size(), size_t{kThreads * kEach});
  for (const auto& e : errors) EXPECT_THAT(e, HasSubstr(kErrIoTimeout));
  EXPECT_EQ(logs_.Count("gateway retry for timeout"), 0u);
}

size_t CountDir(const char* path) {
  size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (::readdir(d) != nullptr) ++n;
    ::closedir(d);
  }
  return n;
}

// The count of this process's threads once it stops falling (at most a few seconds): a joined thread can
// still show there for a moment while the kernel finishes its exit.
size_t SettledThreads(size_t want) {
  size_t n = CountDir("/proc/self/task");
  for (int i = 0; i < 500 && n > want; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    n = CountDir("/proc/self/task");
  }
  return n;
}

// A client that met bad servers and was destroyed leaves no descriptor and no thread behind.
TEST_F(ClientTest, DestroyedClientLeavesNoDescriptorOrThread) {
  std::thread([] {}).join();  // A sanitizer starts its own helper thread with the first thread created.
  const size_t fds = CountDir("/proc/self/fd");
  const size_t threads = CountDir("/proc/self/task");
  {
    FakeGateway server;
    std::atomic<int> seen{0};
    server.SetResponder([&](int conn, const ZgwMessage& m) {
      switch (seen.fetch_add(1) % 3) {
        case 0:
          return FakeGateway::Action::Raw("\xff\xff\xff\xff garbage", false);
        case 1:
          return FakeGateway::Action::Silent();
        default:
          return FakeGateway::EchoResponder(conn, m);
      }
    });
    ZgwClientOptions o = Fast();
    o.reply_wait = milliseconds(300);  // The silent server's calls.
    o.heartbeat = true;
    o.heartbeat_period = milliseconds(10);
    ZgwClient client(o);
    client.SetNewConnectCallback([&] { (void)client.Call("cb", Meta(), "hello"); });
    ASSERT_TRUE(client.Init(ConfigFor(server.port())));
    ASSERT_TRUE(client.AddHandler("slow", std::make_shared<FuncHandler>([](const std::string& b) {
                                    std::this_thread::sleep_for(milliseconds(100));
                                    return tools::Result<std::string>(b);
                                  })));
    for (int i = 0; i < 6; ++i) (void)client.Call("r-15", Meta(), "x");
    ZgwMessage call;
    call.SetMessageType(kMessageTypeCall);
    call.SetMessageDirection(kDirectionRequest);
    call.SetHandlerName("slow");
    server.Send(server.accepted() - 1, call);
  }
  EXPECT_EQ(CountDir("/proc/self/fd"), fds);
  EXPECT_EQ(SettledThreads(threads), threads);
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

// Resident memory of this process, in KiB.
size_t ResidentKib() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoul(line.substr(6));
  }
  return 0;
}

// Peaks of the thread count and resident memory while it lives, sampled every millisecond.
class Sampler {
 public:
  Sampler()
      : thread_([this](std::stop_token stop) {
          for (int i = 0; i < 120000 && !stop.stop_requested(); ++i) {
            threads_ = std::max<size_t>(threads_, CountDir("/proc/self/task"));
            rss_ = std::max<size_t>(rss_, ResidentKib());
            std::this_thread::sleep_for(milliseconds(1));
          }
        }) {}
  // Stops sampling; the peaks are final afterwards.
  void Stop() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
  }
  size_t threads() const { return threads_; }
  size_t rss() const { return rss_; }

 private:
  std::atomic<size_t> threads_{0};
  std::atomic<size_t> rss_{0};
  std::jthread thread_;
};

ZgwMessage ServerCall(uint64_t id, std::string handler, std::string body) {
  ZgwMessage m;
  m.SetReqId(id);
  m.SetMessageType(kMessageTypeCall);
  m.SetMessageDirection(kDirectionRequest);
  m.SetClientVpcId(kVpc);
  m.SetHandlerName(std::move(handler));
  m.SetOuterReqId("flood-" + std::to_string(id));
  m.SetBody(std::move(body));
  return m;
}

ZgwMessage ServerHeartbeat(uint64_t id, std::string body) {
  ZgwMessage m;
  m.SetReqId(id);
  m.SetMessageType(kMessageTypeHeartbeat);
  m.SetMessageDirection(kDirectionRequest);
  m.SetServerName("HBGATEWAY");
  m.SetBody(std::move(body));
  return m;
}

// Server calls and heartbeats used to get a thread each: a flood took the agent to thousands of threads
// and hundreds of megabytes it never gave back. Every call is still answered and every heartbeat echoed.
TEST_F(ClientTest, FloodOfServerCallsAndHeartbeatsKeepsThreadsAndMemoryBounded) {
  FakeGateway server;
  auto client = Start(server);
  std::atomic<int> handled{0};
  ASSERT_TRUE(client->AddHandler("echo", std::make_shared<FuncHandler>([&](const std::string& b) {
                                   handled.fetch_add(1);
                                   return tools::Result<std::string>(b);
                                 })));
  ASSERT_TRUE(client->Call("r-flood", Meta(), "dial"));  // Slot 1: the server's connection 0.
  Sampler sampler;
  const size_t threads_before = CountDir("/proc/self/task");
  const size_t rss_before = ResidentKib();

  const int each = kSanitized ? 2000 : 10000;
  for (int i = 1; i <= each; ++i) {
    ASSERT_TRUE(server.Send(0, ServerCall(i, "echo", std::string(200, 'c'))));
    ASSERT_TRUE(server.Send(0, ServerHeartbeat(i, "HBMSGBODY")));
  }
  auto conn = client->Pool().lookup(1);
  ASSERT_NE(conn, nullptr);
  // Echoes beyond the writer's queue may be dropped under such a flood, but never calls.
  ASSERT_TRUE(server.WaitFor(
      [&] {
        return server.count(kMessageTypeCall, kDirectionResponse) == static_cast<size_t>(each) &&
               server.count(kMessageTypeHeartbeat, kDirectionResponse) + conn->droppedEchoes() ==
                   static_cast<size_t>(each);
      },
      milliseconds(120000)));
  const size_t rss_during = ResidentKib();
  sampler.Stop();
  size_t answered = 0;  // The rest were refused as busy.
  for (const auto& r : server.received(kMessageTypeCall, kDirectionResponse)) {
    answered += r.message.InnerCode() == kInnerCodeSuccess ? 1 : 0;
  }
  server.ClearReceived();
  const size_t threads_after = SettledThreads(threads_before + 4);
  // What is left is free memory in the allocator's lists (most of it the fake server's messages), which
  // it hands back on request; the agent itself keeps nothing per message.
  ::malloc_trim(0);
  const size_t rss_after = ResidentKib();
  std::printf(
      "flood of %d server calls and %d heartbeats: threads %zu before, %zu at most during, %zu after; "
      "resident %zu KiB before, %zu KiB at most during, %zu KiB at its end, %zu KiB after; %zu calls "
      "answered by the handler, %llu echoes dropped\n",
      each, each, threads_before, sampler.threads(), threads_after, rss_before, sampler.rss(), rss_during,
      rss_after, answered, static_cast<unsigned long long>(conn->droppedEchoes()));

  // The handler threads (4) and nothing per message; the sampler itself counts in both figures.
  EXPECT_LE(sampler.threads(), threads_before + 4);
  EXPECT_LE(threads_after, threads_before + 4);
  EXPECT_EQ(answered, static_cast<size_t>(handled.load()));
  // What the client holds while it lasts is its writer's bounded queue (the process's peak would count the
  // fake server's messages too, and how far the client ran ahead of it).
  const auto peak = conn->queuePeak();
  const ZgwClientOptions defaults = Fast();
  EXPECT_LE(peak.messages, defaults.write_queue_messages);
  EXPECT_LE(peak.bytes, defaults.write_queue_bytes);
  if (!kSanitized) {
    EXPECT_LE(rss_after, rss_before + 8 * 1024);
  }
  EXPECT_EQ(server.open(), 1);
}

// A server that sends large heartbeats and stops reading: the echoes wait in a bounded queue, the oldest
// are dropped and counted, and the connection survives to serve calls once the server reads again.
TEST_F(ClientTest, EchoesToAServerThatStopsReadingAreDroppedOldestFirst) {
  FakeGateway server;
  ZgwClientOptions o = Fast();
  // Longer than the stall: a write that timed out part-way would cut the stream, which is not the point.
  o.write_timeout = milliseconds(60000);
  o.log_throttle = milliseconds(60000);
  auto client = Start(server, o);
  // Served after every heartbeat before it has been read; it answers once the server reads again.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, resumed = false;
  ASSERT_TRUE(client->AddHandler("mark", std::make_shared<FuncHandler>([&](const std::string& b) {
                                   std::unique_lock lock(mu);
                                   reached = true;
                                   cv.notify_all();
                                   cv.wait_for(lock, milliseconds(20000), [&] { return resumed; });
                                   return tools::Result<std::string>(b);
                                 })));
  ASSERT_TRUE(client->Call("r-stall", Meta(), "dial"));
  auto conn = client->Pool().lookup(1);
  ASSERT_NE(conn, nullptr);
  Sampler sampler;
  const size_t threads_before = CountDir("/proc/self/task");
  const size_t rss_before = ResidentKib();
  ASSERT_TRUE(server.PauseReading(0, true));
  constexpr int kHeartbeats = 2000;
  for (int i = 1; i <= kHeartbeats; ++i) {
    ASSERT_TRUE(server.Send(0, ServerHeartbeat(i, std::string(60 << 10, 'h'))));
  }
  ASSERT_TRUE(server.Send(0, ServerCall(7, "mark", "after")));
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, milliseconds(60000), [&] { return reached; }));
  }
  sampler.Stop();
  std::printf(
      "%d heartbeats of 60 KiB to a server that does not read: threads %zu before, %zu at most; "
      "resident %zu KiB before, %zu KiB at most; %llu echoes dropped\n",
      kHeartbeats, threads_before, sampler.threads(), rss_before, sampler.rss(),
      static_cast<unsigned long long>(conn->droppedEchoes()));
  EXPECT_LE(sampler.threads(), threads_before + 1);  // The handler thread.
  EXPECT_GT(conn->droppedEchoes(), 0u);
  EXPECT_EQ(logs_.Count("gateway write queue full, heartbeat echoes dropped"), 1u);  // Then held back.
  // What the client holds is its bounded queue; the process's resident size would count the fake server's
  // buffers of the heartbeats it pushes, too.
  const auto peak = conn->queuePeak();
  EXPECT_LE(peak.messages, o.write_queue_messages);
  EXPECT_LE(peak.bytes, o.write_queue_bytes);
  EXPECT_GT(peak.bytes, o.write_queue_bytes / 2);  // It filled, so the bound was reached.

  ASSERT_TRUE(server.PauseReading(0, false));
  {
    std::lock_guard lock(mu);
    resumed = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server.WaitFor([&] {
    for (const auto& r : server.received(kMessageTypeCall, kDirectionResponse)) {
      if (r.message.ReqId() == 7 && r.message.Body() == "after") return true;
    }
    return false;
  }));
  EXPECT_EQ(client->Pool().lookup(1), conn);  // The same connection throughout.
}

// Calls beyond the handler threads and their backlog are answered as busy, not queued without end; a
// reply that finds the writer's queue full closes the connection rather than vanish.
TEST_F(ClientTest, ServerCallsBeyondTheBacklogAreAnsweredBusy) {
  FakeGateway server;
  ZgwClientOptions o = Fast();
  o.handler_threads = 1;
  o.handler_backlog = 1;
  o.log_throttle = milliseconds(60000);
  auto client = Start(server, o);
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  ASSERT_TRUE(client->AddHandler("slow", std::make_shared<FuncHandler>([&](const std::string& b) {
                                   std::unique_lock lock(mu);
                                   cv.wait_for(lock, milliseconds(20000), [&] { return release; });
                                   return tools::Result<std::string>(b);
                                 })));
  ASSERT_TRUE(client->Call("r-busy", Meta(), "dial"));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(server.Send(0, ServerCall(i, "slow", "b")));
  // One runs, one waits, three are refused at once.
  ASSERT_TRUE(server.WaitFor([&] { return server.count(kMessageTypeCall, kDirectionResponse) == 3; }));
  for (const auto& r : server.received(kMessageTypeCall, kDirectionResponse)) {
    EXPECT_EQ(r.message.InnerCode(), kInnerCodeBusy);
    EXPECT_EQ(r.message.InnerMsg(), "timeout");
    EXPECT_EQ(r.message.Body(), "b");
  }
  EXPECT_EQ(logs_.Count("server call refused, the handlers are busy, reqId:3"), 1u);
  EXPECT_EQ(logs_.Count("server call refused"), 1u);  // The rest are held back.
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(server.WaitFor([&] { return server.count(kMessageTypeCall, kDirectionResponse) == 5; }));
  size_t ok = 0;
  for (const auto& r : server.received(kMessageTypeCall, kDirectionResponse))
    ok += r.message.InnerCode() == 0;
  EXPECT_EQ(ok, 2u);
}

}  // namespace
}  // namespace ozmo::gateway
