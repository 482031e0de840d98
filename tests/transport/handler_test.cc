/*
 * Checks the adapter between the raw text of a gateway call and a request handler. The adapter
 * decodes a JSON body, runs the handler and encodes its response, and it can be stopped and
 * started again. A stub handler stands behind it, so the tests can tell from its call count and
 * last request whether a body got through. Two kinds of failure are kept apart: an answer that
 * reports failure is still a reply, while a body that cannot be decoded is an error with no reply.
 */
#include "transport/handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>

#include "support/log_capture.h"

namespace ozmo::transport {
namespace {

using ::testing::HasSubstr;
using testsupport::LogCapture;

// Answers with a fixed response and counts its calls.
class FixedHandler : public RequestHandler {
 public:
  // The response is set once, so whatever differs between replies in a test comes from the
  // adapter.
  explicit FixedHandler(Response response) : response_(std::move(response)) {}
  Response Handle(const Request& request) override {
    ++calls;
    last = request;
    return response_;
  }
  std::atomic<int> calls{0};
  Request last;

 private:
  Response response_;
};

TEST(ZgwRequestHandlerTest, DecodesRunsAndEncodes) {
  auto fixed = std::make_shared<FixedHandler>(Response{200, true, "", "success"});
  auto adapter = NewCommonHandler(fixed);
  EXPECT_FALSE(adapter->IsStopped());  // Running from creation.
  LogCapture logs;
  // The log is captured from here on, so the zero count below covers the whole call.
  auto reply = adapter->Handle(R"({"headers":{"rid":"r1"},"params":{"cmd":"stop"}})");
  ASSERT_TRUE(reply) << reply.error().text();
  // The reply is compared as exact text, so the order of the keys is checked too.
  EXPECT_EQ(*reply, R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
  EXPECT_EQ(fixed->last.Params.at("cmd"), "stop");
  EXPECT_EQ(logs.Count("handle controller request failed"), 0u);
}

TEST(ZgwRequestHandlerTest, FailedAnswerIsLoggedOnceAndStillReturned) {
  auto fixed = std::make_shared<FixedHandler>(Response{517, false, "boom", nullptr});
  auto adapter = NewCommonHandler(fixed);
  LogCapture logs;
  auto reply = adapter->Handle(R"({"params":{"name":"x"}})");
  // The call itself succeeded; the failure is told inside the reply.
  ASSERT_TRUE(reply);
  EXPECT_EQ(*reply, R"({"Code":517,"Success":false,"Error":"boom","Result":null})");
  auto lines = logs.Matching("handle controller request failed, request: ");
  // One line holds both the request and the response, so a failure can be traced from a single
  // entry.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("Params:{name:x}"));
  EXPECT_THAT(lines[0], HasSubstr("response: {Code:517 Success:false Error:boom Result:null}"));
}

TEST(ZgwRequestHandlerTest, BadBodiesAreErrorsWithoutRunningTheHandler) {
  auto fixed = std::make_shared<FixedHandler>(Response{200, true, "", nullptr});
  auto adapter = NewCommonHandler(fixed);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "not JSON"},
      {R"({"params":{"cmd":1}})", "\"cmd\" is not a string"},
      {R"({"params":["stop"]})", "not an object"},
      {"[]", "not a JSON object"},
  };
  for (const auto& [body, error] : cases) {
    auto reply = adapter->Handle(body);
    ASSERT_FALSE(reply) << body;
    EXPECT_THAT(reply.error().text(), HasSubstr(error)) << body;
  }
  // All four bodies were refused before the handler, including the one that is valid JSON with a
  // wrong type deep inside.
  EXPECT_EQ(fixed->calls, 0);
}

TEST(ZgwRequestHandlerTest, StoppedAdapterAnswersClosedUntilStartedAgain) {
  auto fixed = std::make_shared<FixedHandler>(Response{200, true, "", "success"});
  auto adapter = NewCommonHandler(fixed);
  ASSERT_TRUE(adapter->Stop());
  // The stopped state is checked before the body is decoded: even text that is not JSON gets the
  // 501 answer instead of a decoding error.
  for (const char* body : {R"({"params":{}})", "not even JSON"}) {
    auto reply = adapter->Handle(body);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, R"({"Code":501,"Success":false,"Error":"handler closed","Result":null})");
  }
  EXPECT_EQ(fixed->calls, 0);
  ASSERT_TRUE(adapter->Start());
  // An empty object is a valid request, since headers and params may both be left out.
  EXPECT_EQ(*adapter->Handle("{}"), R"({"Code":200,"Success":true,"Error":"","Result":"success"})");
  EXPECT_EQ(fixed->calls, 1);
}

}  // namespace
}  // namespace ozmo::transport
