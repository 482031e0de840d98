#include "transport/invoker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "support/fake_gateway.h"
#include "support/log_capture.h"
#include "support/transport_fixture.h"
#include "tools/file.h"

namespace ozmo::transport {
namespace {

using ::testing::HasSubstr;
using testsupport::FakeGateway;
using testsupport::LogCapture;

// An invoker whose transport step is a function; it remembers what it was given.
class FuncInvoker : public ZgwRequestInvoker {
 public:
  explicit FuncInvoker(std::function<tools::Result<std::string>(const std::string&)> reply)
      : reply_(std::move(reply)) {}
  // Records the call before replying, so a test can inspect what was sent even when the reply is
  // an error.
  tools::Result<std::string> doInvoker(const Uri& uri, std::string body) override {
    uris.push_back(uri);
    bodies.push_back(body);
    return reply_(body);
  }
  std::vector<Uri> uris;
  std::vector<std::string> bodies;

 private:
  std::function<tools::Result<std::string>(const std::string&)> reply_;
};

TEST(InvokerTest, RequestIdInHeaderAndUriFreshPerCall) {
  FuncInvoker invoker([](const std::string&) { return std::string(R"({"Code":200,"Success":true})"); });
  Request request;
  // The rid set here must not survive: Invoke puts a new id into the caller's request, which is
  // why it takes the request by a non-const reference.
  request.AddHeader("rid", "stale").AddParam("k", "v");
  Uri uri = NewUri("heartbeat", NoCompress);
  std::set<std::string> ids;
  for (int i = 0; i < 2; ++i) {
    auto response = invoker.Invoke(uri, request);
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_TRUE(response->Success);
    const std::string rid = request.Headers.at("rid");
    // A UUID in its usual text form has 36 characters.
    EXPECT_EQ(rid.size(), 36u);
    EXPECT_EQ(invoker.uris.back().RequestId, rid);
    auto sent = DecodeRequest(invoker.bodies.back());
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->Headers.at("rid"), rid);  // The body carries the id of this call.
    ids.insert(rid);
  }
  // The same request object was sent twice and still got two different ids.
  EXPECT_EQ(ids.size(), 2u);
  EXPECT_TRUE(uri.RequestId.empty());  // The caller's Uri is not touched.
}

// A document encoded (and compressed) by the caller goes with its own request id. An invoker that only
// has the plain step gets it inflated; one that only has Invoke gets it decoded.
TEST(InvokerTest, EncodedRequestsKeepTheirIdAndReachEveryKindOfInvoker) {
  Request request;
  request.AddHeader("rid", "rid-7").AddParam("msgs", R"(["a"])").AddParam("size", "1");
  // The id is already inside the document, so the invoker has to use the one given beside it; a
  // new one would no longer match the body.
  auto document = EncodeRequest(request);
  ASSERT_TRUE(document);
  auto gzip = tools::CompressByGzip(*document);
  ASSERT_TRUE(gzip);
  const Uri uri = NewUri("sarLog", AllCompress);

  FuncInvoker plain_step([](const std::string&) { return std::string(R"({"Code":200,"Success":true})"); });
  // The Uri asks for compression in both rounds, yet the step receives the plain document whether
  // the caller's copy was compressed or not.
  for (bool gzipped : {true, false}) {
    auto response =
        plain_step.InvokeEncoded(uri, EncodedRequest{"rid-7", gzipped ? *gzip : *document, gzipped});
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(plain_step.uris.back().RequestId, "rid-7");
    EXPECT_EQ(plain_step.bodies.back(), *document);
  }
  // Data that cannot be inflated fails before the step runs, so the count below is still two.
  EXPECT_FALSE(plain_step.InvokeEncoded(uri, EncodedRequest{"rid-8", "not gzip", true}));
  EXPECT_EQ(plain_step.bodies.size(), 2u);

  // Overrides nothing but Invoke, so InvokeEncoded has to come from the base class, which inflates
  // and decodes the document to get a Request for it.
  struct OnlyInvoke : RequestInvoker {
    tools::Result<Response> Invoke(const Uri&, Request& r) override {
      seen = r;
      return Response{};
    }
    Request seen;
  } only_invoke;
  ASSERT_TRUE(only_invoke.InvokeEncoded(uri, EncodedRequest{"rid-7", *gzip, true}));
  // The parameters come back as they went in, which shows that nothing is lost on the way through
  // compression and decoding.
  EXPECT_EQ(only_invoke.seen.Params, request.Params);
  EXPECT_EQ(only_invoke.seen.Headers.at("rid"), "rid-7");
}

TEST(InvokerTest, FailuresOfTheStepAndOfTheReply) {
  struct Case {
    const char* name;
    tools::Result<std::string> reply;
    const char* error;
    size_t warnings;  // "Invoke failed." lines.
  };
  // Only a failure of the step itself is logged with the Invoke failed line. A reply that arrives
  // but cannot be decoded is returned as an error without that line, hence the zeros.
  const std::vector<Case> cases = {
      {"gateway error", tools::Fail("request timeout"), "request timeout", 1},
      {"reply not JSON", std::string("<html>"), "not JSON", 0},
      {"reply not an object", std::string("[1,2]"), "not a JSON object", 0},
      {"Success of the wrong type", std::string(R"({"Success":"yes"})"), "\"Success\" is not a boolean", 0},
      {"Code of the wrong type", std::string(R"({"Code":"200","Success":true})"), "\"Code\"", 0},
  };
  for (const auto& c : cases) {
    LogCapture logs;
    // The reply is taken from the current case by reference, which is fine because the invoker
    // does not outlive its round of the loop.
    FuncInvoker invoker([&](const std::string&) { return c.reply; });
    Request request;
    auto response = invoker.Invoke(NewUri("connect", NoCompress), request);
    ASSERT_FALSE(response) << c.name;
    EXPECT_THAT(response.error().text(), HasSubstr(c.error)) << c.name;
    // The id is read from the request after the call, since Invoke creates it; it is there even
    // though the call failed.
    EXPECT_EQ(logs.Count("Invoke failed. requestId: " + request.Headers.at("rid") + ", error:"), c.warnings)
        << c.name;
  }
}

TEST(ClientInvokerTest, CompressVersionAndOuterRequestIdOnTheWire) {
  FakeGateway gateway;
  gateway::ZgwClient client(testsupport::FastClient());
  gateway::ZgwConfig config;
  config.ClientVpcId = testsupport::kVpc;
  config.ClientIp = testsupport::kIp;
  config.ClientProcessFlag = "OZMO_AGENT";
  config.GatewayIp = "127.0.0.1";
  config.GatewayPort = gateway.port();
  ASSERT_TRUE(client.Init(config));
  // Calls get a Response back; the echo responder would return the request itself.
  gateway.SetResponder([](int, const gateway::ZgwMessage& m) {
    if (m.MessageType() != gateway::kMessageTypeCall) return FakeGateway::Action::Silent();
    return FakeGateway::Action::Reply(
        FakeGateway::ReplyTo(m, R"({"Code":200,"Success":true,"Result":null})"));
  });
  struct Case {
    std::string compress;
    uint32_t version;
    size_t debug_lines;
  };
  const std::vector<Case> cases = {{"1", 1, 0}, {"2", 2, 0}, {"", 2, 1}, {"x1", 2, 1}};
  ZgwClientRequestInvoker invoker(client);
  for (const auto& c : cases) {
    LogCapture logs(tools::log::Level::kDebug);  // The level comes back however the case ends.
    const size_t before = gateway.received(gateway::kMessageTypeCall, gateway::kDirectionRequest).size();
    Uri uri = NewUri("sarLog", c.compress);
    Request request;
    auto response = invoker.Invoke(uri, request);
    ASSERT_TRUE(response) << c.compress << ": " << response.error().text();
    EXPECT_TRUE(response->Success);
    auto sent = gateway.received(gateway::kMessageTypeCall, gateway::kDirectionRequest);
    ASSERT_EQ(sent.size(), before + 1);
    const gateway::ZgwMessage& m = sent.back().message;
    EXPECT_EQ(m.Version(), c.version) << c.compress;
    EXPECT_EQ(m.ServerName(), "ozmo");
    EXPECT_EQ(m.HandlerName(), "sarLog");
    EXPECT_EQ(m.OuterReqId(), request.Headers.at("rid"));
    EXPECT_EQ(DecodeRequest(m.Body())->Headers.at("rid"), m.OuterReqId());
    EXPECT_EQ(logs.Count("convert compress version err, sarLog, "), c.debug_lines) << c.compress;
  }
}

}  // namespace
}  // namespace ozmo::transport
