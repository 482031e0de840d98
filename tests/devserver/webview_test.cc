/*
 * Drives the web view over real HTTP, mostly with a fake agent connected to the same server. What
 * the agent pushes is read back through the JSON API, and what is posted to the API is followed to
 * the agent and into its list of calls. Agent() has to run before Push and before paths built from
 * `cid_`, since it stores the id the server gave out. A POST that calls an agent blocks until the
 * call ends, so the agent's side then runs on a second thread.
 */
#include "devserver/webview.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <thread>

#include "fake_agent.h"
#include "server_fixture.h"

namespace ozmo::devserver {
namespace {

using gateway::ZgwMessage;
using nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ConnectRequest;
using testsupport::FakeAgent;

constexpr const char* kJson = "application/json";
constexpr std::string_view kPong = R"({"Code":200,"Success":true,"Error":"","Result":"success"})";

class Web : public testsupport::ServerFixture {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port for the view, which web_port() then reports; the
    // client can only be built after that.
    StartServer({.control_port = -1, .web_port = 0});
    ASSERT_NE(server_->web_port(), 0);
    client_ = std::make_unique<httplib::Client>("127.0.0.1", server_->web_port());
    client_->set_read_timeout(std::chrono::seconds(20));
  }

  // Dials the server, sends `connect` and keeps the cid from the reply in `cid_`; a second agent
  // would overwrite it. The caller owns the agent.
  std::unique_ptr<FakeAgent> Agent() {
    auto agent = std::make_unique<FakeAgent>("vpc-a", "10.0.0.5");
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(agent->Dial(server_->port()));
    json reply = agent->CallJson("connect", ConnectRequest("vpc-a", "10.0.0.5"));
    cid_ = reply["Result"]["cid"];
    return agent;
  }

  // The lines are encoded twice: `msgs` is a string that itself holds a JSON array, and `size` is
  // a decimal string. The server's answer is awaited, so a Get that follows a Push comes after the
  // lines were accepted.
  void Push(FakeAgent& agent, const std::string& handler, const std::vector<std::string>& lines) {
    json request = {{"headers", {{"did", cid_}}},
                    {"params", {{"size", std::to_string(lines.size())}, {"msgs", json(lines).dump()}}}};
    ASSERT_EQ(agent.CallJson(handler, request)["Success"], true);
  }

  json Get(const std::string& path) {
    auto res = client_->Get(path);
    EXPECT_TRUE(res) << path;
    // Without a response `res` holds nothing to read; the null returned here lets the caller's own
    // checks fail instead.
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << path << ": " << res->body;
    // With exceptions off, a body that is not JSON gives a discarded value rather than a throw.
    return json::parse(res->body, nullptr, false);
  }

  // POSTs `body` while `agent` answers one server call with `answer` (nothing: stays silent); the call
  // as received lands in `received`.
  httplib::Result PostAnswering(FakeAgent& agent, const std::string& path, const std::string& body,
                                ZgwMessage& received, std::optional<std::string> answer) {
    // Post below returns only when the call is over, so the agent has to receive and answer on its
    // own thread.
    std::thread serving([&] {
      auto call = agent.Receive();
      if (!call) return;
      received = *call;
      if (!answer) return;
      // The same message goes back with just its direction and body changed, so the rest of it
      // still matches the call it answers.
      call->SetMessageDirection(gateway::kDirectionResponse);
      call->SetBody(*answer);
      agent.Send(*call);
    });
    auto res = client_->Post(path, body, kJson);
    // After the join nothing writes to `received` any more, so the caller may read it.
    serving.join();
    return res;
  }

  std::unique_ptr<httplib::Client> client_;
  std::string cid_;
};

TEST_F(Web, ServesThePageWithALockedDownPolicy) {
  for (const char* path : {"/", "/app.js", "/style.css"}) {
    auto res = client_->Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
    EXPECT_FALSE(res->body.empty()) << path;
    // The rule `default-src 'none'` makes the browser refuse every kind of load that no other
    // directive allows, and `nosniff` holds it to the declared content type.
    EXPECT_THAT(res->get_header_value("Content-Security-Policy"), HasSubstr("default-src 'none'"));
    EXPECT_EQ(res->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  EXPECT_THAT(client_->Get("/")->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(client_->Get("/app.js")->get_header_value("Content-Type"), HasSubstr("javascript"));
  EXPECT_EQ(client_->Get("/nothing")->status, 404);
  // The page puts what agents send on screen as text only.
  EXPECT_THAT(client_->Get("/app.js")->body, ::testing::Not(HasSubstr("innerHTML")));
}

TEST_F(Web, ApiShowsWhatTheAgentSent) {
  auto agent = Agent();
  ASSERT_EQ(
      agent->CallJson("heartbeat", {{"headers", {{"cid", cid_}}}, {"params", json::object()}})["Success"],
      true);
  Push(*agent, "sarLog", {"1797900000||mem:util=10|", "1797900010|cpu:user=5.5|mem:util=11|"});
  Push(*agent, "processLog", {"1797900010@#812@$1@$1797900000@$lp@$S@$0.50@$1.00@$<b>x</b> @$cupsd@!"});
  Push(*agent, "networkLog", {"1797900010@#812@$tcp@^127.0.0.1|631|0.0.0.0|0|10@*@!"});

  json agents = Get("/api/agents");
  ASSERT_EQ(agents["agents"].size(), 1u);
  json a = agents["agents"][0];
  EXPECT_EQ(a["cid"], cid_);
  EXPECT_EQ(a["host"], "box");
  EXPECT_EQ(a["ip"], "10.0.0.5");
  EXPECT_EQ(a["version"], "1.5.0");
  EXPECT_EQ(a["connections"].size(), 1u);
  EXPECT_EQ(a["heartbeats"], 1);
  EXPECT_GT(a["lastHeartbeat"].get<int64_t>(), 0);
  EXPECT_GT(agents["now"].get<int64_t>(), 0);

  json sar = Get("/api/agents/" + cid_ + "/sar");
  ASSERT_EQ(sar["points"].size(), 2u);
  EXPECT_EQ(sar["points"][1]["values"]["cpu.user"], 5.5);
  // 1797900005 falls between the two pushed times, so only the later point is left; a `since` that
  // is no number gets 400 instead of counting as 0.
  EXPECT_EQ(Get("/api/agents/" + cid_ + "/sar?since=1797900005")["points"].size(), 1u);
  EXPECT_EQ(client_->Get("/api/agents/" + cid_ + "/sar?since=soon")->status, 400);

  json procs = Get("/api/agents/" + cid_ + "/processes");
  ASSERT_EQ(procs["processes"].size(), 1u);
  EXPECT_EQ(procs["processes"][0]["cmdline"], "<b>x</b> ") << "given as sent; the page shows it as text";
  EXPECT_EQ(procs["processes"][0]["connections"][0]["localPort"], 631);

  // An unknown cid is no error here: the answer is 200 with no points.
  EXPECT_TRUE(Get("/api/agents/dev-unknown/sar")["points"].empty());
  // Heartbeats and pushes come from the agent and are not listed; the list holds calls made to it.
  EXPECT_TRUE(Get("/api/agents/" + cid_ + "/calls").empty());
}

TEST_F(Web, ButtonsReachTheAgentAndTheCallsAreListed) {
  auto agent = Agent();
  ZgwMessage received;
  auto res = PostAnswering(*agent, "/api/agents/" + cid_ + "/ping", "{}", received, std::string(kPong));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["Success"], true);
  EXPECT_EQ(received.HandlerName(), "ping");

  res = PostAnswering(*agent, "/api/agents/" + cid_ + "/switch", R"({"cmd":"stop","name":"logstash"})",
                      received, std::string(kPong));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(received.HandlerName(), "switch");
  // The posted members reach the agent under `params`, with nothing added or dropped.
  json params = json::parse(received.Body())["params"];
  EXPECT_EQ(params, (json{{"cmd", "stop"}, {"name", "logstash"}}));

  json calls = Get("/api/agents/" + cid_ + "/calls");
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0]["handler"], "switch");
  EXPECT_EQ(calls[0]["answer"]["Result"], "success");
  EXPECT_EQ(calls[1]["handler"], "ping");
}

TEST_F(Web, CallFailuresAndBadRequests) {
  struct Case {
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // No agent `x` is connected, yet its cases get 400 and not 503: the body is checked before the
  // agent is looked up. The first case has a good body and so gets as far as the lookup.
  const std::vector<Case> cases = {
      {"/api/agents/dev-nobody/ping", "{}", 503, "no connected agent has cid dev-nobody"},
      {"/api/agents/x/switch", R"({"cmd":"restart","name":"logstash"})", 400, "\"cmd\""},
      {"/api/agents/x/switch", R"({"cmd":"stop"})", 400, "\"name\""},
      {"/api/agents/x/switch", "[1]", 400, "not a JSON object"},
  };
  for (const auto& c : cases) {
    auto res = client_->Post(c.path, c.body, kJson);
    ASSERT_TRUE(res) << c.path;
    EXPECT_EQ(res->status, c.status) << c.path << " " << c.body;
    EXPECT_THAT(json::parse(res->body)["error"].get<std::string>(), HasSubstr(c.error)) << c.body;
  }
}

TEST_F(Web, AnAgentThatDoesNotAnswerIsReported) {
  auto agent = Agent();
  ZgwMessage received;
  // The view waits its full call time for the agent; this agent stays silent and is then closed.
  std::thread closer([&] {
    // Closing only after the call has arrived makes it fail in flight, with 502; with the agent
    // gone beforehand the answer would be 503, as for an unknown cid.
    auto call = agent->Receive();
    if (call) received = *call;
    agent->Close();
  });
  auto res = client_->Post("/api/agents/" + cid_ + "/ping", "{}", kJson);
  closer.join();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 502) << res->body;
  EXPECT_EQ(received.HandlerName(), "ping");
  json calls = Get("/api/agents/" + cid_ + "/calls");
  ASSERT_EQ(calls.size(), 1u);
  // A failed call is listed too, with the reason in place of the agent's answer.
  EXPECT_EQ(calls[0]["ok"], false);
  EXPECT_THAT(calls[0]["answer"].get<std::string>(), HasSubstr("closed"));
}

TEST_F(Web, WritesNeedAJsonPostFromThisPage) {
  // The origin includes the port, which is known only once the server runs.
  const std::string own = "http://127.0.0.1:" + std::to_string(server_->web_port());
  struct Case {
    std::string method;
    httplib::Headers headers;
    std::string content_type;
    int status;
  };
  // No agent `dev-x` is connected, so 503 shows that a request passed the checks of method,
  // content type and origin. Browsers send the origin `null` from sandboxed frames, among others,
  // and it is refused like a foreign one.
  const std::vector<Case> cases = {
      {"GET", {}, "", 405},
      {"POST", {}, "text/plain", 415},
      {"POST", {}, "application/x-www-form-urlencoded", 415},
      {"POST", {{"Origin", "http://evil.example"}}, kJson, 403},
      {"POST", {{"Origin", "null"}}, kJson, 403},
      // The page's own origin gets through to the call (no agent: 503).
      {"POST", {{"Origin", own}}, kJson, 503},
  };
  for (const auto& c : cases) {
    auto res = c.method == "GET"
                   ? client_->Get("/api/agents/dev-x/ping", c.headers)
                   : client_->Post("/api/agents/dev-x/ping", c.headers, "{}", c.content_type.c_str());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, c.status) << c.method << " " << c.content_type << " " << res->body;
  }
}

TEST_F(Web, OnlyItsLoopbackNameIsServed) {
  const std::string port = std::to_string(server_->web_port());
  // The port is part of the match: the bare address and the address with port 1 are both refused
  // below.
  for (const std::string& host : std::vector<std::string>{"127.0.0.1:" + port, "localhost:" + port}) {
    EXPECT_EQ(client_->Get("/api/agents", {{"Host", host}})->status, 200) << host;
  }
  // A name that resolves to loopback through another site's DNS must not reach the API.
  for (const std::string& host :
       std::vector<std::string>{"evil.example:" + port, "127.0.0.1", "127.0.0.1:1"}) {
    EXPECT_EQ(client_->Get("/api/agents", {{"Host", host}})->status, 403) << host;
  }
}

TEST_F(Web, ViewIsOffUnlessAsked) {
  // SetUp has already started a server with the view on; this one replaces it, with `web_port`
  // left at its default.
  StartServer({.control_port = -1});
  EXPECT_EQ(server_->web_port(), 0);
}

}  // namespace
}  // namespace ozmo::devserver
